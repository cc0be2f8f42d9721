// A scripted SFTP server for cases a real server does not produce. It speaks on its
// standard streams, so tests start it over pipes or as sshd's sftp subsystem. The mode
// is the first argument:
//   limits:P:R:W:H   announces limits "1" (and statvfs with "1") and answers P, R, W, H
//   limits-error     announces limits "1" and answers the request with a FAILURE status
//   silent           reads everything and answers nothing
//   wrong-first      answers INIT with a status instead of VERSION
//   garbage          a server that breaks the protocol where asked to, by the path of a
//                    REALPATH: "/bad" gets a NAME whose count promises more than it holds,
//                    "/huge" a length field of 2^31, "/unknown-id" an answer under another
//                    request's id, "/twice" its answer twice, "/silent" no answer, and
//                    "/exit" ends the peer. Every READ gets one byte more than it asked for.
//                    Folders are empty; everything else as normal.
//   slow-stat        STAT is never answered; everything else as normal
// Servers that lie about folders (OPENDIR opens any path; CLOSE answers OK):
//   endless-tree     every folder holds one folder "deeper": a tree without end
//   wide:F:N         the folder opened first holds F folders, each of those N files
//   endless-readdir  READDIR never ends: batches of 1,000 new file names
//   huge-names       READDIR never ends: one file with a 200,000-byte name per answer
//   many:N           N files "entry-0000001" ... in batches of 1,000, then the end
//   silent-links:N   N links "link-1" ..., then the end; STAT and READLINK of a link are
//                    never answered
//   long-names       "ok" (a file of 2 bytes), a file with a 300-byte name, and a folder
//                    with a 250-byte name that holds the same again, without end
// In every mode but silent, REALPATH answers "/peer/" followed by the path, STAT and LSTAT a
// folder with mode 0755 (in long-names a file for a path ending in "/ok"), OPEN
// and READ (long-names only) a file holding "ok", every other request OP_UNSUPPORTED.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

void attrs_answer(std::uint32_t id, std::uint32_t mode, std::uint64_t size = 0) {
    Attrs a;
    a.permissions = mode;
    if (size) a.size = size;
    PacketBuilder b(kAttrs);
    b.u32(id).attrs(a);
    write_all(std::move(b).finish());
}

struct Entry {
    std::string name;
    std::uint32_t mode;
    std::uint64_t size = 0;
};

void names_answer(std::uint32_t id, const std::vector<Entry>& entries) {
    PacketBuilder b(kName);
    b.u32(id).u32(static_cast<std::uint32_t>(entries.size()));
    for (auto& e : entries) {
        Attrs a;
        a.permissions = e.mode;
        a.size = e.size;
        b.string(e.name).string("").attrs(a);
    }
    write_all(std::move(b).finish());
}

std::uint32_t number_after(const std::string& mode, std::size_t field) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < field; ++i) pos = mode.find(':', pos) + 1;
    return static_cast<std::uint32_t>(std::stoul(mode.substr(pos)));
}

