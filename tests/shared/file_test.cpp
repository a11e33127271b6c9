/*
 * Checks the file layer, which hands out small integer ids for files on disk and, for read modes,
 * falls back to items in an archive. FileTest sets up error reporting, memory and the file table
 * in a scratch directory, and its tests compare return values with the records that failures leave
 * in the error log. ArchiveFileTest adds an open archive on top. The file table, error state and
 * archive are global, so setup and teardown reset them in a fixed order. Expected records include
 * the reported source line, so those numbers are part of what is tested.
 */
#include "shared/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "shared/TolvaGD.h"
#include "shared/error.h"
#include "shared/mem.h"
#include "shared/mem_local.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/oak_writer.h"

namespace {

using testing_support::CurrentDirectory;

using platform::fault::Operation;

struct Shown {
    std::string message;
    std::string title;
    int type;
};
std::vector<Shown> shown;

// Answers 0 so that displaying a message does not stop reporting, and one test can collect several
// errors.
int RecordDisplay(const char* message, const char* title, int type, uint32_t) {
    shown.push_back({message, title, type});
    return 0;
}

class FileTest : public ::testing::Test {
  protected:
    // Error reporting is set up first so that reports from the later steps land in the scratch
    // log. FileReset must precede FileInit, because a second FileInit without it is refused.
    void SetUp() override {
        error_Reset();
        // No stop or fatal flags are set, so reports after an error still reach the log.
        error_SetFlags(kErrorLogEverything | kErrorShowError | kErrorShowWarning);
        error_SetLogFileName(errorLog_.c_str());
        error_SetDisplayCallback(RecordDisplay);
        shown.clear();
        platform::fault::Reset();
        mem_Init(0, 0, 0, nullptr);
        FileReset();
        ASSERT_EQ(1, FileInit(nullptr));
    }
    // The error state is reset last, which keeps the log and callback in place while the other
    // parts shut down.
    void TearDown() override {
        TolvaGD_Shutdown();
        FileReset();
        platform::fault::Reset();
        error_Reset();
    }

    // The records of the error log, without its header.
    std::vector<std::string> Reports() {
        std::vector<std::string> lines;
        std::istringstream in(testing_support::ReadFile(errorLog_));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The header takes two lines, its text and a blank one. With two lines or fewer there are
        // no records, and the result is empty.
        return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end())
                                : std::vector<std::string>{};
    }

    // Returns the full path, since most tests run outside the scratch directory.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ / name;
        testing_support::WriteFile(path, bytes);
        return path;
    }

    // Must be declared before errorLog_, whose initializer uses it.
    testing_support::TempDir dir_;
    std::string errorLog_ = dir_ / "error.log";
};

TEST_F(FileTest, InitTwiceIsReported) {
    // SetUp has already called FileInit, so this is the second call. It returns 0 and reports an
    // error.
    EXPECT_EQ(0, FileInit(nullptr));
    const std::vector<std::string> expected = {
        "file.cpp,104: Error - FileData already initialized"};
    EXPECT_EQ(expected, Reports());
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("File Error", shown[0].title);
}

