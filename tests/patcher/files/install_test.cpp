// Downloading and installing one file against a real nginx: the whole file with its size check
// and time stamp, the delta path and every way it falls back to the whole file, cancel, a bad
// result, the restart request, and the running patcher executable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "patcher/files/file_node.h"
#include "patcher/files/file_ops_local.h"
#include "patcher/signing/sha256.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/staging.h"
#include "platform/fault.h"
#include "tests/patcher/files/file_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"

using namespace testing_support;

namespace {

// Each test serves gzip data from a local nginx, builds a File node for it, scans the game
// directory and downloads, then checks the installed bytes, the time stamp, the log, the events
// and which files the server was asked for. The scan has to come first, because it finds out
// whether the file is out of date and what the local copy is. Deltas are put together by hand from
// the small encoders below, and SetUp decodes one with a separate decoder before the patcher sees
// it. The fixture is made anew for each test, but cases looped inside one test share its log and
// directory.
const std::string kOld = "The old version of the file, with a middle part that stays.";
// One byte longer than kOld (60 against 59), so the two versions differ in size as well as in
// content.
const std::string kNew = "The new version of the file, with a middle part that stays!!";

// Most significant byte first, whatever the byte order of the machine: 60 becomes 00 00 00 3C.
std::string Word(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}
// A literal is marked by a negative count: "new" gives -3, stored as FF FF FF FD, and then its
// three bytes. The text must not be empty, since a count of 0 would be read as a copy.
std::string Literal(const std::string& bytes) {
    return Word(static_cast<uint32_t>(-static_cast<int32_t>(bytes.size()))) + bytes;
}
// Count first, then the offset in the old file. The count must stay below 2^31, or it would read
// as a literal.
std::string Copy(uint32_t count, uint32_t offset) {
    return Word(count) + Word(offset);
}
// kOld to kNew: "The ", "new", the common middle from kOld, "!!".
std::string OldToNew() {
    // Two header words, 0 and the result size 60, come before the steps. Copying 4 bytes from 0
    // gives "The ", the literal replaces "old", 51 bytes from offset 7 run up to the final full
    // stop, and "!!" takes its place: 4 + 3 + 51 + 2 = 60. The delta itself is 8 + 8 + 7 + 8 + 6 =
    // 37 bytes.
    return Word(0) + Word(static_cast<uint32_t>(kNew.size())) + Copy(4, 0) + Literal("new") +
           Copy(51, 7) + Literal("!!");
}
// The same delta with one literal byte wrong: it still rebuilds a file of the right size.
std::string WrongByte(const std::string& delta) {
    std::string wrong = delta;
    // Turns "new" into "nex". The delta must contain that literal: if it were not found, npos + 2
    // would wrap to 1 and change the header instead.
    wrong[wrong.find("new") + 2] = 'x';
    return wrong;
}

class InstallTest : public FileTest {
  protected:
    // The base class goes first: it sets the working directory and opens the log that the tests
    // read.
    void SetUp() override {
        FileTest::SetUp();
        // A proxy set in the environment could take the requests meant for the local nginx.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        HttpGet::SetDefaultTimeouts({5, 1});
        SetFileCopyRetryDelay(1);
        // Proves the hand-made delta before any test uses it, so that a mistake in the encoders is
        // not taken for a fault in the patcher.
        ASSERT_EQ(kNew, Rebuilt(kOld, OldToNew()));
    }

