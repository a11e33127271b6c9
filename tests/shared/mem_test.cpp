/*
 * Exercises the memory manager through its allocation calls and its lower-level free-list,
 * block-lookup and dump functions. Tests that allocate first call mem_Init, whose arguments choose
 * the pool size, the largest block the pool serves, the flags and the log name. They then compare
 * block records, free-list snapshots and output files with worked-out values. Error reports reach
 * the tests by two routes: the error log in a temporary directory, and a display callback that
 * fills the shared vector shown. The fixture sets up both before a test and resets the error
 * module and the manager afterwards.
 */
#include "shared/mem.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem_local.h"
#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::CurrentDirectory;

const char kSource[] = "C:\\src\\shared\\text.cpp";

// One call of the display callback. The texts are copied into strings, so they stay valid after
// the reporting call has returned.
struct Shown {
    std::string message;
    std::string title;
    uint32_t options;
};
// The callback is a plain function without a context argument, so it records into this file-level
// vector. SetUp empties it, and tests that check several rounds clear it themselves.
std::vector<Shown> shown;

int RecordDisplay(const char* message, const char* title, int, uint32_t options) {
    shown.push_back({message, title, options});
    return 0;
}

std::string Hex(uintptr_t address) {
    char text[32];
    // Eight digits are a minimum, not a limit: null becomes 00000000, while a longer 64-bit
    // address is printed in full. The expected texts below depend on this padding.
    std::snprintf(text, sizeof text, "%08" PRIXPTR, address);
    return text;
}
std::string Hex(const void* pointer) {
    return Hex(reinterpret_cast<uintptr_t>(pointer));
}

// Splits at line feeds and drops them. A final line feed adds no empty entry, but a blank line
// counts: "a\n\nb\n" gives three entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class MemTest : public ::testing::Test {
  protected:
    // The reset comes before the settings, so that they are still in force when the test body
    // runs.
    void SetUp() override {
        error_Reset();
        // Record every report and keep reporting after Errors.
        error_SetFlags(kErrorLogEverything | kErrorShowError | kErrorShowWarning);
        error_SetLogFileName(errorLog_.c_str());
        error_SetDisplayCallback(RecordDisplay);
        shown.clear();
    }
    // Starts the manager anew without pool, flags or log, so that the settings of one test do not
    // carry over. This runs before the fixture's members are destroyed, while the directory and
    // the log name still exist.
    void TearDown() override {
        mem_Init(0, 0, 0, nullptr);
        error_Reset();
    }

    // The records of the error log, without its header.
    std::vector<std::string> Reports() {
        std::vector<std::string> lines = Lines(testing_support::ReadFile(errorLog_));
        // The first two lines are the header. The size check keeps begin() + 2 inside the vector;
        // a log of two lines or fewer yields no reports.
        return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end())
                                : std::vector<std::string>{};
    }

    // Uses a fixed source path and line, which is why expected log texts and dumps read
    // "text.cpp,42": the manager keeps the name without its directories.
    void* Alloc(size_t size, uint32_t flags = 0, const char* tag = "tag") {
        return mem_Alloc(kSource, 42, size, flags, tag);
    }
    void Free(void* pointer) { mem_Free(kSource, 50, pointer); }

    static uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
    // Copies the list in its own order as pairs of address and size. A free block begins with its
    // list node, so the node's address is the block's address. Being a copy, a snapshot can be
    // compared with a later state of the list.
    static std::vector<std::pair<uintptr_t, uint32_t>> FreeList() {
        std::vector<std::pair<uintptr_t, uint32_t>> blocks;
        for (const MemFreeBlock* block = mem_FreeListHead(); block; block = block->next) {
            blocks.emplace_back(Address(block), block->size);
        }
        return blocks;
    }

    testing_support::TempDir dir_;
    // Must stay below dir_: members are initialized in declaration order, and this initializer
    // uses the directory.
    std::string errorLog_ = dir_ / "error.log";
};

