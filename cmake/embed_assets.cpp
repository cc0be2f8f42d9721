// Build-time generator of the embedded page files.
//
//   embed_assets table <manifest> <out.cpp>
//     manifest: one file per line, "<key>\t<source path>\t<strip>", strip = 1 removes lines
//     that refer to a source map ("//# sourceMappingURL=" / "/*# sourceMappingURL=").
//     A line "<key>\t@version-note\t0" makes a text file noting the versions of the xterm
//     packages read from their package.json files under NODE_MODULES (the next field) and the
//     lines that were removed.
//   embed_assets text <in> <out.cpp> <symbol>
//     embeds one file as a NUL-terminated character array `symbol` in velmora::framework.
//
// Writes the output only when its content changed, so that unchanged inputs do not rebuild.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    out = buf.str();
    return true;
}

void write_if_changed(const fs::path& path, const std::string& content) {
    std::string old;
    if (read_file(path, old) && old == content) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        std::cerr << "embed_assets: cannot write " << path << "\n";
        std::exit(1);
    }
}

std::string mime_of(const std::string& key) {
    auto ext = fs::path(key).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt" || ext.empty()) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Removes source-map reference lines; returns the removed lines.
std::vector<std::string> strip_source_map(std::string& content) {
    std::vector<std::string> removed;
    std::string out;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        std::size_t next = end == std::string::npos ? content.size() : end + 1;
        std::string line = content.substr(pos, (end == std::string::npos ? content.size() : end) - pos);
        std::string trimmed = line;
        if (!trimmed.empty() && trimmed.back() == '\r') trimmed.pop_back();
        if (trimmed.starts_with("//# sourceMappingURL=") || trimmed.starts_with("/*# sourceMappingURL=")) {
            removed.push_back(trimmed);
        } else {
            out.append(content, pos, next - pos);
        }
        pos = next;
    }
    content = out;
    return removed;
}

std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "embed_assets: brotli failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& in) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string bytes_literal(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 5);
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
        out += buf;
        if (i % 24 == 23) out += '\n';
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Entry {
    std::string key;
    std::string content;
    std::vector<std::string> removed;
};

std::string version_note(const fs::path& node_modules, const std::vector<Entry>& entries) {
    std::string note = "xterm.js and add-ons, copied from the published npm packages:\n";
    for (const char* pkg : {"xterm", "addon-fit", "addon-search", "addon-unicode11", "addon-web-links"}) {
        std::string text;
        std::string version = "?";
        if (read_file(node_modules / "@xterm" / pkg / "package.json", text)) {
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_object() && json.contains("version")) version = json["version"].get<std::string>();
        }
        note += "  @xterm/" + std::string(pkg) + " " + version + "\n";
    }
    note += "\nLines removed (references to source maps that are not shipped):\n";
    for (const auto& e : entries) {
        for (const auto& line : e.removed) note += "  " + e.key + ": " + line + "\n";
    }
    return note;
}

int table(const fs::path& manifest, const fs::path& out_path) {
    std::ifstream in(manifest);
    if (!in) {
        std::cerr << "embed_assets: cannot read " << manifest << "\n";
        return 1;
    }
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, fs::path>> notes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto t1 = line.find('\t');
        auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        std::string key = line.substr(0, t1);
        std::string source = line.substr(t1 + 1, t2 - t1 - 1);
        std::string flag = line.substr(t2 + 1);
        if (source == "@version-note") {
            notes.emplace_back(key, fs::path(flag));
            continue;
        }
        Entry e{key, {}, {}};
        if (!read_file(source, e.content)) {
            std::cerr << "embed_assets: cannot read " << source << "\n";
            return 1;
        }
        if (flag == "1") e.removed = strip_source_map(e.content);
        entries.push_back(std::move(e));
    }
    for (const auto& [key, node_modules] : notes) entries.push_back({key, version_note(node_modules, entries), {}});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::string cpp =
        "// Generated by cmake/embed_assets.cpp from ui/ and node_modules/@xterm. Do not edit.\n"
        "#include \"velmora/framework/assets.h\"\n\nnamespace velmora::framework {\nnamespace {\n\n";
    std::vector<std::string> hashes;
    std::vector<std::string> html;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        cpp += "// " + entries[i].key + "\nconst std::uint8_t asset_" + std::to_string(i) + "[] = {\n" +
               bytes_literal(brotli(entries[i].content)) + "};\n\n";
        auto ext = fs::path(entries[i].key).extension().string();
        if (ext == ".js" || ext == ".mjs") hashes.push_back(sha256_source(entries[i].content));
        if (ext == ".html") html.push_back(entries[i].key);
    }
    cpp += "const Asset files[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        cpp += "    {" + cpp_string(entries[i].key) + ", " + cpp_string(mime_of(entries[i].key)) +
               ", std::span<const std::uint8_t>(asset_" + std::to_string(i) + "), " +
               std::to_string(entries[i].content.size()) + "u},\n";
    }
    cpp += "};\n\nconst std::string_view script_hashes[] = {\n";
    for (const auto& h : hashes) cpp += "    " + cpp_string(h) + ",\n";
    if (hashes.empty()) cpp += "    \"\",\n";
    cpp += "};\n\nconst HtmlHashes html_hashes[] = {\n";
    for (const auto& h : html) cpp += "    {" + cpp_string(h) + ", {}},\n";
    if (html.empty()) cpp += "    {\"\", {}},\n";
    cpp += "};\n\nconst AssetTable table{\n    std::span<const Asset>(files),\n";
    cpp += "    std::span<const std::string_view>(script_hashes, " + std::to_string(hashes.size()) + "),\n";
    cpp += "    std::span<const HtmlHashes>(html_hashes, " + std::to_string(html.size()) + "),\n};\n\n";
    cpp +=
        "}  // namespace\n\nconst AssetTable& embedded_assets() { return table; }\n\n}  // namespace velmora::framework\n";
    write_if_changed(out_path, cpp);
    return 0;
}

int text(const fs::path& in_path, const fs::path& out_path, const std::string& symbol) {
    std::string content;
    if (!read_file(in_path, content)) {
        std::cerr << "embed_assets: cannot read " << in_path << "\n";
        return 1;
    }
    std::string cpp =
        "// Generated by cmake/embed_assets.cpp. Do not edit.\n#include <cstddef>\n\n"
        "namespace velmora::framework {\n\nextern const char " +
        symbol +
        "[];\n"
        "extern const std::size_t " +
        symbol +
        "_size;\n"
        "const char " +
        symbol + "[] = {\n" + bytes_literal(content) +
        "0};\n"
        "const std::size_t " +
        symbol + "_size = " + std::to_string(content.size()) +
        "u;\n\n"
        "}  // namespace velmora::framework\n";
    write_if_changed(out_path, cpp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "table") return table(args[1], args[2]);
    if (args.size() == 4 && args[0] == "text") return text(args[1], args[2], args[3]);
    std::cerr << "usage: embed_assets table <manifest> <out.cpp> | text <in> <out.cpp> <symbol>\n";
    return 2;
}