TEST_F(FileTest, ReadSeekTellAndSizeOfADiskFile) {
    const std::string path = Write("Data.bin", "hello world");
    const int id = FileOpen(path.c_str(), kFileReadBinary);
    EXPECT_EQ(1, id);
    EXPECT_EQ(11, FileGetSize(id));
    EXPECT_EQ(0, FileTell(id));
    EXPECT_EQ(0, FileSeek(id, 6, 0));
    EXPECT_EQ(6, FileTell(id));
    char buffer[16] = {};
    // Asks for 16 bytes but only 5 remain from position 6. The zeroed buffer supplies the
    // terminator for the string comparison.
    EXPECT_EQ(5u, FileRead(id, buffer, sizeof buffer));
    EXPECT_STREQ("world", buffer);
    // Origin 2 counts from the end, so -5 in an 11-byte file gives position 6.
    EXPECT_EQ(0, FileSeek(id, -5, 2));
    EXPECT_EQ(11, FileGetSize(id));
    // FileGetSize must leave the position as it was; a position of 11 here would mean it stayed at
    // the end.
    EXPECT_EQ(6, FileTell(id));
    EXPECT_EQ(0, FileClose(id));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(FileTest, NamesAreFoundRegardlessOfLetterCase) {
    Write("Profile00.ppr", "abc");
    // Differs from the name on disk in its first letter, so on a case-sensitive file system an
    // exact lookup would fail.
    const std::string lower = dir_ / "profile00.ppr";
    EXPECT_TRUE(FileExists(lower.c_str()));
    const int id = FileOpen(lower.c_str(), kFileReadText);
    EXPECT_NE(0, id);
    EXPECT_EQ(3, FileGetSize(id));
    FileClose(id);
}

TEST_F(FileTest, TableHoldsThirtyOneFiles) {
    const std::string path = Write("a.txt", "a");
    // Ids run from 1 to 31 and the same file may be open many times. 0 is kept for failure, as the
    // 32nd open shows.
    for (int expected = 1; expected <= 31; ++expected) {
        ASSERT_EQ(expected, FileOpen(path.c_str(), kFileReadText));
    }
    EXPECT_EQ(0, FileOpen(path.c_str(), kFileReadText));
    const std::vector<std::string> expected = {"file.cpp,163: Error - File list Blown!"};
    EXPECT_EQ(expected, Reports());

    FileClose(5);
    // The table is full except for the slot just closed, so the new file has to get id 5.
    EXPECT_EQ(5, FileOpen(path.c_str(), kFileReadText));
    for (int id = 1; id <= 31; ++id)
        FileClose(id);
    // With all slots free again, numbering restarts at the lowest id.
    EXPECT_EQ(1, FileOpen(path.c_str(), kFileReadText));
    FileClose(1);
}

TEST_F(FileTest, UnknownModesAreRefused) {
    const std::string path = Write("a.txt", "a");
    EXPECT_EQ(0, FileOpen(path.c_str(), 0));
    EXPECT_EQ(0, FileOpen(path.c_str(), 7));
    const std::string record = "file.cpp,220: Error - Unkown Read/Write Flag: " + path;
    EXPECT_EQ(std::vector<std::string>(2, record), Reports());
    // Getting id 1 proves that the two refused opens did not use up a slot.
    EXPECT_EQ(1, FileOpen(path.c_str(), kFileReadBinary));
}

TEST_F(FileTest, InvalidIdsAnswerTheirFailureValues) {
    const std::string path = Write("a.txt", "abc");
    const int open = FileOpen(path.c_str(), kFileReadBinary);
    char buffer[4];
    // Id 1 is the open file. The others are the reserved 0, an unused slot, the first number past
    // the table and a negative one.
    for (int id : {0, 2, 32, -1}) {
        SCOPED_TRACE(id);
        // The failure values differ by function: 1 for tell and seek, -1 for size, 0 for read.
        // FileClose returns 0 on success as well, so the error record alone shows that it failed.
        EXPECT_EQ(1, FileTell(id));
        EXPECT_EQ(-1, FileGetSize(id));
        EXPECT_EQ(1, FileSeek(id, 0, 0));
        EXPECT_EQ(0u, FileRead(id, buffer, sizeof buffer));
        EXPECT_EQ(0, FileClose(id));
    }
    // Listed in the order of the calls in the loop above, not by source line. Four ids with five
    // records each give 20.
    const std::vector<std::string> perId = {
        "file.cpp,340: Error - Bad FileID", "file.cpp,375: Error - Bad FileID",
        "file.cpp,356: Error - Bad FileID", "file.cpp,446: Error - Bad FileID",
        "file.cpp,313: Error - Bad FileID"};
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        expected.insert(expected.end(), perId.begin(), perId.end());
    EXPECT_EQ(expected, Reports());
    // The open file is untouched by all of it.
    EXPECT_EQ(3u, FileRead(open, buffer, sizeof buffer));
}

TEST_F(FileTest, CallsBeforeInitAreReported) {
    FileReset();
    const std::string path = Write("a.txt", "abc");
    const int id = FileOpen(path.c_str(), kFileReadBinary);
    // The open is reported but still succeeds with an id, whereas FileGetSize reports and fails
    // with -1.
    EXPECT_EQ(1, id);
    EXPECT_EQ(-1, FileGetSize(id));
    const std::vector<std::string> expected = {
        "file.cpp,155: Error - file call without FileData.initialized",
        "file.cpp,375: Error - file call without FileData.initialized"};
    EXPECT_EQ(expected, Reports());
}

TEST_F(FileTest, FailedOpensAreReportedAndLeaveOtherFilesAlone) {
    const std::string kept = Write("kept.txt", "kept");
    const std::string locked = Write("locked.txt", "locked");
    const std::string missing = dir_ / "missing.txt";
    // A single name of 1100 characters exceeds what common file systems accept, so creating the
    // file fails without an armed fault.
    const std::string tooLong = dir_ / std::string(1100, 'n');
    const int keptId = FileOpen(kept.c_str(), kFileReadBinary);
    // Holds a reference to the path, so the strings must outlive the table. An empty fault means
    // that the open fails by itself.
    struct Case {
        const std::string& path;
        int mode;
        std::optional<Operation> fault;
    };
    const Case cases[] = {
        {locked, kFileReadBinary, Operation::OpenRead},
        {locked, kFileReadText, Operation::OpenRead},
        {locked, kFileWriteBinary, Operation::OpenWrite},
        {locked, kFileAppendText, Operation::OpenWrite},
        {missing, kFileReadBinary, std::nullopt},
        {tooLong, kFileWriteBinary, std::nullopt},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.fault)
            platform::fault::Arm(*c.fault, c.path);
        EXPECT_EQ(0, FileOpen(c.path.c_str(), c.mode));
        // Disarmed after each row so that the fault cannot hit a later row or the reopening of
        // locked.txt below.
        platform::fault::Reset();
        // The path is cut to 1023 characters in the message. For the shorter paths substr returns
        // the whole string.
        expected.push_back("file.cpp,235: Error - Fail on fopen(): " + c.path.substr(0, 1023));
    }
    EXPECT_EQ(expected, Reports());
    // Two of the rows tried to write or append; a failed open must not have truncated the file.
    EXPECT_EQ("locked", testing_support::ReadFile(locked));
    // Id 1 still belongs to kept.txt and the six failed opens took no slot, so 2 is next.
    EXPECT_EQ(2, FileOpen(locked.c_str(), kFileReadBinary));
    char buffer[8] = {};
    EXPECT_EQ(4u, FileRead(keptId, buffer, sizeof buffer));
    EXPECT_STREQ("kept", buffer);
}