// The expected sizes follow one pattern: add 8 bytes for the guard, round up to a multiple of 32,
// then add 32 so that the start can be moved to an aligned address. 24 + 8 = 32 gives 64, while 25
// + 8 = 33 rounds to 64 and gives 96.
TEST_F(MemTest, BlockSizeLeavesRoomForAlignmentAndGuard) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {100, 160}, {96, 160}, {26, 96}, {0, 64}, {24, 64}, {25, 96}, {1000, 1056},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(expected, mem_BlockSize(request)) << "request " << request;
    }
}

TEST_F(MemTest, ZeroByteRequestIsAlignedWithTheGuardAtIt) {
    ASSERT_EQ(1, mem_Init(0, 0, 0, nullptr));
    void* pointer = mem_Alloc("C:\\src\\a_very_long_file_name.cpp", 77, 0, kAllocTemporary,
                              "a tag longer than fifteen");
    ASSERT_NE(nullptr, pointer);
    EXPECT_EQ(0u, Address(pointer) % 32);
    // The guard text directly follows the requested bytes, so with a request of zero it starts at
    // the returned pointer itself.
    EXPECT_EQ(0, std::memcmp(pointer, "MEMBLOCK", 8));

    const MCB* mcb = mem_FindMCB(pointer);
    ASSERT_NE(nullptr, mcb);
    EXPECT_EQ(0u, mcb->requestedsize);
    EXPECT_EQ(64u, mcb->size);
    EXPECT_EQ(kMcbMalloc | kMcbTemporary, mcb->flags);
    EXPECT_EQ(1, mcb->mallocnum);
    EXPECT_EQ(77, mcb->linenum);
    // File name and tag are cut to 15 characters, and the directory part of the path is dropped
    // before the cut.
    EXPECT_STREQ("a_very_long_fil", mcb->file);
    EXPECT_STREQ("a tag longer th", mcb->tag);
    // The eight guard bytes must still fit after alignment. Moving the start up costs at most 31
    // bytes, and 31 + 0 + 8 = 39 is within the 64 of the block.
    EXPECT_LE(Address(pointer) + 8, mcb->address + mcb->size);

    Free(pointer);
    EXPECT_EQ(nullptr, mem_FindMCB(pointer));
    EXPECT_TRUE(shown.empty());
}

// Allocation numbers keep rising while record slots are reused. The blocks a, b and c take slots 0
// to 2; d gets number 4 but the slot b gave up, so freeing c lowers the highest used index to 1.
TEST_F(MemTest, AllocationsAreNumberedAndFreedMcbsReused) {
    mem_Init(0, 0, 0, nullptr);
    void* a = Alloc(10);
    void* b = Alloc(10);
    void* c = Alloc(10);
    EXPECT_EQ(2, mem_HighestUsedIndex());
    Free(b);
    void* d = Alloc(10);
    EXPECT_EQ(4, mem_FindMCB(d)->mallocnum);
    Free(c);
    EXPECT_EQ(1, mem_HighestUsedIndex());
    Free(d);
    Free(a);
    // Zero is the answer both for an empty table and for one whose only block is in slot 0, so it
    // can't tell the two apart.
    EXPECT_EQ(0, mem_HighestUsedIndex());
}

TEST_F(MemTest, PoolBlockLeavesItsRemainderInTheFreeList) {
    ASSERT_EQ(1, mem_Init(4096, 0, 0, nullptr));
    const auto before = FreeList();
    ASSERT_EQ(1u, before.size());
    const auto [start, poolSize] = before[0];
    // 32 bytes are lost when the heap's block does not start on a multiple of 32.
    EXPECT_TRUE(poolSize == 4096 || poolSize == 4064) << poolSize;
    EXPECT_EQ(0u, start % 32);

    void* pointer = Alloc(100);
    // The block is cut from the front of the free block, and the rest moves up by its 160 bytes.
    EXPECT_EQ(start, Address(pointer));
    EXPECT_EQ(160u, mem_FindMCB(pointer)->size);
    EXPECT_EQ(0u, mem_FindMCB(pointer)->flags & kMcbMalloc);
    EXPECT_EQ(0, std::memcmp(static_cast<char*>(pointer) + 100, "MEMBLOCK", 8));
    const std::vector<std::pair<uintptr_t, uint32_t>> remainder = {{start + 160, poolSize - 160}};
    EXPECT_EQ(remainder, FreeList());
    Free(pointer);
    // Freeing joins the block with the remainder again, so the list returns to its single original
    // entry.
    EXPECT_EQ(before, FreeList());
}

