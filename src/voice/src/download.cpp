#include "velmora/voice/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "body_request.h"
#include "chunk_channel.h"
#include "velmora/base/fd.h"
#include "velmora/base/hex.h"
#include "velmora/platform/file_digest.h"
#include "velmora/platform/files.h"
#include "velmora/platform/os_error.h"
#include "velmora/platform/web_endpoint.h"
#include <velmora/base/texts.h>

namespace velmora::voice {

namespace {

using detail::BodyRequest;
using detail::ChunkChannel;
using detail::ChunkMessage;
using detail::Head;
using Clock = std::chrono::steady_clock;

constexpr const char* kOtherFile = texts::kOtherFileSent.c_str();
constexpr const char* kConnectionLost = texts::kDownloadCut.c_str();
constexpr const char* kIncomplete = texts::kDownloadIncomplete.c_str();
constexpr std::size_t kChannelRoom = 4;

// The host of the repository's URL, for the two request texts.
std::string host_of(const std::string& url) {
    std::string host;
    CURLU* parsed = curl_url();
    if (!parsed) return host;
    char* h = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        host = h;
    }
    curl_free(h);
    curl_url_cleanup(parsed);
    return host;
}

std::string unreachable_text(const std::string& host) { return texts::kRepositoryUnreachable(host); }

ErrorOr<void> write_all(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(model_save_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

ErrorOr<void> make_folder(const std::filesystem::path& models) {
    std::error_code ec;
    std::filesystem::create_directories(models, ec);
    if (ec) return fail(model_save_error(ec.value()));
    return {};
}

// Removes a file whose content must not be continued; a failed removal is ignored.
void discard(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The receive loop and the final checks, once the partial file is open for appending.
ErrorOr<DownloadOutcome> receive(const std::filesystem::path& models, const ModelSpec& spec, Fd& file,
                                 std::uint64_t received, ChunkChannel& channel, const CancelFlag& cancel,
                                 const DownloadLimits& limits) {
    const auto part = partial_file(models, spec);
    auto last_data = Clock::now();
    while (true) {
        if (received > spec.bytes) {
            file.close();
            discard(part);
            return fail(kOtherFile);
        }
        if (cancel->load()) {
            file.close();
            return false;
        }
        ChunkMessage message;
        const auto got = channel.receive(limits.poll, message);
        if (got == ChunkChannel::Got::timeout) {
            if (Clock::now() - last_data >= limits.stall) {
                file.close();
                return fail(kConnectionLost);
            }
            continue;
        }
        if (got == ChunkChannel::Got::closed || message.failed) {
            file.close();
            return fail(kConnectionLost);
        }
        if (message.bytes.empty()) break;
        last_data = Clock::now();
        if (auto written = write_all(file.get(), message.bytes); !written) {
            file.close();
            return std::unexpected(written.error());
        }
        received += message.bytes.size();
    }

    // The file is flushed before it is checked and renamed, so that a model that counts as
    // installed is on the disk, not only in the page cache.
    const int synced = ::fsync(file.get()) == 0 ? 0 : errno;
    file.close();
    if (received < spec.bytes) return fail(kIncomplete);
    if (synced != 0 && synced != EINVAL) return fail(model_save_error(synced));
    auto digest = sha256_file_hex(part);
    if (!digest) return fail(model_save_error(digest.error()));
    if (*digest != spec.sha256) {
        discard(part);
        return fail(kOtherFile);
    }
    if (::rename(part.c_str(), model_file(models, spec).c_str()) != 0) return fail(model_save_error(errno));
    (void)platform::sync_folder(models);
    return true;
}

}  // namespace

std::string model_save_error(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) {
        return texts::kDiskFull();
    }
    return texts::kModelNotSaved(platform::os_error_text(error_number));
}

std::expected<std::string, int> sha256_file_hex(const std::filesystem::path& path) {
    auto digest = platform::sha256_file(path);
    if (!digest) return std::unexpected(digest.error());
    return hex_lower(*digest);
}

ErrorOr<DownloadOutcome> download_model(const std::filesystem::path& models, const ModelSpec& spec,
                                        const CancelFlag& cancel, const std::string& base_url,
                                        const DownloadLimits& limits) {
    const auto part = partial_file(models, spec);
    std::uint64_t have = voice::file_size(part);
    if (have > spec.bytes) have = 0;  // an oversized partial file starts over

    auto channel = std::make_shared<ChunkChannel>(kChannelRoom);
    // The receiver goes away with this job, whatever its outcome, so that the reader thread
    // ends at its next send.
    struct StopReceiving {
        ChunkChannel& channel;
        ~StopReceiving() { channel.close_receiver(); }
    } stop{*channel};

    if (have == spec.bytes) {
        // Complete already: no request, only the checks.
        if (auto made = make_folder(models); !made) return std::unexpected(made.error());
        Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (file.get() < 0) return fail(model_save_error(errno));
        const std::uint64_t received = voice::file_size(part);
        std::thread([channel] {
            channel->send(ChunkMessage{});
            channel->close_sender();
        }).detach();
        return receive(models, spec, file, received, *channel, cancel, limits);
    }

    const std::string host = host_of(base_url);
    const std::string url = base_url + "/" + std::string(spec.file);
    if (!platform::endpoint_allowed(url)) return fail(unreachable_text(host));
    std::vector<std::string> headers{"Accept-Encoding: identity"};
    if (have > 0) headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    auto request = BodyRequest::start(url, std::move(headers), limits.connect, channel);

    // The answer's head: waited for in short steps so that a cancel counts here too, and at
    // most as long as the stall limit, so that a peer that accepts and never answers cannot
    // hold the download for ever.
    Head head;
    const auto asked = Clock::now();
    while (true) {
        head = request->wait_head(limits.poll);
        if (head.kind != Head::Kind::timeout) break;
        if (cancel->load()) return false;
        if (Clock::now() - asked >= limits.stall) return fail(unreachable_text(host));
    }
    if (head.kind == Head::Kind::error_status) {
        return fail(texts::kRepositoryError(host, head.status));
    }
    if (head.kind == Head::Kind::refused) {
        return fail(texts::kPlainRedirect(host, host_of(head.refused_url)));
    }
    if (head.kind != Head::Kind::ok) return fail(unreachable_text(host));

    if (auto made = make_folder(models); !made) return std::unexpected(made.error());
    const bool resumed = head.status == 206;
    Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? O_APPEND : O_TRUNC), 0644));
    if (file.get() < 0) return fail(model_save_error(errno));
    const std::uint64_t received = resumed ? voice::file_size(part) : 0;
    return receive(models, spec, file, received, *channel, cancel, limits);
}

}  // namespace velmora::voice