TEST_F(FileTest, WriteModesCreateOrTruncateAndAppendModesKeep) {
    const std::pair<int, bool> cases[] = {
        {kFileWriteBinary, false},
        {kFileWriteText, false},
        {kFileAppendBinary, true},
        {kFileAppendText, true},
    };
    for (const auto& [mode, keeps] : cases) {
        SCOPED_TRACE(mode);
        // Rewritten for each mode, because a write mode leaves the file empty. Nothing is written
        // through the id, so any change comes from the open itself.
        const std::string path = Write("out.txt", "before");
        const int id = FileOpen(path.c_str(), mode);
        ASSERT_NE(0, id);
        FileClose(id);
        EXPECT_EQ(keeps ? "before" : "", testing_support::ReadFile(path));
    }
    const std::string created = dir_ / "New.txt";
    FileClose(FileOpen(created.c_str(), kFileWriteBinary));
    EXPECT_TRUE(testing_support::Exists(created));
}

TEST_F(FileTest, ExistsOnDisk) {
    const std::string path = Write("here.txt", "x");
    EXPECT_TRUE(FileExists(path.c_str()));
    EXPECT_FALSE(FileExists((dir_ / "gone.txt").c_str()));
    EXPECT_FALSE(FileExists(nullptr));
    // The file is there but cannot be opened for reading, and FileExists answers false: it needs a
    // successful open, not just a directory entry.
    platform::fault::Arm(Operation::OpenRead, path);
    EXPECT_FALSE(FileExists(path.c_str()));
}

