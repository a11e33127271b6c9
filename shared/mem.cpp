/*
 * Hands out memory blocks aligned to 32 bytes, from an optional pool or the C heap, and keeps one
 * MCB in a fixed table for each block in use. mem_Alloc rounds the request up, obtains the block
 * and writes guard bytes behind the caller's data; mem_Free finds the MCB by the aligned address
 * and returns the block to where it came from. Free pool space is a list whose nodes lie inside
 * the free blocks, and neighbours are joined on release. Before mem_Init, or without a pool, the
 * heap serves every request. The static state is shared unguarded.
 */
#include "shared/mem.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem_local.h"
#include "shared/str.h"
#include "shared/text.h"

namespace {

const char kMemSourcePath[] = "shared\\mem.cpp";
const char kGuard[8] = {'M', 'E', 'M', 'B', 'L', 'O', 'C', 'K'};
constexpr uint32_t kDeadBeef = 0xDEADBEEF;
constexpr uint32_t kAlignment = 32;
// Larger requests would overflow the 32-bit block size.
constexpr size_t kLargestRequest = 0xFFFFFF00u;

constexpr int kTextTitle = 250;
constexpr int kTextOutOfPointers = 249;
constexpr int kTextAllocFailed = 251;
constexpr int kTextNoOpenBlock = 252;
constexpr int kTextCorrupted = 253;
constexpr int kTextAlreadyFreed = 257;
constexpr int kTextNoMcb = 258;

// A slot with size 0 is free; the scans of the table rely on that.
MCB mem_table[kMemMaxBlocks];
// Upper bound for the scans: no slot above it is in use, though this one and those below it may be
// empty.
int mem_highestUsed = 0;
int32_t mem_nextMallocNum = 1;
void* mem_poolRaw = nullptr;
uintptr_t mem_poolStart = 0;
uint32_t mem_poolSize = 0;
uint32_t mem_largestPoolRequest = 0;
// Sorted by falling size, so the head tells at once whether any pool block is large enough.
MemFreeBlock* mem_freeList = nullptr;
uint32_t mem_flags = 0;
char mem_logFileName[260] = "memlog.txt";
int mem_allocCount = 0;
int mem_freeCount = 0;
bool mem_tableDumped = false;
bool mem_corruptionNoted = false;

uintptr_t AlignUp(uintptr_t value) {
    return (value + kAlignment - 1) & ~uintptr_t{kAlignment - 1};
}

const char* Title() {
    return text_GetOrDefault(kTextTitle, "Memory Manager");
}

void Report(int line, int type, const char* message, uint32_t options) {
    ReportMessage(kMemSourcePath, line, type, message, Title(), options, 0);
}

void ReportText(int line, int type, int textId, const char* defaultText) {
    Report(line, type, text_GetOrDefault(textId, defaultText), 1);
}

// Formats a text of the text table that names one block address ("Memory block %08X ...").
// The table is outside data: a text whose directives are anything but one hexadecimal number
// (and "%%") is not used as a format; the built-in text stands in for it.
void FormatAddressText(char* out, size_t size, const char* text, const char* defaultText,
                       uintptr_t address) {
    char number[24];
    std::snprintf(number, sizeof number, "%08" PRIXPTR, address);
    // Each candidate is written from the start of out, so the output of a rejected text is
    // replaced by the built-in one.
    for (const char* candidate : {text, defaultText}) {
        size_t used = 0;
        bool numberWritten = false;
        bool valid = true;
        auto put = [&](const char* piece, size_t length) {
            for (size_t i = 0; i < length && used + 1 < size; ++i)
                out[used++] = piece[i];
        };
        for (const char* p = candidate; *p && valid; ++p) {
            if (*p != '%') {
                put(p, 1);
                continue;
            }
            if (p[1] == '%') {
                put(p++, 1);
                continue;
            }
            // Width digits are skipped, since number is already padded: 0x1A2B40 in a text with
            // %08X shows as 001A2B40. A '%' at the end of the text meets the terminator here and
            // makes the text invalid.
            const char* q = p + 1;
            while (*q >= '0' && *q <= '9')
                ++q;
            if ((*q != 'X' && *q != 'x') || numberWritten) {
                valid = false;
                break;
            }
            put(number, std::strlen(number));
            numberWritten = true;
            p = q;
        }
        out[used] = '\0';
        if (valid)
            return;
    }
}

// Truncates the log. The flag is set only after a successful open, so a log that cannot be opened
// is tried again at the next line.
void WriteLogHeader() {
    platform::File log;
    if (!log.Open(mem_logFileName, "w+"))
        return;
    log.Printf("Memory Log initalized on %s\n", str_CurrentTime());
    log.Close();
    mem_flags |= kMemLogHeaderWritten;
}

void WriteLogLine(const char* sourceFile, int line, const MCB& mcb, bool allocation) {
    if (!(mem_flags & kMemLogHeaderWritten))
        WriteLogHeader();
    platform::File log;
    if (!log.Open(mem_logFileName, "a+"))
        return;
    const bool fromHeap = mcb.flags & kMcbMalloc;
    const char* operation =
        allocation ? (fromHeap ? "Malloc" : "Pool Malloc") : (fromHeap ? "Free" : "Pool Free");
    int count = 0;
    if (mem_flags & kMemCount)
        count = allocation ? mem_allocCount : mem_freeCount;
    log.Printf("%s,%d: %i:%s %u(%u) bytes at %08" PRIXPTR "(%08" PRIXPTR "), tag=%s",
               str_FileNamePart(sourceFile), line, count, operation, mcb.requestedsize, mcb.size,
               mcb.alignedAddress, mcb.address, mcb.tag);
    if ((mem_flags & kMemCorruptionFound) && !mem_corruptionNoted) {
        log.Printf("\t -- MEMORY CORRUPTED! --\n");
        mem_corruptionNoted = true;
    } else {
        log.Printf("\n");
    }
    log.Close();
}

// True when all length bytes lie in the pool. Comparing the offset with mem_poolSize - length
// avoids an address sum that could overflow, but needs a length no larger than the pool.
bool InPool(uintptr_t address, size_t length) {
    return mem_poolSize != 0 && address >= mem_poolStart &&
           address - mem_poolStart <= mem_poolSize - length;
}

void FillDeadBeef(uintptr_t address, uint32_t size) {
    for (uint32_t offset = 0; offset + 4 <= size; offset += 4) {
        std::memcpy(reinterpret_cast<void*>(address + offset), &kDeadBeef, 4);
    }
}

// Notices writes that run past the requested bytes, not damage in front of the block. The guard
// may start at any address, so it is compared as bytes.
bool GuardIntact(const MCB& mcb) {
    return std::memcmp(reinterpret_cast<const void*>(mcb.alignedAddress + mcb.requestedsize),
                       kGuard, sizeof kGuard) == 0;
}

// The first "<base>NNN<extension>" that does not exist yet; false when all 1,000 exist.
bool FindFreeDumpName(char* name, int size, const char* base, const char* extension) {
    for (int number = 0; number <= 999; ++number) {
        str_SafeSprintf(name, size, "%s%03i%s", base, number, extension);
        if (!FileExists(name))
            return true;
    }
    return false;
}

void* ObtainBlock(uint32_t requestedSize, uint32_t allocationFlags, MCB* mcb) {
    uint32_t size = mem_BlockSize(requestedSize);
    void* block = nullptr;
    // The limit applies to the rounded size, and 0 means no limit. With a limit of 1,024, a
    // request for 1,000 bytes becomes 1,056 and goes to the heap.
    if (mem_poolSize != 0 && !(allocationFlags & kAllocFromHeap) &&
        (mem_largestPoolRequest == 0 || size <= mem_largestPoolRequest)) {
        block = mem_FindBestFitFreeBlock(&size, &mcb->flags);
    } else {
        block = std::malloc(size);
        mcb->flags |= kMcbMalloc;
    }
    // Clears the whole block with its padding. mem_Alloc writes the guard afterwards; the other
    // order would erase it.
    if (block && ((allocationFlags & kAllocZero) || (mem_flags & kMemZeroAll))) {
        std::memset(block, 0, size);
    }
    mcb->size = size;
    return block;
}

int FindFreeMCB() {
    for (int index = 0; index < kMemMaxBlocks; ++index) {
        if (mem_table[index].size == 0)
            return index;
    }
    return -1;
}

// Matches only the exact address mem_Alloc returned; a pointer into the middle of a block gives
// -1.
int FindMCBIndex(const void* pointer) {
    if (!pointer)
        return -1;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    for (int index = mem_highestUsed; index >= 0; --index) {
        if (mem_table[index].size != 0 && mem_table[index].alignedAddress == address)
            return index;
    }
    return -1;
}

void ReleaseMCB(int index) {
    mem_table[index] = MCB{};
    if (index != mem_highestUsed)
        return;
    while (mem_highestUsed > 0 && mem_table[mem_highestUsed].size == 0)
        --mem_highestUsed;
}

}  // namespace

