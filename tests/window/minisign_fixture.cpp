/*
 * Drives the minisign command line tool to make key pairs and signature files, and encodes their
 * text as base64. A key pair is handed around as two paths: sign gives the secret key's path to
 * the tool, and pub_text reads the public half on demand. A non-zero exit status of the tool
 * becomes an exception.
 */
#include "minisign_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string KeyPair::pub_text() const { return read_file(pub); }

KeyPair make_keys(const std::filesystem::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W leaves the secret key without a password, so neither this call nor a later sign stops at
    // a prompt.
    std::string cmd = "minisign -G -W -f -p '" + k.pub.string() + "' -s '" + k.sec.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    return k;
}

std::string sign(const KeyPair& k, const std::filesystem::path& file, const std::string& trusted, bool legacy) {
    std::filesystem::path sig = file;
    sig += ".minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + k.sec.string() + "' -m '" +
                      file.string() + "' -x '" + sig.string() + "' -t '" + trusted + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
}

std::string base64(const std::string& text) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The step through unsigned char keeps bytes from 0x80 up from sign-extending over their
    // neighbours in v.
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    // One byte left over gives two digits and two pads: "M" (77) becomes "TQ==".
    if (i + 1 == text.size()) {
        unsigned v = byte(i) << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace velmora::test
