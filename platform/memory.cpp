#include "platform/memory.h"

#include <sys/mman.h>

namespace platform {

void* AllocateLarge(size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    // Only advice: without huge pages the block is as good, only slower to fill.
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void FreeLarge(void* block, size_t size) {
    if (block != nullptr) {
        munmap(block, size);
    }
}

}  // namespace platform
