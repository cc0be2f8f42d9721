/*
 * Hands glibc's malloc_trim to the blocking pool, so the caller does not wait.
 */
#include "velmora/transfer/release_memory.h"

#include <malloc.h>

#include <asio/post.hpp>

namespace velmora::transfer {

void release_free_memory(asio::thread_pool& blocking) {
    asio::post(blocking, [] { ::malloc_trim(0); });
}

}  // namespace velmora::transfer
