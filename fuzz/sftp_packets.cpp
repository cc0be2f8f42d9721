// The SFTP packet reader over arbitrary server bytes: the framer splits them into packets
// (or refuses a length field), and every answer parser reads each packet. Nothing may read
// outside the bytes that are there, and every text that comes out is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velmora/base/utf8.h"
#include "velmora/sftp/protocol.h"

using namespace velmora::sftp;

namespace {

void check_text(const std::string& s) {
    if (!velmora::utf8::valid(s)) std::abort();
}

void parse_all(const Packet& p) {
    if (auto v = parse_version(p.body)) {
        for (auto& [name, data] : v->extensions) (void)(name.size() + data.size());
    }
    {
        velmora::WireReader r(p.body);
        r.u32();
        if (auto s = parse_status(r)) check_text(s->message);
    }
    {
        velmora::WireReader r(p.body);
        r.u32();
        if (auto names = parse_names(r)) {
            for (auto& n : *names) check_text(n.name);
        }
    }
    {
        velmora::WireReader r(p.body);
        r.u32();
        parse_handle(r);
        parse_data(r);
        parse_attrs(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte splits the input into two feeds, so packets also cross feed borders.
    std::span<const std::uint8_t> in(data, size);
    const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    Framer f(64 * 1024);
    f.feed(in.first(split));
    while (auto p = f.next()) parse_all(*p);
    f.feed(in.subspan(split));
    while (auto p = f.next()) parse_all(*p);
    if (f.broken()) f.head_id();
    return 0;
}
