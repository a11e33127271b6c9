// Rebuilding a file from its old version and delta data: the command table, malformed data
// ending as a failed combine with the old file restored, progress, cancel, and failures of the
// file system through the fault seam.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patcher/files/delta_commands.h"
#include "patcher/files/file_node.h"
#include "patcher/install/install.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/fault.h"
#include "tests/patcher/files/file_fixture.h"

using namespace testing_support;

namespace {

// Puts the highest byte first, so Word(5) gives the bytes 00 00 00 05. The casts drop the higher
// bits of each shifted value.
std::string Word(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}
// Eight bytes: a fixed word, then the size field. The field need not match what the commands
// produce; some tests claim megabytes for a few hundred bytes.
std::string Header(int32_t sizeField = 0) {
    return Word(0xC0FFEE) + Word(static_cast<uint32_t>(sizeField));
}
// A negative count marks a literal: "abc" becomes FF FF FF FD followed by the three bytes. Do not
// pass an empty string: its count would be 0, which is the start of a copy and needs an offset
// after it.
std::string Literal(const std::string& bytes) {
    return Word(static_cast<uint32_t>(-static_cast<int32_t>(bytes.size()))) + bytes;
}
// A count of zero or more marks a copy from the reference; the offset counts from the start of the
// reference.
std::string Copy(uint32_t count, uint32_t offset) {
    return Word(count) + Word(offset);
}

class DeltaTest : public FileTest {
  protected:
    void SetUp() override {
        FileTest::SetUp();
        node_ = Build("<File Name='a.bin'/>");
    }
    // Writes the old version afresh on each call, so table cases do not depend on the result of
    // the one before. The delta goes in with its size because it contains zero bytes.
    bool Combine(const std::string& reference, const std::string& delta) {
        WriteGameFile("a.bin", reference);
        return node_->CombineDelta(GamePath("a.bin").c_str(),
                                   reinterpret_cast<const uint8_t*>(delta.data()), delta.size());
    }
    std::string Result() const { return ReadFile(GamePath("a.bin")); }
    // During a combine the old version is held under this name; a finished combine, good or
    // failed, must not leave it behind.
    bool ReferenceLeft() const { return Exists(GamePath("a.bin") + ".hld"); }
    // Comparing the whole listing also catches leftovers under names a test did not think of.
    std::set<std::string> GameFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Game())) {
            names.insert(entry.path().filename());
        }
        return names;
    }

    FileNode* node_ = nullptr;
};

TEST_F(DeltaTest, CommandsRebuildTheFile) {
    const std::string reference = "0123456789";
    // In the third case the copies take "789", "012" and "789" from the reference, then comes the
    // dash, then all ten bytes. Copy(0, 10) is valid although its offset equals the reference
    // length, because it reads nothing.
    const struct {
        const char* what;
        std::string delta;
        std::string expected;
    } cases[] = {
        {"literals only", Header() + Literal("new ") + Literal("file"), "new file"},
        {"a copy of zero bytes writes nothing", Header() + Copy(0, 0) + Literal("x") + Copy(0, 10),
         "x"},
        {"ranges copied again and in any order",
         Header() + Copy(3, 7) + Copy(3, 0) + Copy(3, 7) + Literal("-") + Copy(10, 0),
         "789012789-0123456789"},
        {"the header alone gives an empty file", Header(), ""},
        {"a literal whose bytes look like commands", Header() + Literal(Copy(5, 0)), Copy(5, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Combine(reference, c.delta));
        EXPECT_EQ(c.expected, Result());
        EXPECT_FALSE(ReferenceLeft());
    }
}

TEST_F(DeltaTest, MalformedDataIsAFailedCombineThatRestoresTheOldFile) {
    const std::string reference = "0123456789";
    // Most cases miss a limit narrowly: 7 header bytes of 8, a literal of 5 with 4 bytes left, a
    // copy ending at 7 + 4 = 11 in a reference of 10. The most negative count has no positive
    // counterpart in 32 bits, and 0x7fffffff + 0xffffffff needs 33 bits, so neither may be worked
    // out in 32-bit arithmetic.
    const struct {
        const char* what;
        std::string delta;
    } cases[] = {
        {"shorter than its header", Header().substr(0, 7)},
        {"empty", ""},
        {"a count cut off at the end", Header() + Literal("ab") + "\xff\xff"},
        {"a copy without its offset", Header() + Word(4)},
        {"a literal longer than what remains", Header() + Word(static_cast<uint32_t>(-5)) + "abcd"},
        {"the most negative count", Header() + Word(0x80000000u) + "abcd"},
        {"a copy past the end of the reference", Header() + Copy(4, 7)},
        {"a copy starting past the end", Header() + Copy(0, 11)},
        {"an offset that wraps in 32 bits", Header() + Copy(0x7fffffff, 0xffffffffu)},
        {"good commands before a bad one", Header() + Literal("fine") + Copy(1, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Combine(reference, c.delta));
        EXPECT_EQ(reference, Result());
        EXPECT_FALSE(ReferenceLeft());
    }
}

TEST_F(DeltaTest, ReaderHandsOutOnlyCommandsInsideDataAndReference) {
    // Against a reference of 10 bytes the first copy ends exactly at 8 + 2 = 10, while the second
    // would end at 11.
    const std::string delta = Header(7) + Literal("abc") + Copy(2, 8) + Copy(3, 8);
    const auto* data = reinterpret_cast<const uint8_t*>(delta.data());
    DeltaCommandReader reader(data, delta.size(), 10);
    EXPECT_EQ(7, reader.SizeField());
    DeltaCommand command;
    ASSERT_EQ(DeltaStep::Command, reader.Next(&command));
    EXPECT_TRUE(command.literal);
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(command.bytes), command.length));
    ASSERT_EQ(DeltaStep::Command, reader.Next(&command));
    EXPECT_EQ(8u, command.offset);
    EXPECT_EQ(2u, command.length);
    // A malformed command must not move the reader: asking again gives the same answer and the
    // consumed count stays put.
    const size_t before = reader.Consumed();
    EXPECT_EQ(DeltaStep::Malformed, reader.Next(&command));
    EXPECT_EQ(DeltaStep::Malformed, reader.Next(&command));
    EXPECT_EQ(before, reader.Consumed());
    EXPECT_FALSE(IsWellFormedDelta(data, delta.size(), 10));
    // One more byte of reference makes the last copy fit, so the same data becomes well formed.
    EXPECT_TRUE(IsWellFormedDelta(data, delta.size(), 11));
}