    // Serves bytes gzip-compressed under name, as the patch server stores its files.
    void Serve(const std::string& name, const std::string& bytes) {
        WriteFile(server_.file(name), Gzip(bytes));
    }
    // "<File Name='a.bin' ...>" with server, port, size, CRC and time stamp of kNew; extra
    // attributes and children as given.
    FileNode* BuildFile(const std::string& attributes, const std::string& children = "",
                        const std::string& name = "a.bin") {
        // TotalSize is not added here; a test that wants the size checked passes it in attributes.
        // Server and port stand on the File, and DeltaFile children without their own take them
        // from it.
        return Build("<File Name='" + name + "' Server='127.0.0.1' Port='" +
                     std::to_string(server_.port()) + "' CRC='" + std::to_string(Crc(kNew)) +
                     "' TimeStamp='2024:03:01:10:00:00' " + attributes + ">" + children +
                     "</File>");
    }
    std::string DeltaElement(const std::string& path, const std::string& delta, int totalSize) {
        // The CRC is that of the old file the delta applies to, not of the delta. TotalSize is the
        // unpacked size of the delta, given separately so that a test can declare a wrong one.
        return "<DeltaFile FilePath='" + path + "' CRC='" + std::to_string(Crc(kOld)) +
               "' TotalSize='" + std::to_string(totalSize) + "' DownloadSize='" +
               std::to_string(Gzip(delta).size()) + "'/>";
    }
    int ScanAndDownload(FileNode* node, const std::string& dir) {
        // Without this scan nothing is known about the local file, and no delta offer could be
        // matched to it.
        node->ScanFile(dir.c_str());
        EXPECT_TRUE(node->GetNeedsUpdate());
        return node->Download(0, nullptr, dir.c_str());
    }
    bool Requested(const std::string& uri) const {
        // The space after the name keeps "a.bin" from also matching a request for "a.bin.delta".
        return server_.AccessLog().find("GET /" + uri + " ") != std::string::npos;
    }
    std::set<std::string> GameFiles() const {
        std::set<std::string> names;
        // Lists the top level only; the ".keep" file written by the base fixture is among the
        // names.
        for (const auto& entry : std::filesystem::directory_iterator(Game())) {
            names.insert(entry.path().filename());
        }
        return names;
    }
    bool Logged(const std::string& line) const {
        for (const std::string& logged : Log()) {
            // The whole line has to match, including its newline.
            if (logged == line) {
                return true;
            }
        }
        return false;
    }
    // A second, independent decoder for the delta format. It checks no bounds beyond the count
    // word, so it is only for well-formed deltas such as those built above.
    static std::string Rebuilt(const std::string& reference, const std::string& delta) {
        std::string out;
        // Starts after the two header words. For OldToNew the steps begin at 8, 16, 23 and 31, and
        // the loop ends at 37.
        for (size_t at = 8; at + 4 <= delta.size();) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(delta.data() + at);
            // The bytes are widened to uint32_t before shifting, so a high first byte does not
            // shift into the sign of an int; the cast then gives the negative count of a literal.
            int32_t n = static_cast<int32_t>(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                                             uint32_t{bytes[2]} << 8 | bytes[3]);
            if (n < 0) {
                out += delta.substr(at + 4, static_cast<size_t>(-n));
                // A literal takes its count word and its bytes, 4 + 3 = 7 for "new"; a copy always
                // takes 8.
                at += 4 + static_cast<size_t>(-n);
            } else {
                const auto* o = bytes + 4;
                uint32_t offset =
                    uint32_t{o[0]} << 24 | uint32_t{o[1]} << 16 | uint32_t{o[2]} << 8 | o[3];
                out += reference.substr(offset, static_cast<size_t>(n));
                at += 8;
            }
        }
        return out;
    }

    NginxServer server_;
};

TEST_F(InstallTest, WholeFileIsInstalledStampedAndCurrent) {
    Serve("a.bin", kNew);
    WriteGameFile("a.bin", kOld);
    FileNode* node = BuildFile("TotalSize='" + std::to_string(kNew.size()) + "'");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath("a.bin")));
    EXPECT_FALSE(node->GetNeedsUpdate());
    // The node's local state was refreshed by the download itself, with no new scan in between.
    EXPECT_EQ(Crc(kNew), node->GetLocalCrc());
    EXPECT_EQ(kNew.size(), node->GetLocalSize());
    EXPECT_TRUE(Logged("Downloading a.bin\n"));

    // A second scan finds nothing, by size and time stamp alone.
    const size_t lines = Discrepancies().size();
    node->ScanFile(Game().c_str());
    EXPECT_FALSE(node->GetNeedsUpdate());
    EXPECT_EQ(lines, Discrepancies().size());
}

TEST_F(InstallTest, MissingDirectoriesAreCreated) {
    Serve("a.bin", kNew);
    // Only the local name has directories; the server is still asked for plain "a.bin".
    FileNode* node = BuildFile("LocalName='new\\deeper\\a.bin'");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("new/deeper/a.bin")));
}