// Leaves at least 40 bytes beyond the request: up to 31 for moving the start to a boundary and 8
// for the guard. For 100 bytes, 132 rounds to 160 with 28 spare; for 96, 128 has nothing spare and
// grows to 160. Requests above kLargestRequest must be refused beforehand, since the sum is
// 32-bit.
uint32_t mem_BlockSize(uint32_t requestedSize) {
    const uint32_t unrounded = requestedSize + kAlignment;
    uint32_t size = static_cast<uint32_t>(AlignUp(unrounded));
    if (size - unrounded < 8)
        size += kAlignment;
    return size;
}

// Starts over: the table and list are emptied and the previous pool is freed, so its blocks must
// no longer be used. Answers 0 only when the aligned pool would be empty; a failed pool allocation
// still answers 1 and leaves the heap to serve all requests.
int mem_Init(uint32_t poolSize, uint32_t largestPoolRequest, uint32_t flags,
             const char* logFileName) {
    std::memset(mem_table, 0, sizeof mem_table);
    mem_highestUsed = 0;
    mem_nextMallocNum = 1;
    mem_allocCount = 0;
    mem_freeCount = 0;
    mem_tableDumped = false;
    mem_corruptionNoted = false;
    std::free(mem_poolRaw);
    mem_poolRaw = nullptr;
    mem_poolStart = 0;
    mem_poolSize = 0;
    mem_largestPoolRequest = 0;
    mem_freeList = nullptr;
    str_SafeCopy(mem_logFileName, logFileName ? logFileName : "memlog.txt", sizeof mem_logFileName);
    mem_flags = flags;
    if (poolSize == 0)
        return 1;

    // Calculated in 64 bits: a poolSize of 0xFFFFFFF0 rounds to 0x100000000, which counts as a
    // failed allocation instead of wrapping to 0.
    const uint64_t rounded = (uint64_t{poolSize} + kAlignment - 1) / kAlignment * kAlignment;
    mem_poolRaw = rounded <= UINT32_MAX ? std::malloc(rounded) : nullptr;
    if (!mem_poolRaw) {
        ReportMessage(kMemSourcePath, 72, kMessageWarning,
                      "Unable to allocate memory for global memory pool", "mem_Init", 0, 0);
        return 1;
    }
    const uintptr_t raw = reinterpret_cast<uintptr_t>(mem_poolRaw);
    const uintptr_t start = AlignUp(raw);
    // Aligning the start costs space at the end: 1,024 bytes with the start moved by 16 leave
    // 1,008, of which 992 are used. A pool of 32 bytes can end up with nothing.
    const uint64_t usable = (rounded - (start - raw)) / kAlignment * kAlignment;
    if (usable == 0) {
        ReportMessage(kMemSourcePath, 98, kMessageError,
                      "Unable to allocate memory for global memory pool", "mem_Init", 0, 0);
        std::free(mem_poolRaw);
        mem_poolRaw = nullptr;
        return 0;
    }
    mem_poolStart = start;
    mem_poolSize = static_cast<uint32_t>(usable);
    mem_largestPoolRequest = largestPoolRequest;
    // Must come before mem_AddFreeBlock, which writes its node into the same memory.
    if (flags & kMemFillDeadBeef)
        FillDeadBeef(mem_poolStart, mem_poolSize);
    mem_AddFreeBlock(reinterpret_cast<void*>(mem_poolStart), mem_poolSize);
    return 1;
}

