#pragma once
// The store file "store.json": reading it by the record rules (defaults, required keys,
// the reader's exact messages), writing it two-space pretty in declaration order, and
// the three operations behind the page's store commands.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/base/error.h"
#include "velmora/store/records.h"

namespace velmora::store {

// The store file inside a data folder.
std::filesystem::path store_path(const std::filesystem::path& data_dir);

// Reads a store from the text of the file. The error is the reader's message followed by
// " at line L column C" (the first fault only).
ErrorOr<Store> read_store_text(std::string_view text);

// Loads the file: a missing file (or folder on its path) gives the default store; any other
// failure is one German text naming the path. Never creates anything.
ErrorOr<Store> load_store(const std::filesystem::path& file);

// The file's content: two-space pretty JSON in declaration order, no final line feed.
std::string write_store_pretty(const Store& store);
// Compact JSON forms, as command results carry them.
nlohmann::ordered_json store_to_json(const Store& store);
nlohmann::ordered_json host_to_json(const Host& host);

// The page's store commands over a data folder.
ErrorOr<Store> store_load(const std::filesystem::path& data_dir);
ErrorOr<void> store_save(const std::filesystem::path& data_dir, const Store& store);
ErrorOr<void> store_reset(const std::filesystem::path& data_dir);

}  // namespace velmora::store