// A whole file that is not what the manifest says never replaces the old version: a bad file,
// reported once, the file left out of date for the next run.
TEST_F(InstallTest, FileThatFailsItsProofIsABadFileAndKeepsTheOldVersion) {
    const std::string size = std::to_string(kNew.size());
    const std::string bomb(64 * 1024 * 1024, 'b');  // 64 MiB for a file of a few bytes
    // The rows fail at different checks. The first declares 61 bytes for the 60 served; the second
    // keeps the 60 bytes but changes one; in the third, size and CRC-32 are right and only the
    // digest differs; the last declares a download one byte shorter than the body.
    const struct {
        const char* what;
        std::string served;
        std::string attributes;
    } cases[] = {
        {"size", kNew, "TotalSize='" + std::to_string(kNew.size() + 1) + "'"},
        {"CRC-32 (a wrong byte of the same size)", "X" + kNew.substr(1),
         "TotalSize='" + size + "'"},
        {"SHA-256", kNew, "TotalSize='" + size + "' SHA256='" + std::string(64, '0') + "'"},
        {"a gzip bomb stops at the manifest's size", bomb, "TotalSize='" + size + "'"},
        {"a body longer than the download size", kNew,
         "TotalSize='" + size + "' DownloadSize='" + std::to_string(Gzip(kNew).size() - 1) + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Serve("a.bin", c.served);
        // The old version is written again for every row, so its bytes afterwards show what this
        // row did.
        WriteGameFile("a.bin", kOld);
        // Without this, errors of earlier rows would add up and "reported once" could not be
        // checked.
        patcher_.ClearEvents();
        FileNode* node = BuildFile(c.attributes);
        EXPECT_EQ(kResultBadFile, ScanAndDownload(node, Game()));
        EXPECT_EQ(kOld, ReadFile(GamePath("a.bin")));
        EXPECT_EQ(std::vector<std::string>{"error 44 Error: Bad File.  Please redownload this "
                                           "file.\n"},
                  patcher_.EventsStartingWith("error"));
        // The exact set of names also proves that no partial or temporary download stays behind.
        EXPECT_EQ(GameFiles(), (std::set<std::string>{".keep", "a.bin"}));
    }
}

TEST_F(InstallTest, FileProvedBySha256IsInstalledAndStamped) {
    Serve("a.bin", kNew);
    FileNode* node = BuildFile("TotalSize='" + std::to_string(kNew.size()) + "' SHA256='" +
                               Sha256Hex(Sha256Of(kNew.data(), kNew.size())) + "'");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath("a.bin")));
}

// Without a size the CRC-32 alone proves the file, and the proved file is stamped.
TEST_F(InstallTest, UnknownSizeIsProvedByTheCrcAlone) {
    Serve("a.bin", kNew);
    FileNode* node = BuildFile("");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath("a.bin")));
    EXPECT_FALSE(node->GetNeedsUpdate());
    EXPECT_TRUE(patcher_.EventsStartingWith("warning").empty());
}

TEST_F(InstallTest, DeltaRebuildsTheFileWithoutTheWholeDownload) {
    const std::string delta = OldToNew();
    Serve("a.bin.delta", delta);
    WriteGameFile("a.bin", kOld);
    // No whole file is served in this test, so falling back to it would fail and could not hide a
    // broken delta.
    FileNode* node = BuildFile("TotalSize='" + std::to_string(kNew.size()) + "'",
                               DeltaElement("a.bin.delta", delta, static_cast<int>(delta.size())));
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath("a.bin")));
    EXPECT_FALSE(node->GetNeedsUpdate());
    EXPECT_TRUE(Requested("a.bin.delta"));
    EXPECT_FALSE(Requested("a.bin"));
    EXPECT_FALSE(Exists(GamePath("a.bin_delta")));
    // The second working file lies in the working directory, not in the game directory, so it is
    // checked separately.
    EXPECT_FALSE(Exists(dir_ / "delta.hld"));
    const std::string deltaPath = Game() + "\\a.bin_delta";
    const std::string target = Game() + "\\a.bin";
    EXPECT_TRUE(ContainsInOrder(Log(), {"Downloading a.bin\n", "Downloaded Delta file for a.bin\n",
                                        "Reading in delta data: " + deltaPath + "\n",
                                        "Removing delta data: " + deltaPath + "\n",
                                        "Combining delta data into " + target + "\n",
                                        "Delta patch complete for " + target + "\n"}));
}