void* mem_Alloc(const char* sourceFile, int line, size_t size, uint32_t allocationFlags,
                const char* tag) {
    if ((mem_flags & kMemCheckEveryAlloc) && !mem_CheckCorruption(true)) {
        ReportText(821, kMessageError, kTextCorrupted, "Memory has been corrupted");
    }
    const int index = FindFreeMCB();
    if (index < 0) {
        ReportText(308, kMessageError, kTextOutOfPointers, "Out of memory pointers");
        ReportText(879, kMessageError, kTextNoOpenBlock,
                   "Failed to find an open memory control block");
        return nullptr;
    }
    if (index > mem_highestUsed)
        mem_highestUsed = index;

    MCB& mcb = mem_table[index];
    void* block = nullptr;
    // A larger size could overflow the sum in mem_BlockSize or be cut by the cast to 32 bits, so
    // it takes the same failure path as an exhausted heap.
    if (size <= kLargestRequest) {
        mcb.requestedsize = static_cast<uint32_t>(size);
        block = ObtainBlock(mcb.requestedsize, allocationFlags, &mcb);
    }
    if (!block) {
        ReportText(870, kMessageError, kTextAllocFailed, "Memory alloc failed");
        // ObtainBlock has stored a size even though it got no block; unless emptied, the slot
        // would count as in use.
        mcb = MCB{};
        return nullptr;
    }
    if (allocationFlags & kAllocTemporary)
        mcb.flags |= kMcbTemporary;
    mcb.address = reinterpret_cast<uintptr_t>(block);
    mcb.alignedAddress = AlignUp(mcb.address);
    mcb.linenum = line;
    mcb.mallocnum = mem_nextMallocNum++;
    str_SafeCopy(mcb.tag, tag, sizeof mcb.tag);
    str_SafeCopy(mcb.file, str_FileNamePart(sourceFile ? sourceFile : ""), sizeof mcb.file);

    if (mem_flags & kMemCount)
        ++mem_allocCount;
    if (mem_flags & kMemLogEveryCall)
        WriteLogLine(sourceFile ? sourceFile : "", line, mcb, true);
    std::memcpy(reinterpret_cast<void*>(mcb.alignedAddress + mcb.requestedsize), kGuard,
                sizeof kGuard);
    return reinterpret_cast<void*>(mcb.alignedAddress);
}

