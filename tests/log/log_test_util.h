/*
 * Gives the log tests short names for the shared scratch directory and read_file, plus a file
 * writer and line reader.
 */
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace velmora::test {

using velmora::testing::read_file;
using TempDir = velmora::testing::ScratchDir;

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace velmora::test