TEST_F(MemTest, BlockExceedingTheNeedByEightOrLessIsHandedOutWhole) {
    mem_Init(4096, 0, 0, nullptr);
    const uint32_t poolSize = FreeList().at(0).second;
    // The size is passed in and out. A need of poolSize - 8 would leave only 8 bytes over, so the
    // whole block is given and size is raised to poolSize.
    uint32_t size = poolSize - 8;
    uint32_t flags = 0;
    void* block = mem_FindBestFitFreeBlock(&size, &flags);
    EXPECT_NE(nullptr, block);
    EXPECT_EQ(poolSize, size);
    EXPECT_EQ(0u, flags);
    EXPECT_TRUE(FreeList().empty());

    // The search took the block off the list without creating a record for it, so it is put back
    // directly instead of through mem_Free.
    mem_AddFreeBlock(block, poolSize);
    // Now 32 bytes would be left over, which is enough for a split: size stays as requested and
    // the last 32 bytes become the new free block.
    size = poolSize - 32;
    block = mem_FindBestFitFreeBlock(&size, &flags);
    EXPECT_EQ(poolSize - 32, size);
    const std::vector<std::pair<uintptr_t, uint32_t>> rest = {{Address(block) + poolSize - 32, 32}};
    EXPECT_EQ(rest, FreeList());
}

// The zero-byte blocks b, d and f stay in use as separators. Without them the freed neighbours
// would merge and the list would not hold three blocks of known sizes beside the rest of the pool.
TEST_F(MemTest, BestFitTakesTheSmallestBlockThatFits) {
    mem_Init(4096, 0, 0, nullptr);
    void* a = Alloc(300);  // 352 bytes
    void* b = Alloc(0);
    void* c = Alloc(300);
    void* d = Alloc(0);
    void* e = Alloc(100);  // 160 bytes
    void* f = Alloc(0);
    Free(a);
    Free(c);
    Free(e);
    // Largest first; of equal sizes the block freed last comes first.
    const auto list = FreeList();
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(Address(c), list[1].first);
    EXPECT_EQ(Address(a), list[2].first);
    EXPECT_EQ(Address(e), list[3].first);

    // The need of 160 bytes matches e exactly, so it is chosen over the larger blocks and nothing
    // is split.
    EXPECT_EQ(e, Alloc(100));
    void* g = Alloc(200);  // 256 bytes, split from the last 352-byte block
    EXPECT_EQ(a, g);
    // The blocks a and c were freed above. The pointer e is in use again through the second
    // Alloc(100), and g occupies the start of what was a.
    for (void* pointer : {b, d, e, f, g})
        Free(pointer);
}

// Even the smaller request needs 5056 bytes, more than the whole pool. Both calls still succeed
// through the heap, but the warning is one-shot, so the second leaves no report.
TEST_F(MemTest, TooLargeForThePoolGoesToTheHeapWithOneWarning) {
    mem_Init(4096, 0, 0, nullptr);
    void* first = Alloc(5000);
    void* second = Alloc(6000);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(0u, mem_FindMCB(first)->flags & kMcbMalloc);
    EXPECT_NE(0u, mem_FindMCB(second)->flags & kMcbMalloc);
    const std::vector<std::string> expected = {
        "mem.cpp,390: Warning - Unable to allocate memory from allocated block; will use malloc "
        "instead"};
    EXPECT_EQ(expected, Reports());
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("mem_FindBestFitFreeBlock", shown[0].title);
    EXPECT_EQ(kReportOneShot, shown[0].options);
    Free(first);
    Free(second);
    // Heap blocks do not enter the free list when freed; it still holds just the untouched pool.
    EXPECT_EQ(1u, FreeList().size());
}