void mem_Free(const char* sourceFile, int line, void* pointer) {
    const int index = FindMCBIndex(pointer);
    if (index < 0) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
        uint32_t firstWord = 0;
        // An unknown address is read only when it lies in the pool, which stays allocated after a
        // block's release; memory given back to the heap must not be touched.
        if (InPool(address, sizeof firstWord))
            std::memcpy(&firstWord, pointer, sizeof firstWord);
        char message[256];
        if ((mem_flags & kMemFillDeadBeef) && InPool(address, 4) && firstWord == kDeadBeef) {
            const char* text = "Memory block %08X has already been freed";
            FormatAddressText(message, sizeof message, text_GetOrDefault(kTextAlreadyFreed, text),
                              text, address);
        } else {
            const char* text = "Could not find MCB for memblock %08X";
            FormatAddressText(message, sizeof message, text_GetOrDefault(kTextNoMcb, text), text,
                              address);
        }
        Report(967, kMessageWarning, message, 1);
        return;
    }
    MCB& mcb = mem_table[index];
    // Must precede the release: merging writes a list node into pool memory, and a heap block is
    // gone after std::free.
    if (mem_flags & kMemFillDeadBeef)
        FillDeadBeef(mcb.address, mcb.size);
    // Blocks that fell back to malloc carry kMcbMalloc even when a pool exists, and must not enter
    // the pool's list.
    if (mem_poolSize != 0 && !(mcb.flags & kMcbMalloc)) {
        mem_MergeFreeBlock(reinterpret_cast<void*>(mcb.address), mcb.size);
    } else {
        std::free(reinterpret_cast<void*>(mcb.address));
    }
    if (mem_flags & kMemCount)
        ++mem_freeCount;
    if (mem_flags & kMemLogEveryCall)
        WriteLogLine(sourceFile ? sourceFile : "", line, mcb, false);
    ReleaseMCB(index);
}

