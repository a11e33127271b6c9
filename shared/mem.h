// Memory manager: the allocator of the runtime modules. Every block carries a memory control
// block (MCB) in a fixed table that records its source file, line and tag, and a guard word
// behind the caller's bytes that reveals overruns. Blocks come from one optional pool (best fit
// over a free list sorted by size) or from the process heap (malloc). Single-threaded: the
// table, the free list and the counters are shared unguarded. Blocks from mem_Alloc are given
// back with mem_Free only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
class File;
}

// Manager flags, given to mem_Init.
constexpr uint32_t kMemZeroAll = 0x1;
constexpr uint32_t kMemFillDeadBeef = 0x2;  // also recognises double frees in the pool
constexpr uint32_t kMemCheckEveryAlloc = 0x4;
constexpr uint32_t kMemLogEveryCall = 0x8;
constexpr uint32_t kMemCount = 0x10;
constexpr uint32_t kMemCorruptionFound = 0x40000000;   // set by the manager
constexpr uint32_t kMemLogHeaderWritten = 0x80000000;  // set by the manager

// Allocation flags, given to mem_Alloc.
constexpr uint32_t kAllocTemporary = 0x1;
constexpr uint32_t kAllocZero = 0x2;
constexpr uint32_t kAllocFromHeap = 0x4;

// Clears the table and sets up the pool (poolSize 0: no pool, every block from the heap).
// largestPoolRequest bounds the blocks taken from the pool (0: no bound). A null logFileName
// means "memlog.txt". Answers 1 when ready, 0 when the pool has no usable room.
int mem_Init(uint32_t poolSize, uint32_t largestPoolRequest, uint32_t flags,
             const char* logFileName);

// A 32-byte-aligned block of at least size bytes, or null (reported through the error log).
// sourceFile, line and tag (a file or buffer name; 15 characters are kept) describe the caller
// in the dumps.
void* mem_Alloc(const char* sourceFile, int line, size_t size, uint32_t allocationFlags,
                const char* tag);

// Gives back a block of mem_Alloc. A pointer without an MCB (null, foreign, freed) is reported
// as a Warning and changes nothing.
void mem_Free(const char* sourceFile, int line, void* pointer);

// Checks every block's guard; true when none is damaged. Damaged blocks are dumped to the first
// free "corruptmemNNN.txt"; with report set the table goes to the first free "memerrorNNN.tab",
// after which checks are skipped and answer true.
bool mem_CheckCorruption(bool report);

// Tab-separated list of all MCBs in use.
void mem_DumpTable(const char* fileName);
// The MCB of the block at pointer and its bytes; nothing when pointer has no MCB in use.
void mem_DumpBlock(platform::File* file, void* pointer);

// Hex dump options.
constexpr uint32_t kHexDumpAddress = 0x1;      // start rows with an address
constexpr uint32_t kHexDumpRealAddress = 0x2;  // that address is the real one, else the offset
constexpr uint32_t kHexDumpCharacters = 0x4;   // end rows with the printable characters
// Rows of 16 bytes as "%02X ".
void mem_HexDump(platform::File* file, const void* address, uint32_t length, uint32_t options);
