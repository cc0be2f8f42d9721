#pragma once
// minisign key pairs and signatures made with Debian's minisign at test time.
#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace velmora::test {

struct KeyPair {
    std::filesystem::path pub, sec;
    std::string pub_text() const;
};

// A key pair without a password, made in `dir` under `name`.
KeyPair make_keys(const std::filesystem::path& dir, const std::string& name);
// Signs `file` with `trusted` as trusted comment and returns the signature file's text.
std::string sign(const KeyPair& keys, const std::filesystem::path& file, const std::string& trusted,
                 bool legacy = false);
std::string base64(const std::string& bytes);
using velmora::testing::read_file;
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velmora::test