// Checks the guard of each block in use. With report false, damaged blocks are still dumped but
// the table is not. Once the table has been dumped, later calls skip the scan and answer true.
bool mem_CheckCorruption(bool report) {
    bool damaged = false;
    if (!mem_tableDumped) {
        platform::File dump;
        for (int index = 0; index <= mem_highestUsed; ++index) {
            MCB& mcb = mem_table[index];
            if (mcb.size == 0 || GuardIntact(mcb))
                continue;
            mcb.flags |= kMcbCorrupted;
            char name[32];
            // Only the first damaged block picks a file name; the others follow in the same file.
            // Without a free name nothing is dumped, yet the damage still counts.
            if (!damaged && FindFreeDumpName(name, sizeof name, "corruptmem", ".txt")) {
                dump.Open(name, "w+");
            }
            damaged = true;
            if (dump.IsOpen()) {
                mem_DumpBlock(&dump, reinterpret_cast<void*>(mcb.alignedAddress));
                dump.Printf("\n\n");
            }
        }
    }
    if (!damaged)
        return true;
    if (report && !mem_tableDumped) {
        char name[32];
        if (FindFreeDumpName(name, sizeof name, "memerror", ".tab"))
            mem_DumpTable(name);
        mem_tableDumped = true;
    }
    mem_flags |= kMemCorruptionFound;
    return false;
}

void mem_DumpTable(const char* fileName) {
    platform::File file;
    if (!fileName || !file.Open(fileName, "w+"))
        return;
    file.Printf(
        "alloc num\taddress\taligned address\tsize\ttag\tfile\tline num\tmalloc flag\ttemp mem "
        "flag\tcorrupted flag\n");
    for (int index = 0; index <= mem_highestUsed; ++index) {
        const MCB& mcb = mem_table[index];
        if (mcb.size == 0)
            continue;
        file.Printf("%i\t0x%08" PRIXPTR "\t0x%08" PRIXPTR "\t%u\t%s\t%s\t%i\t%i\t%i\t%i\n",
                    mcb.mallocnum, mcb.address, mcb.alignedAddress, mcb.size, mcb.tag, mcb.file,
                    mcb.linenum, (mcb.flags & kMcbMalloc) ? 1 : 0,
                    (mcb.flags & kMcbTemporary) ? 1 : 0, (mcb.flags & kMcbCorrupted) ? 1 : 0);
    }
    file.Close();
}

// Prints the record, then the whole block from its unaligned address, so padding and guard are
// seen too. A pointer without a record prints nothing.
void mem_DumpBlock(platform::File* file, void* pointer) {
    const int index = FindMCBIndex(pointer);
    if (!file || index < 0)
        return;
    const MCB& mcb = mem_table[index];
    file->Printf("\nMCB->address = %08" PRIXPTR "\n", mcb.address);
    file->Printf("MCB->alignedAddress = %08" PRIXPTR "\n", mcb.alignedAddress);
    file->Printf("MCB->size = %u\n", mcb.size);
    file->Printf("MCB->requestedsize = %u\n", mcb.requestedsize);
    file->Printf("MCB->flags = %08X\n", mcb.flags);
    file->Printf("MCB->mallocnum = %i\n", mcb.mallocnum);
    file->Printf("MCB->linenum = %i\n", mcb.linenum);
    file->Printf("MCB->file = %s\n", mcb.file);
    file->Printf("MCB->tag = %s\n\n", mcb.tag);
    mem_HexDump(file, reinterpret_cast<const void*>(mcb.address), mcb.size,
                kHexDumpAddress | kHexDumpRealAddress | kHexDumpCharacters);
}

void mem_HexDump(platform::File* file, const void* address, uint32_t length, uint32_t options) {
    if (!file || (!address && length != 0))
        return;
    const auto* bytes = static_cast<const uint8_t*>(address);
    constexpr uint32_t kRow = 16;
    for (uint32_t rowStart = 0; rowStart < length; rowStart += kRow) {
        const uint32_t rowLength = length - rowStart < kRow ? length - rowStart : kRow;
        if (options & kHexDumpAddress) {
            const uintptr_t shown = (options & kHexDumpRealAddress)
                                        ? reinterpret_cast<uintptr_t>(bytes + rowStart)
                                        : uintptr_t{rowStart};
            file->Printf("%08" PRIXPTR ": ", shown);
        }
        char characters[kRow + 1] = {};
        for (uint32_t i = 0; i < rowLength; ++i) {
            file->Printf("%02X ", bytes[rowStart + i]);
            characters[i] = ToPrintable(bytes[rowStart + i]);
        }
        if (options & kHexDumpCharacters) {
            // Three blanks stand for each missing byte to keep the text column in place: 20 bytes
            // give a full row, then one with 4 bytes and 36 blanks.
            for (uint32_t i = rowLength; i < kRow; ++i)
                file->Printf("%3s", "");
            file->Printf("\t%s\n", characters);
        } else if (rowLength == kRow) {
            file->Printf("\n");
        }
    }
}