// The bound of 128 is compared with the block size, not the request: 100 bytes would be below it,
// but their block of 160 is not.
TEST_F(MemTest, LargestPoolRequestAndHeapFlagBypassThePool) {
    mem_Init(4096, 128, 0, nullptr);
    void* big = Alloc(100);   // 160 bytes, above the bound
    void* small = Alloc(50);  // 96 bytes
    void* forced = Alloc(10, kAllocFromHeap);
    EXPECT_NE(0u, mem_FindMCB(big)->flags & kMcbMalloc);
    EXPECT_EQ(0u, mem_FindMCB(small)->flags & kMcbMalloc);
    EXPECT_NE(0u, mem_FindMCB(forced)->flags & kMcbMalloc);
    // Going around the pool by rule is no failure, so unlike an exhausted pool it gives no
    // warning.
    EXPECT_TRUE(Reports().empty());
    for (void* pointer : {big, small, forced})
        Free(pointer);
}

TEST_F(MemTest, FreeingAdjacentPoolBlocksMergesThem) {
    mem_Init(4096, 0, 0, nullptr);
    const auto whole = FreeList();
    void* a = Alloc(100);
    void* b = Alloc(100);
    void* c = Alloc(100);
    Free(a);
    Free(b);
    // The three blocks take 3 * 160 = 480 bytes. The freed a and b join to 320 at the address of
    // a, and c still separates them from the rest, which is larger and so comes first.
    const std::vector<std::pair<uintptr_t, uint32_t>> merged = {
        {Address(c) + 160, whole.at(0).second - 480}, {Address(a), 320}};
    EXPECT_EQ(merged, FreeList());
    // The block c touches free memory on both sides, so this one call must join three pieces into
    // one.
    Free(c);
    EXPECT_EQ(whole, FreeList());
}

TEST_F(MemTest, ZeroingAndDeadBeefFill) {
    mem_Init(4096, 0, kMemFillDeadBeef, nullptr);
    auto* filled = static_cast<uint32_t*>(Alloc(64));
    EXPECT_EQ(0xDEADBEEFu, filled[3]);
    auto* zeroed = static_cast<uint8_t*>(Alloc(64, kAllocZero));
    // A request for zeroed memory takes precedence over the fill pattern.
    EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(zeroed, zeroed + 64));
    Free(zeroed);
    // The freed block is filled again; its first words now hold the free-list node.
    EXPECT_EQ(0xDEADBEEFu, reinterpret_cast<uint32_t*>(zeroed)[10]);
    Free(filled);

    mem_Init(4096, 0, kMemZeroAll | kMemFillDeadBeef, nullptr);
    auto* always = static_cast<uint8_t*>(Alloc(64));
    // With kMemZeroAll the zeroing needs no flag on the call, and it again wins over the fill.
    EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(always, always + 64));
    Free(always);
}