TEST_F(InstallTest, DeltaUnderALocalPathIsReadWhereItWasStored) {
    const std::string delta = OldToNew();
    Serve("a.bin.delta", delta);
    WriteGameFile("a.bin", kOld);
    // The directory given to the scan and the download decides where the file goes, in spite of
    // LocalPath. The delta has to be stored and read back by the same rule, or it would not be
    // found and the whole file, which is not served, would be requested.
    FileNode* node =
        BuildFile("LocalPath='elsewhere' TotalSize='" + std::to_string(kNew.size()) + "'",
                  DeltaElement("a.bin.delta", delta, static_cast<int>(delta.size())));
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
    EXPECT_FALSE(Requested("a.bin"));
}

TEST_F(InstallTest, EveryDeltaFailureFallsBackToTheWholeFile) {
    const std::string good = OldToNew();
    const std::string size = std::to_string(kNew.size());
    // Except in the first row the declared size is the true one, so the delta gets past the size
    // check and fails later. The good delta has 37 bytes; the extra copy adds 8 and reads at
    // offset 999 of a 59-byte file, and the extra literal adds 5 and makes the result 61 bytes
    // instead of 60.
    const struct {
        const char* what;
        std::string served;  // empty: not on the server
        int declaredSize;
        std::string logged;
    } cases[] = {
        {"delta data of the wrong size", good, static_cast<int>(good.size()) + 1, ""},
        {"delta not on the server", "", static_cast<int>(good.size()), ""},
        {"delta copying past the old file", good + Copy(1, 999), static_cast<int>(good.size()) + 8,
         ""},
        {"delta rebuilding the wrong size", good + Literal("?"), static_cast<int>(good.size()) + 5,
         "The delta result for " + Game() + "\\a.bin grows past its size\n"},
        // Decompresses cleanly and keeps the size, but one literal byte is wrong.
        {"delta rebuilding a wrong byte", WrongByte(good), static_cast<int>(good.size()),
         "The CRC-32 of the delta result for " + Game() + "\\a.bin differs from the manifest's\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each round, d1 to d5, so the row that serves nothing cannot pick up the
        // delta of an earlier round.
        const std::string remote = "d" + std::to_string(++round);
        if (!c.served.empty()) {
            Serve(remote, c.served);
        }
        Serve("a.bin", kNew);
        WriteGameFile("a.bin", kOld);
        FileNode* node =
            BuildFile("TotalSize='" + size + "'", DeltaElement(remote, c.served, c.declaredSize));
        EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
        EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
        EXPECT_FALSE(node->GetNeedsUpdate());
        // A failed delta must not count as a cancel, which would stop the whole file from being
        // fetched.
        EXPECT_FALSE(patcher_.IsCancelled());
        EXPECT_FALSE(Exists(GamePath("a.bin_delta")));
        EXPECT_FALSE(Exists(dir_ / "delta.hld"));
        // An empty text means that the row does not check for a message.
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged));
        }
        // A delta that failed is never said to be complete.
        EXPECT_FALSE(Logged("Delta patch complete for " + Game() + "\\a.bin\n"));
        std::remove(server_.file("a.bin").c_str());
    }
}

TEST_F(InstallTest, CancelledDownloadKeepsTheFileOutOfDate) {
    Serve("a.bin", kNew);
    WriteGameFile("a.bin", kOld);
    FileNode* node = BuildFile("TotalSize='" + std::to_string(kNew.size()) + "'");
    node->ScanFile(Game().c_str());
    // The cancel comes between scan and download, which is why the two are called separately: the
    // scan has already marked the file out of date, and the download must leave that mark.
    patcher_.Cancel(0);
    EXPECT_EQ(kResultCancelled, node->Download(0, nullptr, Game().c_str()));
    EXPECT_EQ(1u,
              patcher_.EventsStartingWith("error 120 Download cancelled at file a.bin\n").size());
    EXPECT_TRUE(node->GetNeedsUpdate());
    EXPECT_EQ(kOld, ReadFile(GamePath("a.bin")));
}

