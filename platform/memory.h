// Memory for large working buffers (a decoder's history, say) that are filled from the start and
// dropped whole. Such a block is taken from the host directly, asked to be backed by huge pages
// where the host allows, so that filling it takes a page fault per huge page rather than per
// small one; it is released at once when freed, never kept by the heap. Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Null when the host has no memory for it.
void* AllocateLarge(size_t size);
// Takes back a block of AllocateLarge with the size it was asked for; null is ignored.
void FreeLarge(void* block, size_t size);

}  // namespace platform