TEST_F(DeltaTest, ProgressOnlyForResultsAboveTwoMebibytes) {
    // One byte above two mebibytes by the size field, though the literals give only 400 bytes: the
    // field decides whether progress is sent, not the bytes written.
    std::string delta = Header(0x200001);
    for (int i = 0; i < 4; ++i) {
        delta += Literal(std::string(100, 'a' + i));
    }
    EXPECT_TRUE(Combine("old", delta));
    const std::vector<std::string> progress = patcher_.EventsStartingWith("progress 6");
    // Must stop the test here, since front and back of an empty vector are undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ("progress 6 0", progress.front());
    EXPECT_EQ("progress 6 100", progress.back());
    EXPECT_EQ(std::vector<std::string>{"file a.bin 2"}, patcher_.EventsStartingWith("file"));
    // Every byte consumed is accounted in the delta row.
    EXPECT_EQ(delta.size(), patcher_.GetTransferEstimator()->GetCell(
                                TransferEstimator::kRowDelta, TransferEstimator::kColumnDone));

    // Without this the events of the first combine would be found again below. The next size field
    // is exactly two mebibytes, which is still not above the limit.
    patcher_.ClearEvents();
    EXPECT_TRUE(Combine("old", Header(0x200000) + Literal("small")));
    EXPECT_TRUE(patcher_.EventsStartingWith("progress 6").empty());
    EXPECT_TRUE(patcher_.EventsStartingWith("file").empty());
}

TEST_F(DeltaTest, CancelDuringACombineLeavesTheOldFileUnderItsOwnName) {
    // The size field has to be above two mebibytes, or no progress would be sent and the callback
    // below would never cancel.
    std::string delta = Header(0x300000);
    for (int i = 0; i < 10; ++i) {
        delta += Literal(std::string(64, 'n')) + Copy(3, 0);
    }
    patcher_.onProgress = [this](int percent, int channel) {
        // Passing over the opening report of 0 lets the combine get under way before it is
        // cancelled.
        if (channel == 6 && percent > 0) {
            patcher_.SetCancelled(true);
        }
    };
    EXPECT_FALSE(Combine("old version", delta));
    EXPECT_EQ("old version", Result());
    EXPECT_FALSE(ReferenceLeft());
    EXPECT_TRUE(patcher_.EventsStartingWith("progress 6 100").empty());
}

