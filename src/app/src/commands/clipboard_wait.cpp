/*
 * Turns the callback-style clipboard readers into blocking calls: the reader's callback fulfils a
 * promise while the caller waits on its future for a limited time.
 */
#include "clipboard_wait.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>

namespace velmora::app::commands {

namespace {

// Hands the reader a callback that fulfils a promise once; waits for it with the limit.
template <typename T, typename Reader>
std::optional<T> ask_and_wait(const Reader& reader) {
    // Shared with the callback, which may still run after a timeout has ended this call.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    reader([promise, answered](T value) {
        // Only the first answer passes; a second set_value would throw.
        if (!answered->exchange(true)) promise->set_value(std::move(value));
    });
    if (future.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

std::vector<std::filesystem::path> wait_clipboard_files(const ClipboardReaders* readers) {
    if (!readers || !readers->files) return {};
    return ask_and_wait<std::vector<std::filesystem::path>>(readers->files)
        .value_or(std::vector<std::filesystem::path>{});
}

ErrorOr<platform::ClipboardImage> wait_clipboard_image(const ClipboardReaders* readers) {
    if (!readers || !readers->image) return fail("no clipboard");
    // Two layers: an empty optional means the wait ran out, an error inside it is the reader's own
    // answer.
    auto image = ask_and_wait<ErrorOr<platform::ClipboardImage>>(readers->image);
    if (!image) return fail("the clipboard did not answer");
    return std::move(*image);
}

}  // namespace velmora::app::commands
