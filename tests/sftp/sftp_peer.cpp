// A scripted SFTP server for cases a real server does not produce. It speaks on its
// standard streams, so tests start it over pipes or as sshd's sftp subsystem. The mode
// is the first argument:
//   limits:P:R:W:H   announces limits "1" (and statvfs with "1") and answers P, R, W, H
//   limits-error     announces limits "1" and answers the request with a FAILURE status
//   silent           reads everything and answers nothing
//   wrong-first      answers INIT with a status instead of VERSION
//   garbage          REALPATH "/bad" gets a NAME whose count promises more than it holds;
//                    STAT "/huge" gets a length field of 2^31; everything else as normal
//   slow-stat        STAT is never answered; everything else as normal
// In every mode but silent, REALPATH answers "/peer/" followed by the path, STAT and LSTAT a
// folder with mode 0755, every other request OP_UNSUPPORTED.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <velmora/sftp/protocol.h>

using namespace velmora::sftp;

namespace {

bool read_exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        auto r = ::read(0, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        auto r = ::write(1, s.data() + off, s.size() - off);
        if (r <= 0) std::exit(0);
        off += static_cast<std::size_t>(r);
    }
}

void status(std::uint32_t id, std::uint32_t code, const std::string& msg) {
    PacketBuilder b(kStatus);
    b.u32(id).u32(code).string(msg).string("");
    write_all(std::move(b).finish());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    for (;;) {
        unsigned char len_bytes[4];
        if (!read_exact(len_bytes, 4)) return 0;
        const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) | (len_bytes[1] << 16) |
                                  (len_bytes[2] << 8) | len_bytes[3];
        if (len == 0 || len > 1'000'000) return 1;
        std::vector<std::uint8_t> body(len);
        if (!read_exact(body.data(), len)) return 0;
        if (mode == "silent") continue;
        const std::uint8_t type = body[0];
        Reader r(std::span<const std::uint8_t>(body).subspan(1));
        if (type == kInit) {
            if (mode == "wrong-first") {
                status(0, kFailure, "no");
                continue;
            }
            PacketBuilder v(kVersion);
            v.u32(3);
            if (mode.starts_with("limits")) v.string("limits@openssh.com").string("1").string("statvfs@openssh.com").string("1");
            v.string("hardlink@openssh.com").string("1").string("fsync@openssh.com").string("2");
            write_all(std::move(v).finish());
            continue;
        }
        const auto id = r.u32().value_or(0);
        if (type == kExtended) {
            const auto name = r.bytes().value_or("");
            if (name == "limits@openssh.com" && mode == "limits-error") {
                status(id, kFailure, "limits refused");
                continue;
            }
            if (name == "limits@openssh.com" && mode.starts_with("limits:")) {
                PacketBuilder b(kExtendedReply);
                b.u32(id);
                std::size_t pos = 7;
                for (int i = 0; i < 4; ++i) {
                    auto next = mode.find(':', pos);
                    b.u64(std::stoull(mode.substr(pos, next - pos)));
                    pos = next == std::string::npos ? next : next + 1;
                }
                write_all(std::move(b).finish());
                continue;
            }
            status(id, kOpUnsupported, "unsupported");
            continue;
        }
        if (type == kRealpath) {
            const auto path = r.bytes().value_or("");
            PacketBuilder b(kName);
            b.u32(id);
            if (mode == "garbage" && path == "/bad") {
                b.u32(1000000).string("only-one").string("").u32(0);
            } else {
                b.u32(1).string("/peer/" + path).string("").u32(0);
            }
            write_all(std::move(b).finish());
            continue;
        }
        if (type == kStat || type == kLstat) {
            const auto path = r.bytes().value_or("");
            if (mode == "slow-stat") continue;
            if (mode == "garbage" && path == "/huge") {
                PacketBuilder b(kAttrs);
                b.u32(id);
                auto packet = std::move(b).finish();
                packet[0] = '\x80', packet[1] = packet[2] = packet[3] = '\0';
                write_all(packet);
                continue;
            }
            Attrs a;
            a.permissions = 040755;
            PacketBuilder b(kAttrs);
            b.u32(id).attrs(a);
            write_all(std::move(b).finish());
            continue;
        }
        status(id, kOpUnsupported, "unsupported");
    }
}
