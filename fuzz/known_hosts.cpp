// The known-hosts reader over arbitrary file contents: the lookup of a server's keys, the
// list of the management dialog, one-line parsing, and removal. After a server's lines are
// removed, no line names it in plain text any more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "velmora/base/lines.h"
#include "velmora/keys/known_hosts.h"
#include "velmora/platform/files.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the run, removed at exit (the path outlives static destruction).
const fs::path& work_file() {
    static const fs::path* file = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path dir = base / ("velmora-fuzz-known-hosts-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(work_file().parent_path(), ec);
        });
        return new fs::path(dir / "known_hosts");
    }();
    return *file;
}

// A server name the input itself spells: the first comma piece of the first line's host
// field, read as "[address]:port" or a plain address.
std::pair<std::string, std::uint16_t> named_server(std::string_view text) {
    std::string_view field = text.substr(0, text.find_first_of(" \n"));
    field = field.substr(0, field.find(','));
    if (field.starts_with('[')) {
        auto close = field.find("]:");
        if (close != std::string_view::npos) {
            unsigned port = 0;
            for (char c : field.substr(close + 2)) {
                if (c < '0' || c > '9' || port > 65535) return {std::string(field), 22};
                port = port * 10 + static_cast<unsigned>(c - '0');
            }
            if (port > 0 && port <= 65535)
                return {std::string(field.substr(1, close - 1)), static_cast<std::uint16_t>(port)};
        }
    }
    return {std::string(field), 22};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::keys;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path& file = work_file();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    for (auto line : velmora::split_lines(text)) (void)parse_known_hosts_line(line);
    (void)known_hosts_list(file);

    auto [address, port] = named_server(text);
    for (const auto& [a, p] : {std::pair<std::string, std::uint16_t>{address, port}, {"127.0.0.1", 22}}) {
        if (a.empty()) continue;
        (void)known_host_keys(file, a, p);
        if (!known_host_remove(file, a, p)) continue;
        // No line is left whose host field names the server in plain text. (Hashed names
        // are removed one by one: the list shows them under their hashed text.)
        auto after = velmora::platform::read_whole_file(file);
        if (!after) std::abort();
        const std::string name = known_host_name(a, p);
        for (auto line : velmora::split_lines(*after)) {
            std::string_view field = line.substr(0, line.find(' '));
            while (true) {
                auto comma = field.find(',');
                if (field.substr(0, comma) == name) {
                    std::fprintf(stderr, "after removing %s a line still names it\n", name.c_str());
                    std::abort();
                }
                if (comma == std::string_view::npos) break;
                field.remove_prefix(comma + 1);
            }
        }
    }
    return 0;
}