// One READDIR of an open folder: the next batch, or nothing for the end.
std::vector<Entry> next_batch(const std::string& mode, const std::string& path, std::uint64_t& served,
                              bool first_folder) {
    std::vector<Entry> out;
    const std::uint32_t file = 0100644, folder = 040755, link = 0120777;
    if (mode == "endless-tree") {
        if (served++ == 0) out.push_back({"deeper", folder});
    } else if (mode.starts_with("wide:")) {
        const std::uint32_t count = first_folder ? number_after(mode, 1) : number_after(mode, 2);
        for (; served < count && out.size() < 1000; ++served)
            out.push_back({(first_folder ? "d" : "f") + std::to_string(served), first_folder ? folder : file, 1});
    } else if (mode == "endless-readdir") {
        for (int i = 0; i < 1000; ++i, ++served) out.push_back({"endless-" + std::to_string(served), file, 1});
    } else if (mode == "huge-names") {
        out.push_back({std::string(200'000, 'n') + std::to_string(served++), file, 1});
    } else if (mode.starts_with("many:")) {
        const std::uint32_t count = number_after(mode, 1);
        char name[32];
        for (; served < count && out.size() < 1000; ++served) {
            std::snprintf(name, sizeof name, "entry-%07llu", static_cast<unsigned long long>(served + 1));
            out.push_back({name, file, served});
        }
    } else if (mode.starts_with("silent-links:")) {
        const std::uint32_t count = number_after(mode, 1);
        for (; served < count && out.size() < 100; ++served)
            out.push_back({"link-" + std::to_string(served + 1), link});
    } else if (mode == "long-names") {
        if (served++ == 0) {
            (void)path;
            out.push_back({"ok", file, 2});
            out.push_back({std::string(300, 'n'), file, 2});
            out.push_back({std::string(250, 'd'), folder});
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::map<std::string, std::string> open_folders;  // handle -> path
    std::map<std::string, std::uint64_t> served;      // handle -> entries given so far
    std::uint64_t next_handle = 0;
    bool any_folder_opened = false;
    std::map<std::string, bool> first_folder;  // handle -> was the first folder opened
    const bool lies_about_folders = mode == "endless-tree" || mode.starts_with("wide:") || mode == "endless-readdir" ||
                                    mode == "huge-names" || mode.starts_with("many:") ||
                                    mode.starts_with("silent-links:") || mode == "long-names" || mode == "garbage";
    for (;;) {
        unsigned char len_bytes[4];
        if (!read_exact(len_bytes, 4)) return 0;
        const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) | (len_bytes[1] << 16) | (len_bytes[2] << 8) |
                                  len_bytes[3];
        if (len == 0 || len > 1'000'000) return 1;
        std::vector<std::uint8_t> body(len);
        if (!read_exact(body.data(), len)) return 0;
        if (mode == "silent") continue;
        const std::uint8_t type = body[0];
        velmora::WireReader r(std::span<const std::uint8_t>(body).subspan(1));
        if (type == kInit) {
            if (mode == "wrong-first") {
                status(0, kFailure, "no");
                continue;
            }
            PacketBuilder v(kVersion);
            v.u32(3);
            if (mode.starts_with("limits"))
                v.string("limits@openssh.com").string("1").string("statvfs@openssh.com").string("1");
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
            auto packet = std::move(b).finish();
            if (mode == "garbage") {
                if (path == "/silent") continue;
                if (path == "/exit") return 0;
                if (path == "/huge") packet[0] = '\x80', packet[1] = packet[2] = packet[3] = '\0';
                if (path == "/unknown-id") packet[5] = static_cast<char>(packet[5] ^ 0x40);  // 2^30 further on
                if (path == "/twice") write_all(packet);
            }
            write_all(packet);
            continue;
        }
        if (type == kOpendir && lies_about_folders) {
            const auto path = r.bytes().value_or("");
            const std::string handle = "dir" + std::to_string(next_handle++);
            open_folders[handle] = path;
            served[handle] = 0;
            first_folder[handle] = !any_folder_opened;
            any_folder_opened = true;
            PacketBuilder b(kHandle);
            b.u32(id).string(handle);
            write_all(std::move(b).finish());
            continue;
        }
        if (type == kReaddir && lies_about_folders) {
            const auto handle = r.bytes().value_or("");
            auto batch = next_batch(mode, open_folders[handle], served[handle], first_folder[handle]);
            if (batch.empty()) status(id, kEof, "end");
            else names_answer(id, batch);
            continue;
        }
        if (type == kClose && lies_about_folders) {
            status(id, kOk, "closed");
            continue;
        }
        if (type == kOpen && (mode == "long-names" || mode == "garbage")) {
            PacketBuilder b(kHandle);
            b.u32(id).string("file");
            write_all(std::move(b).finish());
            continue;
        }
        if (type == kRead && mode == "garbage") {
            r.bytes();
            r.u64();
            // With the client's first READ of 262,131 bytes the answer still fits a packet.
            PacketBuilder b(kData);
            b.u32(id).string(std::string(r.u32().value_or(0) + 1, 'x'));
            write_all(std::move(b).finish());
            continue;
        }
        if (type == kRead && mode == "long-names") {
            r.bytes();
            const auto offset = r.u64().value_or(0);
            if (offset > 0) {
                status(id, kEof, "end");
                continue;
            }
            PacketBuilder b(kData);
            b.u32(id).string("ok");
            write_all(std::move(b).finish());
            continue;
        }
        if (type == kReadlink && mode.starts_with("silent-links:")) continue;
        if (type == kStat || type == kLstat) {
            const auto path = r.bytes().value_or("");
            if (mode == "slow-stat") continue;
            if (mode.starts_with("silent-links:") && path.find("/link-") != std::string::npos) continue;
            if (mode == "long-names" && path.ends_with("/ok")) {
                attrs_answer(id, 0100644, 2);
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