TEST_F(FileTest, LoadFileAllocatesATerminatedBuffer) {
    const std::string path = Write("text.txt", "abc");
    // A null pointer asks LoadFile to allocate the buffer, which the caller then has to release
    // with mem_Free.
    void* buffer = nullptr;
    EXPECT_EQ(3u, LoadFile(path.c_str(), &buffer, kFileReadBinary));
    ASSERT_NE(nullptr, buffer);
    EXPECT_STREQ("abc", static_cast<char*>(buffer));
    const MCB* mcb = mem_FindMCB(buffer);
    ASSERT_NE(nullptr, mcb);
    // Three bytes of content plus one for the terminating zero; the returned size leaves out the
    // terminator.
    EXPECT_EQ(4u, mcb->requestedsize);
    EXPECT_STREQ("file.cpp", mcb->file);
    EXPECT_EQ(295, mcb->linenum);
    // The block is tagged with the path, cut to 15 characters.
    EXPECT_EQ(path.substr(0, 15), mcb->tag);
    mem_Free("test", 1, buffer);

    char own[8] = {};
    // A non-null pointer makes LoadFile read into the caller's memory and leave the pointer alone.
    // The caller must provide enough room.
    void* ownBuffer = own;
    EXPECT_EQ(3u, LoadFile(path.c_str(), &ownBuffer, kFileReadText));
    EXPECT_EQ(own, ownBuffer);
    EXPECT_STREQ("abc", own);
    // Every ID is closed again.
    EXPECT_EQ(1, FileOpen(path.c_str(), kFileReadBinary));
}

TEST_F(FileTest, LoadFileOfAnEmptyFileAllocatesOneZeroByte) {
    const std::string path = Write("empty.txt", "");
    void* buffer = nullptr;
    // 0 is also the failure result. The buffer tells them apart: allocated for an empty file,
    // still null after a failure.
    EXPECT_EQ(0u, LoadFile(path.c_str(), &buffer, kFileReadBinary));
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(1u, mem_FindMCB(buffer)->requestedsize);
    EXPECT_EQ(0, *static_cast<char*>(buffer));
    mem_Free("test", 1, buffer);
}

TEST_F(FileTest, LoadFileFailures) {
    const std::string missing = dir_ / "missing.txt";
    void* buffer = nullptr;
    EXPECT_EQ(0u, LoadFile(missing.c_str(), &buffer, kFileReadBinary));
    EXPECT_EQ(nullptr, buffer);
    // The open is not attempted for a file that does not exist, so there is one warning and no
    // fopen() error.
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("File Not Found!", shown[0].message);
    EXPECT_EQ(missing, shown[0].title);
    EXPECT_EQ(kMessageWarning, shown[0].type);

    // It exists, but cannot be opened the way the caller asks.
    const std::string locked = Write("locked.txt", "locked");
    platform::fault::Arm(Operation::OpenWrite, locked);
    EXPECT_EQ(0u, LoadFile(locked.c_str(), &buffer, kFileWriteBinary));
    EXPECT_EQ(nullptr, buffer);
    const std::vector<std::string> expected = {"file.cpp,282: Warning - File Not Found!",
                                               "file.cpp,235: Error - Fail on fopen(): " + locked,
                                               "file.cpp,289: Warning - File Not Found!"};
    EXPECT_EQ(expected, Reports());
    EXPECT_EQ("locked", testing_support::ReadFile(locked));
}

TEST_F(FileTest, LoadFileWithoutMemoryClosesTheFile) {
    const std::string path = Write("text.txt", "abc");
    std::vector<void*> blocks;
    // Uses up all memory control blocks, so the allocation inside LoadFile has to fail after the
    // file was opened.
    for (int i = 0; i < kMemMaxBlocks; ++i)
        blocks.push_back(mem_Alloc("test", 1, 0, 0, "fill"));
    void* buffer = nullptr;
    EXPECT_EQ(0u, LoadFile(path.c_str(), &buffer, kFileReadBinary));
    EXPECT_EQ(nullptr, buffer);
    const std::vector<std::string> expected = {
        "mem.cpp,308: Error - Out of memory pointers",
        "mem.cpp,879: Error - Failed to find an open memory control block",
        "file.cpp,299: Warning - Unable to allocate memory for file!"};
    EXPECT_EQ(expected, Reports());
    // Id 1 is free again, which shows that LoadFile closed the file on its way out.
    EXPECT_EQ(1, FileOpen(path.c_str(), kFileReadBinary));
    for (void* block : blocks)
        mem_Free("test", 2, block);
}

