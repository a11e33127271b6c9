// Internals of the memory manager, for the manager itself and its tests: the MCB table and the
// pool's free list.
#pragma once

#include <cstdint>

#include "shared/mem.h"

constexpr int kMemMaxBlocks = 20000;

// MCB flags.
constexpr uint32_t kMcbTemporary = 0x1;
constexpr uint32_t kMcbCorrupted = 0x2;
constexpr uint32_t kMcbMalloc = 0x4;  // the block came from the process heap

struct MCB {
    uintptr_t address;         // start of the raw block
    uintptr_t alignedAddress;  // address rounded up to 32: the caller's pointer
    uint32_t size;             // bytes taken for the block; 0: the MCB is free
    uint32_t flags;
    int32_t linenum;
    int32_t mallocnum;
    uint32_t requestedsize;
    char file[16];
    char tag[16];
};

// Node kept in the first bytes of a free pool block. The marker word comes first and holds
// 0xDEADBEEF, so that a block freed twice is recognised even when its node now starts a free
// block (the node is 16 bytes with 64-bit pointers; the marker takes the padding's place).
struct MemFreeBlock {
    uint32_t marker;
    uint32_t size;
    MemFreeBlock* next;
};

// A block of at least *size bytes from the pool's free list, *size raised to what was handed
// out; when nothing fits, *size bytes from the heap with kMcbMalloc set in *flags.
void* mem_FindBestFitFreeBlock(uint32_t* size, uint32_t* flags);
void mem_AddFreeBlock(void* block, uint32_t size);
void mem_RemoveBlockFromList(void* block);
void mem_MergeFreeBlock(void* block, uint32_t size);

// Block size for a request of n bytes: room for 31 bytes of alignment and the 8-byte guard.
uint32_t mem_BlockSize(uint32_t requestedSize);

// The MCB whose block is at pointer, or null.
const MCB* mem_FindMCB(const void* pointer);
const MemFreeBlock* mem_FreeListHead();
uint32_t mem_GetFlags();
int mem_HighestUsedIndex();
