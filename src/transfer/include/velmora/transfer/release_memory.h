#pragma once
// A large folder read leaves its many small blocks in the allocator's free lists, where
// they still count as the program's memory after they were let go. Handing the free pages
// back to the system keeps the program's size to what it holds.
#include <cstddef>

#include <asio/thread_pool.hpp>

namespace velmora::transfer {

// From this many entries on, a folder read or walk is worth it.
inline constexpr std::size_t kReleaseAfterEntries = 10'000;

// Hands the allocator's free pages back to the system, on `blocking` (it walks the whole
// heap).
void release_free_memory(asio::thread_pool& blocking);

}  // namespace velmora::transfer