void* mem_FindBestFitFreeBlock(uint32_t* size, uint32_t* flags) {
    const uint32_t need = *size;
    // The head is the largest block, so if it is too small none fits. kMcbMalloc then tells
    // mem_Free that this block belongs to the heap.
    if (!mem_freeList || mem_freeList->size < need) {
        ReportMessage(kMemSourcePath, 390, kMessageWarning,
                      "Unable to allocate memory from allocated block; will use malloc instead",
                      "mem_FindBestFitFreeBlock", kReportOneShot, 1);
        *flags |= kMcbMalloc;
        return std::malloc(need);
    }
    MemFreeBlock* best = mem_freeList;
    // Ends at the last block still large enough, the smallest fit: with 512, 256 and 128 free and
    // 160 needed, it takes 256 and returns 96 to the list.
    while (best->next && best->next->size >= need)
        best = best->next;
    const uint32_t blockSize = best->size;
    mem_RemoveBlockFromList(best);
    // A remainder under 9 bytes is given away with the block, and *size grows to match. With sizes
    // from mem_BlockSize and a pool in units of 32, the remainder is 0 or at least 32, which also
    // keeps later blocks aligned.
    if (blockSize - need < 9) {
        *size = blockSize;
        return best;
    }
    mem_AddFreeBlock(reinterpret_cast<uint8_t*>(best) + need, blockSize - need);
    return best;
}

void mem_AddFreeBlock(void* block, uint32_t size) {
    auto* node = static_cast<MemFreeBlock*>(block);
    node->marker = kDeadBeef;
    node->size = size;
    MemFreeBlock** link = &mem_freeList;
    // Stops at the first block that is not larger, so equal sizes go in front of older ones and
    // the order the best-fit search needs is kept.
    while (*link && (*link)->size > size)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
}

void mem_RemoveBlockFromList(void* block) {
    if (!block) {
        ReportMessage(kMemSourcePath, 607, kMessageWarning,
                      "Asking to remove NULL from the free list.  How did this happen?",
                      "mem_RemoveBlockFromList", 0, 0);
        return;
    }
    for (MemFreeBlock** link = &mem_freeList; *link; link = &(*link)->next) {
        if (*link == block) {
            *link = (*link)->next;
            break;
        }
    }
    // Wipes the node, so callers read its size before the removal. This happens even when
    // kMemFillDeadBeef is off.
    FillDeadBeef(reinterpret_cast<uintptr_t>(block), sizeof(MemFreeBlock));
}

// Joins the block with free neighbours on both sides: 64 bytes freed at 0x1040, between free
// blocks of 64 at 0x1000 and 32 at 0x1080, become one block of 160 at 0x1000.
void mem_MergeFreeBlock(void* block, uint32_t size) {
    auto start = reinterpret_cast<uintptr_t>(block);
    MemFreeBlock* lower = nullptr;
    MemFreeBlock* upper = nullptr;
    for (MemFreeBlock* node = mem_freeList; node; node = node->next) {
        const auto nodeStart = reinterpret_cast<uintptr_t>(node);
        if (nodeStart + node->size == start)
            lower = node;
        if (nodeStart == start + size)
            upper = node;
    }
    // Both neighbours were found with the original start and size, before either changes here. The
    // joined block is inserted anew, because its larger size may change its place in the list.
    if (lower) {
        const uint32_t lowerSize = lower->size;
        mem_RemoveBlockFromList(lower);
        start = reinterpret_cast<uintptr_t>(lower);
        size += lowerSize;
    }
    if (upper) {
        const uint32_t upperSize = upper->size;
        mem_RemoveBlockFromList(upper);
        size += upperSize;
    }
    mem_AddFreeBlock(reinterpret_cast<void*>(start), size);
}

// The result points at the live table slot, which is emptied when the block is freed and may then
// describe another block.
const MCB* mem_FindMCB(const void* pointer) {
    const int index = FindMCBIndex(pointer);
    return index < 0 ? nullptr : &mem_table[index];
}
const MemFreeBlock* mem_FreeListHead() {
    return mem_freeList;
}
// Includes bits set at run time, such as kMemCorruptionFound, beside those given to mem_Init.
uint32_t mem_GetFlags() {
    return mem_flags;
}
int mem_HighestUsedIndex() {
    return mem_highestUsed;
}
