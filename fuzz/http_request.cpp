// The loopback host's request-head parser and authorisation over arbitrary
// bytes, cut at the first blank line as the server cuts them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth.h"
#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::framework::loopback;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto end = bytes.find("\r\n\r\n");
    std::string_view head = bytes.substr(0, end);
    if (head.size() > kMaxHeadBytes) return 0;

    Request request;
    if (parse_head(head, request)) return 0;
    if (request.path.empty() && !request.raw_path.empty()) std::abort();
    if (request.content_length > kMaxBodyBytes) std::abort();

    static const std::string token(64, 'a');
    (void)authorise(request, token, 8080, false);
    // Nothing that needs the token is let in without it in the query or the header.
    if (authorise(request, token, 8080, true) && bytes.find(token) == std::string_view::npos) {
        bool encoded = bytes.find('%') != std::string_view::npos;  // the query may spell it encoded
        if (!encoded) std::abort();
    }
    (void)text_response(400, std::string(head.substr(0, 64))).serialize();
    return 0;
}