TEST_F(InstallTest, UnreadableResultIsABadFile) {
    Serve("a.bin", kNew);
    FileNode* node = BuildFile("TotalSize='" + std::to_string(kNew.size()) + "'");
    node->ScanFile(Game().c_str());
    // Armed after the scan, so it is the reading of the installed file that fails, not the scan.
    // TearDown of the base fixture resets it for the next test.
    platform::fault::Arm(platform::fault::Operation::OpenRead, GamePath("a.bin"), -1);
    EXPECT_EQ(kResultBadFile, node->Download(0, nullptr, Game().c_str()));
    EXPECT_TRUE(
        Logged("----- Could not open file " + Game() + "\\a.bin, patcher should be rerun.\n"));
    EXPECT_EQ(std::vector<std::string>{"error 44 Error: Bad File.  Please redownload this file.\n"},
              patcher_.EventsStartingWith("error"));
    EXPECT_TRUE(node->GetNeedsUpdate());
}

TEST_F(InstallTest, RestartFilesAskForTheRestartAfterInstalling) {
    Serve("a.bin", kNew);
    FileNode* node = BuildFile("Restart='1'");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    // The trailing 0 marks an ordinary file; the patcher's own executable sends 1, as a later test
    // shows.
    EXPECT_EQ(std::vector<std::string>{"restart " + Game() + "\\a.bin 0"},
              patcher_.EventsStartingWith("restart"));
    // The stop has to come last, after the restart request.
    EXPECT_EQ("stop", patcher_.Events().back());
}

TEST_F(InstallTest, RunningPatcherIsInstalledUnderItsTemporaryName) {
    const std::string exe = RunningExecutableName();
    // The temporary name replaces the first character by an underscore, so "patcher" would become
    // "_atcher". The name must not be empty, or substr would throw.
    const std::string temp = "_" + exe.substr(1);
    const std::string delta = OldToNew();
    Serve(exe + ".delta", delta);
    WriteGameFile(exe, kOld);
    // The File bears the name of the running executable, here the test program, and that makes the
    // node treat it as the patcher itself.
    FileNode* node =
        BuildFile("TotalSize='" + std::to_string(kNew.size()) + "'",
                  DeltaElement(exe + ".delta", delta, static_cast<int>(delta.size())), exe);
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    // The running file is left alone; the new version is built from it under the other name.
    EXPECT_EQ(kOld, ReadFile(GamePath(exe)));
    EXPECT_EQ(kNew, ReadFile(GamePath(temp)));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath(temp)));
    // The whole file is not served either, so the new version can only come from the delta.
    EXPECT_FALSE(Requested(exe));
    EXPECT_TRUE(Logged("Delta patching the patcher...\n"));
    EXPECT_EQ(std::vector<std::string>{"restart " + Game() + "\\" + temp + " 1"},
              patcher_.EventsStartingWith("restart"));
    // The driver now names the new copy as the patcher's executable.
    EXPECT_EQ(Game() + "\\" + temp, PatchDriverTestPeer(DriverOf(patcher_)).patcherExecutable);
}

TEST_F(InstallTest, PatcherRunningAsItsCopyRebuildsTheRealExecutableFromThatCopy) {
    // The roles are reversed here: the running program has the temporary name, and the File names
    // the real executable.
    const std::string exe = RunningExecutableName();
    const std::string delta = OldToNew();
    Serve("crown.delta", delta);
    // The delta fits the running copy; the real executable is some other version.
    WriteGameFile(exe, kOld);
    // Its CRC fits no offer, so the delta can be used only if the running copy is taken as the old
    // version.
    WriteGameFile("crown.exe", "a version the delta does not fit");
    FileNode* node =
        BuildFile("TempFilename='" + exe + "' TotalSize='" + std::to_string(kNew.size()) + "'",
                  DeltaElement("crown.delta", delta, static_cast<int>(delta.size())), "crown.exe");
    EXPECT_EQ(kResultOk, ScanAndDownload(node, Game()));
    EXPECT_EQ(kNew, ReadFile(GamePath("crown.exe")));
    EXPECT_EQ(node->GetTimeStamp(), ModificationTime(GamePath("crown.exe")));
    // The running copy is only read; the result goes to the real name.
    EXPECT_EQ(kOld, ReadFile(GamePath(exe)));
    EXPECT_FALSE(Requested("crown.exe"));
    EXPECT_TRUE(Logged("Combining delta data from " + Game() + "\\" + exe + " into " + Game() +
                       "\\crown.exe\n"));
    // The driver is pointed back at the real executable instead of the copy.
    EXPECT_EQ(Game() + "\\crown.exe", PatchDriverTestPeer(DriverOf(patcher_)).patcherExecutable);
}

}  // namespace
