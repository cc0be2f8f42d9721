#include "text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "velmora/base/fd.h"
#include "velmora/base/utf8.h"

namespace velmora::keys::detail {

std::string path_text(const std::filesystem::path& path) { return utf8::lossy_each_byte(path.native()); }

std::string read_prefix(const std::filesystem::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string out(limit, '\0');
    ssize_t n;
    do {
        n = ::read(fd.get(), out.data(), limit);
    } while (n < 0 && errno == EINTR);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace velmora::keys::detail