TEST_F(FileTest, LogRecordsOpenAndCloseAndIsTruncatedByTheFirstWrite) {
    // SetUp initialised the file layer without a log name, so it must be reset before FileInit
    // accepts one.
    FileReset();
    const std::string log = Write("files.log", "from an earlier run\n");
    ASSERT_EQ(1, FileInit(log.c_str()));
    const std::string path = Write("a.bin", "a");
    FileClose(FileOpen(path.c_str(), kFileReadBinary));
    EXPECT_EQ(0, FileOpen(path.c_str(), 9));
    FileClose(FileOpen(path.c_str(), kFileAppendText));

    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(log));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Two opens with their closes give four lines, and the refused mode 9 adds an opening line
    // without a closing one.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("Opening " + path + " for binary reading", lines[0]);
    // The open time varies between runs, so only the text before and after the number is compared.
    EXPECT_EQ(0u, lines[1].find("Closing " + path + " (Open for ")) << lines[1];
    EXPECT_EQ(" msec)", lines[1].substr(lines[1].size() - 6));
    EXPECT_EQ("Opening " + path + " for unknown mode", lines[2]);
    EXPECT_EQ("Opening " + path + " for ascii appending", lines[3]);
    EXPECT_EQ(0u, lines[4].find("Closing " + path + " (Open for "));

    FileSetLogging(0);
    FileClose(FileOpen(path.c_str(), kFileReadBinary));
    const std::string text = testing_support::ReadFile(log);
    // Still 5: with logging off, the additional open and close add no lines.
    EXPECT_EQ(5, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(FileTest, UnopenableLogOnlySuppressesLogLines) {
    FileReset();
    const std::string log = dir_ / "files.log";
    ASSERT_EQ(1, FileInit(log.c_str()));
    const std::string path = Write("a.bin", "a");
    // Covers the log lines of both the open and the close below. Neither may disturb the file
    // operation or produce an error record.
    platform::fault::Arm(Operation::OpenWrite, log, 2);
    const int id = FileOpen(path.c_str(), kFileReadBinary);
    EXPECT_NE(0, id);
    FileClose(id);
    EXPECT_FALSE(testing_support::Exists(log));
    EXPECT_TRUE(Reports().empty());
}

class ArchiveFileTest : public FileTest {
  protected:
    // TolvaGD_Init takes no path, so the archive is written under "oak" and the scratch directory
    // made current before the call.
    void SetUp() override {
        FileTest::SetUp();
        std::string error;
        mkdir((dir_ / "oak").c_str(), 0755);
        ASSERT_TRUE(oak::WriteArchive(
            dir_ / "oak", {{{"data\\Packed.txt", "packed bytes"}, {"empty", ""}}}, &error))
            << error;
        inside_ = std::make_unique<CurrentDirectory>(dir_.path());
        TolvaGD_Init();
        ASSERT_TRUE(TolvaGD_IsActive());
    }
    // Closes the archive and leaves the scratch directory before the base class resets the file
    // layer and the errors.
    void TearDown() override {
        TolvaGD_Shutdown();
        inside_.reset();
        FileTest::TearDown();
    }

    std::unique_ptr<CurrentDirectory> inside_;
};

TEST_F(ArchiveFileTest, ReadModesFallBackToTheArchive) {
    EXPECT_TRUE(FileExists("DATA\\packed.txt"));
    for (int mode : {kFileReadBinary, kFileReadText}) {
        const int id = FileOpen("data\\packed.txt", mode);
        // The loop closes the file each time, so both modes get id 1.
        ASSERT_EQ(1, id);
        EXPECT_EQ(12, FileGetSize(id));
        // Archive entries keep no position: FileTell answers the size, 12, right after opening.
        EXPECT_EQ(12, FileTell(id));
        // Returns the offset it was given instead of 0 and moves nothing, as the next read still
        // delivers all 12 bytes from the start.
        EXPECT_EQ(7, FileSeek(id, 7, 0));
        char buffer[32] = {};
        EXPECT_EQ(12u, FileRead(id, buffer, sizeof buffer));
        EXPECT_STREQ("packed bytes", buffer);
        // A short buffer gets what fits, and the count says so.
        char small[6] = {};
        EXPECT_EQ(6u, FileRead(id, small, sizeof small));
        EXPECT_EQ("packed", std::string(small, 6));
        FileClose(id);
    }
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ArchiveFileTest, WriteModesDoNotUseTheArchive) {
    // The scratch directory has no file or folder of this name, so the write goes to the disk,
    // fails there and does not fall back.
    EXPECT_EQ(0, FileOpen("data\\packed.txt", kFileWriteBinary));
    const std::vector<std::string> expected = {
        "file.cpp,235: Error - Fail on fopen(): data\\packed.txt"};
    EXPECT_EQ(expected, Reports());
}

TEST_F(ArchiveFileTest, LoadFileReadsArchivedItems) {
    void* buffer = nullptr;
    EXPECT_EQ(12u, LoadFile("data\\packed.txt", &buffer, kFileReadBinary));
    ASSERT_NE(nullptr, buffer);
    EXPECT_STREQ("packed bytes", static_cast<char*>(buffer));
    mem_Free("test", 1, buffer);

    buffer = nullptr;
    // An archived item of length 0 behaves like an empty disk file: result 0 and a buffer holding
    // one zero byte.
    EXPECT_EQ(0u, LoadFile("empty", &buffer, kFileReadBinary));
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(0, *static_cast<char*>(buffer));
    mem_Free("test", 1, buffer);
}

TEST_F(ArchiveFileTest, NothingIsFoundAfterTheArchiveCloses) {
    const int id = FileOpen("data\\packed.txt", kFileReadBinary);
    TolvaGD_Shutdown();
    EXPECT_FALSE(FileExists("data\\packed.txt"));
    EXPECT_EQ(0, FileOpen("data\\packed.txt", kFileReadBinary));
    // An entry opened before reads nothing rather than freed memory.
    char buffer[16];
    EXPECT_EQ(0u, FileRead(id, buffer, sizeof buffer));
    // The id is still valid, so the size is 0 and not the -1 of a bad id, and it can be closed
    // normally.
    EXPECT_EQ(0, FileGetSize(id));
    EXPECT_EQ(0, FileClose(id));
}

TEST_F(ArchiveFileTest, EntryOpenedBeforeTheArchiveWasOpenedAgainReadsNoFreedMemory) {
    const int id = FileOpen("data\\packed.txt", kFileReadBinary);
    ASSERT_NE(0, id);
    TolvaGD_Init();  // closes the archive that filled the entry and opens it again
    ASSERT_TRUE(TolvaGD_IsActive());
    // The old record may have been freed or its memory may hold the new directory; either way
    // the answers come from an archive that is open now (the sanitizer build sees any other
    // read).
    const long size = FileGetSize(id);
    // 12 is the length of "packed bytes" and 0 the answer for an entry without an open archive.
    // Which one comes back depends on memory reuse, so both are accepted here and below.
    EXPECT_TRUE(size == 0 || size == 12) << size;
    const long position = FileTell(id);
    EXPECT_TRUE(position == 0 || position == 12) << position;
    char buffer[16];
    const size_t read = FileRead(id, buffer, sizeof buffer);
    EXPECT_TRUE(read == 0 || read == 12) << read;
    EXPECT_EQ(0, FileClose(id));
}

TEST(ToPrintableTest, KeepsThirtyTwoToOneTwentySeven) {
    // Covers both sides of each limit: 31 and 128 turn into a dot, 32 and 127 are kept.
    const std::pair<uint8_t, char> cases[] = {
        {0, '.'}, {31, '.'}, {32, ' '}, {'A', 'A'}, {127, 127}, {128, '.'}, {255, '.'},
    };
    for (const auto& [byte, expected] : cases)
        EXPECT_EQ(expected, ToPrintable(byte)) << +byte;
}

}  // namespace