// A double free is named as such when the dead-memory fill is on. Without the fill, the same
// mistake is reported only as a block that has no record.
TEST_F(MemTest, FreeOfUnknownPointersIsReported) {
    struct Case {
        uint32_t flags;
        // A format string whose %s takes the address of the block as text.
        const char* message;
    };
    const Case cases[] = {
        {kMemFillDeadBeef, "Memory block %s has already been freed"},
        {0, "Could not find MCB for memblock %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        mem_Init(4096, 0, c.flags, nullptr);
        shown.clear();
        void* pointer = Alloc(100);
        // Stays allocated during the double free, to show that the failed call leaves the record
        // of another block alone.
        void* other = Alloc(100);
        Free(pointer);
        Free(pointer);
        ASSERT_EQ(1u, shown.size());
        char expected[128];
        std::snprintf(expected, sizeof expected, c.message, Hex(pointer).c_str());
        EXPECT_EQ(expected, shown[0].message);
        EXPECT_EQ("Memory Manager", shown[0].title);
        EXPECT_EQ(1u, shown[0].options);
        EXPECT_EQ("text.cpp", std::string(mem_FindMCB(other)->file));
        Free(other);
    }
    // This report comes from the second case, which runs without the fill. Only its beginning is
    // compared, since the address differs from run to run.
    const std::string last = Reports().back();
    EXPECT_EQ(0u, last.find("mem.cpp,967: Warning - Could not find MCB for memblock ")) << last;

    shown.clear();
    // A local variable has a valid address that the manager did not hand out. It and null must
    // both be reported, not acted on.
    int onStack = 0;
    Free(&onStack);
    Free(nullptr);
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("Could not find MCB for memblock " + Hex(&onStack), shown[0].message);
    EXPECT_EQ("Could not find MCB for memblock 00000000", shown[1].message);
}

TEST_F(MemTest, TwentyThousandLiveBlocksAreTheLimit) {
    mem_Init(0, 0, 0, nullptr);
    std::vector<void*> blocks;
    for (int i = 0; i < kMemMaxBlocks; ++i) {
        blocks.push_back(Alloc(1));
        ASSERT_NE(nullptr, blocks.back()) << i;
    }
    // One request beyond the table's capacity fails with two reports: one for the missing record
    // slot, then one from the allocation that needed it.
    EXPECT_EQ(nullptr, Alloc(1));
    const std::vector<std::string> expected = {
        "mem.cpp,308: Error - Out of memory pointers",
        "mem.cpp,879: Error - Failed to find an open memory control block"};
    EXPECT_EQ(expected, Reports());
    EXPECT_EQ(1u, shown.at(0).options);

    // Giving up one slot in the middle of the full table is enough for the next allocation to
    // succeed.
    Free(blocks[123]);
    blocks[123] = Alloc(1);
    EXPECT_NE(nullptr, blocks[123]);
    for (void* block : blocks)
        Free(block);
    EXPECT_EQ(0, mem_HighestUsedIndex());
}

TEST_F(MemTest, ImpossibleRequestFailsAndKeepsTheMcbFree) {
    mem_Init(0, 0, 0, nullptr);
    // Cut to 32 bits, this size would be 0 and look like a valid small request, so it has to be
    // rejected at its full width. The expression needs a 64-bit size_t.
    EXPECT_EQ(nullptr, Alloc(size_t{1} << 40));
    // Adding the guard in 32 bits would wrap: 0xFFFFFFFF + 8 is 7, which would round to a block of
    // just 64 bytes.
    EXPECT_EQ(nullptr, Alloc(0xFFFFFFFFu));
    const std::vector<std::string> expected(2, "mem.cpp,870: Error - Memory alloc failed");
    EXPECT_EQ(expected, Reports());
    void* pointer = Alloc(1);
    // Number 1 and slot 0 show that the two failed requests used up neither an allocation number
    // nor a record.
    EXPECT_EQ(1, mem_FindMCB(pointer)->mallocnum);
    EXPECT_EQ(0, mem_HighestUsedIndex());
    Free(pointer);
}

// Failing to get the pool is only a warning: mem_Init still answers 1, and requests are then
// served from the heap.
TEST_F(MemTest, PoolThatCannotBeAllocatedLeavesTheHeap) {
    EXPECT_EQ(1, mem_Init(0xFFFFFFFFu, 0, 0, nullptr));
    const std::vector<std::string> expected = {
        "mem.cpp,72: Warning - Unable to allocate memory for global memory pool"};
    EXPECT_EQ(expected, Reports());
    EXPECT_EQ("mem_Init", shown.at(0).title);
    void* pointer = Alloc(10);
    EXPECT_NE(0u, mem_FindMCB(pointer)->flags & kMcbMalloc);
    Free(pointer);
}

TEST_F(MemTest, RemovingNullFromTheFreeListIsReported) {
    mem_Init(4096, 0, 0, nullptr);
    mem_RemoveBlockFromList(nullptr);
    const std::vector<std::string> expected = {
        "mem.cpp,607: Warning - Asking to remove NULL from the free list.  How did this happen?"};
    EXPECT_EQ(expected, Reports());
    EXPECT_EQ("mem_RemoveBlockFromList", shown.at(0).title);
    // The call must return without touching the list, which keeps its one block.
    EXPECT_EQ(1u, FreeList().size());
}

TEST_F(MemTest, AddressTextsFromTheTextTableAreNotUsedAsFormats) {
    CurrentDirectory inside(dir_.path());
    std::string table;
    // The position of a line in the file is its id, so 257 filler lines are needed to put the two
    // messages at 257 and 258.
    for (int id = 0; id < 257; ++id)
        table += std::to_string(id) + "\tunused\r\n";
    // With two conversions this text does not fit the single address it is meant to carry, so the
    // built-in message is expected instead.
    table += "257\tFreed %s twice %n\r\n";
    // One conversion besides the escaped percent is accepted. The address text replaces it
    // whatever its letter is, and %% becomes a single percent sign.
    table += "258\tNo MCB (%%) for %x\r\n";
    testing_support::WriteFile(dir_ / "globaltext.txt", table);
    mem_Init(8192, 0, kMemFillDeadBeef, nullptr);
    FileInit(nullptr);
    ASSERT_EQ(259, text_Init(0));

    void* pointer = Alloc(10);
    Free(pointer);
    Free(pointer);
    int onStack = 0;
    Free(&onStack);
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("Memory block " + Hex(pointer) + " has already been freed", shown[0].message);
    EXPECT_EQ("No MCB (%) for " + Hex(&onStack), shown[1].message);

    // Leave no table behind for later tests of this process.
    std::remove("globaltext.txt");
    // Loading with the file gone empties the table. The removal above uses a relative name, so
    // both steps must come before the working directory changes back at the end of the test.
    text_Init(0);
    FileReset();
}

TEST_F(MemTest, MemoryLogHasAHeaderAndOneLinePerCall) {
    const std::string log = dir_ / "memlog.txt";
    testing_support::WriteFile(log, "from an earlier run\n");
    mem_Init(4096, 0, kMemLogEveryCall | kMemCount, log.c_str());
    void* pooled = mem_Alloc(kSource, 42, 100, 0, "pooled");
    void* heap = mem_Alloc(kSource, 43, 10, kAllocFromHeap, "heap");
    // Copied while the blocks are in use, because the records are given up by the frees and the
    // addresses are needed for the expected lines.
    const MCB pooledMcb = *mem_FindMCB(pooled);
    const MCB heapMcb = *mem_FindMCB(heap);
    mem_Free("other\\profile.cpp", 51, heap);
    mem_Free(kSource, 50, pooled);

    // Read while the manager is still running, so the lines must have reached the file by the time
    // the calls return. The earlier content has to be gone.
    const std::string text = testing_support::ReadFile(log);
    const std::string header = "Memory Log initalized on ";
    ASSERT_EQ(header, text.substr(0, header.size()));
    // Behind the header text come 24 characters of time and two line feeds, 26 in all. The check
    // also keeps the substr calls below within the text.
    ASSERT_GT(text.size(), header.size() + 26);
    EXPECT_EQ("\n\n", text.substr(header.size() + 24, 2));
    const std::string p = Hex(pooledMcb.alignedAddress) + "(" + Hex(pooledMcb.address) + ")";
    const std::string h = Hex(heapMcb.alignedAddress) + "(" + Hex(heapMcb.address) + ")";
    // Allocations and frees are counted separately, so the numbers run 1, 2 and again 1, 2. Sizes
    // are given as requested(block), addresses as aligned(start of block).
    EXPECT_EQ("text.cpp,42: 1:Pool Malloc 100(160) bytes at " + p + ", tag=pooled\n" +
                  "text.cpp,43: 2:Malloc 10(64) bytes at " + h + ", tag=heap\n" +
                  "profile.cpp,51: 1:Free 10(64) bytes at " + h + ", tag=heap\n" +
                  "text.cpp,50: 2:Pool Free 100(160) bytes at " + p + ", tag=pooled\n",
              text.substr(header.size() + 26));
}

TEST_F(MemTest, MemoryLogCountsAreZeroWithoutCounting) {
    const std::string log = dir_ / "memlog.txt";
    mem_Init(0, 0, kMemLogEveryCall, log.c_str());
    Free(Alloc(1));
    const std::vector<std::string> lines = Lines(testing_support::ReadFile(log));
    // The header, its blank line and two records.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(0u, lines[2].find("text.cpp,42: 0:Malloc 1(64) bytes at "));
    EXPECT_EQ(0u, lines[3].find("text.cpp,50: 0:Free 1(64) bytes at "));
}

TEST_F(MemTest, OverrunIsDumpedReportedAndMarkedInTheLog) {
    CurrentDirectory inside(dir_.path());
    // Occupies the first dump name, so that the dump has to move on to 001 instead of overwriting
    // it.
    testing_support::WriteFile(dir_ / "corruptmem000.txt", "taken");
    mem_Init(0, 0, kMemCheckEveryAlloc | kMemLogEveryCall, "memlog.txt");
    auto* victim = static_cast<char*>(mem_Alloc(kSource, 42, 10, 0, "victim"));
    void* healthy = Alloc(20);
    // Index 10 is the first byte past the request and thus the first letter of the guard; the
    // block itself is large enough for the write.
    victim[10] = 'X';

    // The check runs as part of this allocation. It finds the damage to victim, yet the request is
    // still served.
    void* after = Alloc(30);
    ASSERT_NE(nullptr, after);
    EXPECT_NE(0u, mem_GetFlags() & kMemCorruptionFound);
    EXPECT_NE(0u, mem_FindMCB(victim)->flags & kMcbCorrupted);
    EXPECT_EQ(0u, mem_FindMCB(healthy)->flags & kMcbCorrupted);
    const std::vector<std::string> expected = {"mem.cpp,821: Error - Memory has been corrupted"};
    EXPECT_EQ(expected, Reports());
    EXPECT_EQ(1u, shown.at(0).options);

    // Damaged blocks go to the first free dump name, the table to its own.
    const std::string dump = testing_support::ReadFile(dir_ / "corruptmem001.txt");
    const MCB& mcb = *mem_FindMCB(victim);
    EXPECT_EQ(0u, dump.find("\nMCB->address = " + Hex(mcb.address) +
                            "\nMCB->alignedAddress = " + Hex(mcb.alignedAddress) +
                            "\nMCB->size = 64\nMCB->requestedsize = 10\nMCB->flags = 00000006"
                            "\nMCB->mallocnum = 1\nMCB->linenum = 42\nMCB->file = text.cpp"
                            "\nMCB->tag = victim\n\n" +
                            Hex(mcb.address) + ": "))
        << dump;
    EXPECT_EQ("\n\n", dump.substr(dump.size() - 2));
    EXPECT_NE(std::string::npos, dump.find("58 45 4D 42 "));  // "XEMB"
    // Only victim is dumped; healthy carries the default tag, which must not appear.
    EXPECT_EQ(std::string::npos, dump.find("tag = tag"));
    const std::vector<std::string> table =
        Lines(testing_support::ReadFile(dir_ / "memerror000.tab"));
    // The heading, victim and healthy. The block whose allocation triggered the check is not
    // listed yet.
    ASSERT_EQ(3u, table.size());
    EXPECT_EQ("1\t0x" + Hex(mcb.address) + "\t0x" + Hex(mcb.alignedAddress) +
                  "\t64\tvictim\ttext.cpp\t42\t1\t0\t1",
              table[1]);

    // Only the first log line written afterwards carries the mark; later checks are skipped.
    void* later = Alloc(40);
    EXPECT_EQ(1u, Reports().size());
    const std::vector<std::string> log = Lines(testing_support::ReadFile("memlog.txt"));
    // Two header lines and four allocations, so index 4 is the allocation that found the damage.
    ASSERT_EQ(6u, log.size());
    EXPECT_EQ(std::string::npos, log[3].find("CORRUPTED"));
    EXPECT_NE(std::string::npos, log[4].find(", tag=tag\t -- MEMORY CORRUPTED! --")) << log[4];
    EXPECT_EQ(std::string::npos, log[5].find("CORRUPTED"));
    EXPECT_FALSE(testing_support::Exists(dir_ / "corruptmem002.txt"));
    for (void* pointer : {static_cast<void*>(victim), healthy, after, later})
        Free(pointer);
}

TEST_F(MemTest, DumpTableListsBlocksInUse) {
    mem_Init(4096, 0, 0, nullptr);
    void* pooled = mem_Alloc(kSource, 42, 100, kAllocTemporary, "pooled");
    // Takes allocation number 2 and is freed before the dump, so the table goes from 1 to 3.
    void* gone = Alloc(1);
    void* heap = mem_Alloc("x\\profile.cpp", 7, 5000, 0, "heap");
    Free(gone);
    const std::string path = dir_ / "table.tab";
    mem_DumpTable(path.c_str());
    const MCB& p = *mem_FindMCB(pooled);
    const MCB& h = *mem_FindMCB(heap);
    EXPECT_EQ(
        "alloc num\taddress\taligned address\tsize\ttag\tfile\tline num\tmalloc flag\ttemp mem "
        "flag\tcorrupted flag\n"
        "1\t0x" +
            Hex(p.address) + "\t0x" + Hex(p.alignedAddress) +
            "\t160\tpooled\ttext.cpp\t42\t0\t1\t0\n"
            "3\t0x" +
            Hex(h.address) + "\t0x" + Hex(h.alignedAddress) +
            "\t5056\theap\tprofile.cpp\t7\t1\t0\t0\n",
        testing_support::ReadFile(path));
    Free(pooled);
    Free(heap);
}

TEST_F(MemTest, HexDumpRowsAndOptions) {
    uint8_t bytes[20];
    // Covers a printable character, 127, which the character column prints unchanged, and control
    // values, which it shows as dots.
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<uint8_t>(i == 1 ? 'A' : i == 2 ? 127 : i);
    const std::string row1 = "00 41 7F 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
    const std::string row2 = "10 11 12 13 ";
    // The second row lacks 12 of its 16 bytes at three characters a byte, so 36 blanks keep its
    // character column in line.
    const std::string padding(36, ' ');
    struct Case {
        uint32_t options;
        uint32_t length;
        std::string expected;
    };
    const Case cases[] = {
        {0, 20, row1 + "\n" + row2},
        {0, 16, row1 + "\n"},
        {0, 0, ""},
        {kHexDumpAddress, 20, "00000000: " + row1 + "\n00000010: " + row2},
        {kHexDumpCharacters, 20, row1 + "\t.A\x7F.............\n" + row2 + padding + "\t....\n"},
        {kHexDumpAddress | kHexDumpRealAddress, 16, Hex(bytes) + ": " + row1 + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string path = dir_ / "hex.txt";
        platform::File file;
        ASSERT_TRUE(file.Open(path.c_str(), "w+"));
        mem_HexDump(&file, bytes, c.length, c.options);
        // Closed before reading back, so that buffered output is in the file.
        file.Close();
        EXPECT_EQ(c.expected, testing_support::ReadFile(path));
    }
}

}  // namespace