TEST_F(DeltaTest, FileSystemFailuresKeepTheOldFile) {
    using platform::fault::Operation;
    // The result is far longer than the 100 bytes the full disk admits, so that case breaks off in
    // the middle of writing.
    const std::string delta = Header() + Literal(std::string(10000, 'n'));
    const struct {
        const char* what;
        std::function<void()> arm;
    } cases[] = {
        {"a full disk while the new version is written",
         [] { platform::fault::ArmDiskFull("", 100); }},
        {"the new version cannot be renamed into place",
         [this] { platform::fault::Arm(Operation::Rename, GamePath("a.bin"), 1); }},
        {"no file for the new version can be opened",
         [] { platform::fault::Arm(Operation::OpenWrite, "", -1); }},
        {"the reference can be neither linked nor copied",
         [this] { platform::fault::Arm(Operation::Copy, GamePath("a.bin"), -1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old version is written before the fault is armed, and Combine is not used, because
        // its own write of a.bin could run into the fault.
        WriteGameFile("a.bin", "old version");
        c.arm();
        EXPECT_FALSE(node_->CombineDelta(GamePath("a.bin").c_str(),
                                         reinterpret_cast<const uint8_t*>(delta.data()),
                                         delta.size()));
        // Disarmed before the checks, so that the fault reaches neither them nor the next case's
        // setup.
        platform::fault::Reset();
        // Compared as a bool so that a failure prints the size instead of up to 10000 bytes.
        EXPECT_TRUE(Result() == "old version") << Result().size() << " bytes";
        EXPECT_FALSE(ReferenceLeft());
        EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "a.bin"}));
    }

    // The player's own files under the work names are never touched: free names are taken.
    WriteGameFile("a.bin.hld", "player's reference");
    WriteGameFile("a.bin.new", "player's new");
    EXPECT_TRUE(Combine("old version", Header() + Copy(3, 4)));
    EXPECT_EQ("ver", Result());
    EXPECT_EQ("player's reference", ReadFile(GamePath("a.bin.hld")));
    EXPECT_EQ("player's new", ReadFile(GamePath("a.bin.new")));
    EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "a.bin", "a.bin.hld", "a.bin.new"}));
    // ReferenceLeft looks for this very name, so the check at the end would fail if the file
    // stayed.
    std::filesystem::remove(GamePath("a.bin.hld"));
    std::filesystem::remove(GamePath("a.bin.new"));

    // Where the old version cannot be linked, the reference is a copy of it.
    platform::fault::Arm(Operation::Copy, GamePath("a.bin"), 1);
    // Linking and copying count as the same operation for the fault: a count of 1 fails the link
    // and lets the copy after it through, where -1 above failed both.
    EXPECT_TRUE(Combine("old version", Header() + Copy(3, 0)));
    EXPECT_EQ("old", Result());
    EXPECT_FALSE(ReferenceLeft());
}

// A process killed at any moment of a combine leaves the old file or the complete new one: the
// combine runs in a child that is killed in the middle of writing the new version.
TEST_F(DeltaTest, KillDuringACombineLeavesTheOldFile) {
    const std::string reference(1000, 'o');
    std::string delta = Header(0x300000);
    for (int i = 0; i < 20; ++i) {
        delta += Literal(std::string(5000, 'n')) + Copy(1000, 0);
    }
    WriteGameFile("a.bin", reference);
    // The child reports through this pipe that it is in the middle of the combine, so the parent
    // need not guess with a delay.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so it exists only in the child's memory and the parent's later
        // combine runs without it.
        patcher_.onProgress = [&](int percent, int channel) {
            if (channel == 6 && percent > 30) {
                (void)!write(ready[1], "k", 1);
                // Holds the child inside the combine until it is killed; pause returns after a
                // handled signal, hence the loop.
                for (;;) {
                    pause();
                }
            }
        };
        node_->CombineDelta(GamePath("a.bin").c_str(),
                            reinterpret_cast<const uint8_t*>(delta.data()), delta.size());
        // Reached only if the combine ends without being stopped. It leaves without running the
        // test framework and fixture cleanup a second time in the child, and the parent then sees
        // a normal exit and fails.
        _exit(0);
    }
    // With the parent's write end open, the read below would wait forever if the child ended
    // without writing; closed, it returns 0.
    close(ready[1]);
    char signal = 0;
    EXPECT_EQ(1, read(ready[0], &signal, 1));
    close(ready[0]);
    // This signal cannot be caught, so no cleanup code runs in the child.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Result() == reference) << Result().size() << " bytes";

    // The next run clears what the killed one left, from the work journal.
    DriverOf(patcher_)->Journal().Recover();
    EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "a.bin"}));
    EXPECT_TRUE(Combine(reference, Header() + Literal("new")));
    EXPECT_EQ("new", Result());
    EXPECT_FALSE(ReferenceLeft());
    EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "a.bin"}));
}

// The scan recovers while a copy of this run may still be writing its work file on another
// thread: recovery removes only what an earlier process left.
TEST_F(DeltaTest, RecoveryLeavesThisProcesssOwnWorkFilesAlone) {
    WorkFile work(DriverOf(patcher_)->Journal());
    ASSERT_TRUE(work.Create(GamePath("b.bin")));
    ASSERT_TRUE(work.Write("half", 4));
    DriverOf(patcher_)->Journal().Recover();
    // Closing succeeds because recovery left the open file in place. It does not rename: the data
    // stays in b.bin.new and no b.bin appears.
    ASSERT_TRUE(work.Close());
    EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "b.bin.new"}));
    work.Discard();
}

}  // namespace
