// File nodes: their attributes, paths, delta offers and the per-pass counting.
#include "patcher/files/file_node.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/shell.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// These tests build a small Product tree from manifest text and check what its File nodes report:
// parsed attributes, local paths, delta offers and the sums taken over the whole tree. Files must
// run before File, because File reads the tree that Files stored. The counting calls start at the
// top node and leave marks in option bytes on the nodes, so a second call in the same pass can
// return 0. A test starts a new pass by clearing the byte from the top node.
class FileNodeTest : public ::testing::Test {
  protected:
    // The first file of <Product>children</Product>.
    FileNode* Files(const std::string& children) {
        tree_ = BuildTree(&patcher_, "<Product Name='P'>" + children + "</Product>");
        return File(0);
    }
    // The index counts the children of the Product, and the cast gives null when that child is not
    // a File.
    FileNode* File(int index) { return dynamic_cast<FileNode*>(ChildAt(tree_.node(), index)); }
    // Declared before the tree, so it is destroyed after the tree that was built with its address.
    RecordingPatcher patcher_{Notation::Tree};
    Tree tree_;
};

TEST_F(FileNodeTest, AttributesAndTheirDefaults) {
    // The two CRC values are the same 32 bits, once unsigned and once signed: 4294967296 -
    // 559038737 = 3735928559, which is 0xDEADBEEF. Both spellings have to parse to the same
    // number.
    FileNode* file = Files(
        "<File Name='a.bin' TotalSize='1000' Compressed='false' CRC='3735928559' "
        "TimeStamp='2024:03:05:10:20:30'/><File Name='b' CRC='-559038737'/>");
    ASSERT_NE(nullptr, file);
    EXPECT_STREQ("a.bin", file->GetLocalName());
    EXPECT_EQ(1000, file->GetFileDownloadSize());  // an uncompressed file is sent as it is
    EXPECT_EQ(0, file->GetCompressed());
    EXPECT_EQ(0xDEADBEEFu, file->GetCrc());
    EXPECT_EQ(File(1)->GetCrc(), file->GetCrc());
    EXPECT_EQ(1, File(1)->GetCompressed());
    std::tm local{};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024. The stamp is read as
    // local time, hence mktime.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 30;
    local.tm_isdst = 0;
    EXPECT_EQ(static_cast<int64_t>(mktime(&local)), file->GetTimeStamp());
    EXPECT_EQ(0, File(1)->GetTimeStamp());
}

TEST_F(FileNodeTest, CrcIsUsedOnlyWithAServerCrcUnlessRestartForcesIt) {
    // File a has no CRC to compare with, so its UseCRC is ignored; b has none either, but Restart
    // forces it; c has one.
    Files(
        "<File Name='a' UseCRC='yes'/><File Name='b' UseCRC='yes' Restart='yes'/>"
        "<File Name='c' UseCRC='yes' CRC='12'/>");
    EXPECT_FALSE(File(0)->UsesCrc());
    EXPECT_TRUE(File(1)->UsesCrc());
    EXPECT_TRUE(File(2)->UsesCrc());
}

TEST_F(FileNodeTest, LocalPathsAndTheirLimit) {
    // The third File has no name at all, so no path can be made for it.
    Files("<File Name='a' LocalName='sub\\a.dll'/><File Name='b'/><File/>");
    EXPECT_EQ("D:\\Game\\sub\\a.dll", File(0)->LocalFilePath("D:\\Game"));
    EXPECT_EQ("D:\\Game\\b", File(1)->LocalFilePath("D:\\Game"));
    // With an empty directory no separator is put in front of the name.
    EXPECT_EQ("b", File(1)->LocalFilePath(""));
    EXPECT_EQ(std::nullopt, File(2)->LocalFilePath("D:\\Game"));
    EXPECT_FALSE(File(2)->GetNeedsUpdate());
    // 510 characters, a backslash and "b" make 512, which is over the limit and gives no path.
    EXPECT_EQ(std::nullopt, File(1)->LocalFilePath(std::string(510, 'd').c_str()));
    EXPECT_EQ(std::nullopt, File(1)->TempFilePath("D:\\Game"));  // no temporary name yet
}

TEST(ComposeFilePathTest, ValuesMacrosAndParents) {
    TempDir home;
    // The environment is fixed before the desktop folder is asked for, so that the expected values
    // do not depend on the machine.
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("windir");
    std::string desktop = *platform::GetDesktopFolder();
    struct Case {
        const char* name;
        const char* value;
        const char* parent;
        Text expected;
    };
    // A value takes the place of the parent and is not joined to it: "dir" with parent "p" gives
    // "dir\f". An empty or null value falls back to the parent. HomeDirectory leaves the bare
    // name, while CurrentDirectory stays in the path unexpanded. With nothing to join, the result
    // is no path, not an empty one.
    const Case cases[] = {
        {"f", "::Desktop::", "p", desktop + "\\f"},
        {nullptr, "::DESKTOP::", "p", std::nullopt},
        {"f", "::CurrentDirectory::", "p", "::CurrentDirectory::\\f"},
        {"f", "::HomeDirectory::", "p", "f"},
        {"f", "::WindowsHome::", "p", "f"},  // unset: as HomeDirectory
        {"f", "dir", "p", "dir\\f"},
        {nullptr, "dir", "p", "dir"},
        {"f", "", "p", "p\\f"},
        {nullptr, nullptr, "p", "p"},
        {"f", nullptr, nullptr, "f"},
        {"", nullptr, "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ComposeFilePath(c.name, c.value, c.parent))
            << (c.name ? c.name : "-") << " " << (c.value ? c.value : "-");
    }
}

TEST_F(FileNodeTest, DeltaOffersInDocumentOrder) {
    // The driver's own host and port are the last resort: the File names files:81, so the first
    // offer must not show engine:7060.
    PatchDriverTestPeer(DriverOf(patcher_)).serverHost = "engine";
    PatchDriverTestPeer(DriverOf(patcher_)).port = 7060;
    FileNode* file = Files(
        "<File Name='game.exe' RemotePath='bin' Server='files' Port='81'>"
        "<DeltaFile FilePath='d1' CRC='10' DownloadSize='5' TotalSize='9'/>"
        "<DeltaFile CRC='10'/>"
        "<DeltaFile FilePath='d2' CRC='10' Server='other' Port='82'/><Unknown/>"
        "<DeltaFile FilePath='d3' CRC='11'/></File>");
    // Three of the five children become offers: d1, d2 and d3. The DeltaFile without a FilePath
    // and the unknown element are passed over.
    const DeltaSource* first = file->GetDeltaSources();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(Text("files"), first->server);
    EXPECT_EQ(81, first->port);
    EXPECT_EQ(Text("bin\\d1"), first->remotePath);
    EXPECT_EQ(Text("game.exe_delta"), first->localPath);
    EXPECT_EQ(Text("game.exe_delta"), first->name);
    EXPECT_EQ(5, first->downloadSize);
    EXPECT_EQ(9, first->totalSize);
    ASSERT_NE(nullptr, first->next);
    EXPECT_EQ(Text("other"), first->next->server);
    EXPECT_EQ(82, first->next->port);
    ASSERT_NE(nullptr, first->next->next);
    EXPECT_EQ(nullptr, first->next->next->next);

    EXPECT_FALSE(file->FindDeltaSource("d"));  // nothing known about the local file
    // The last argument is the CRC of the local file. Both d1 and d2 fit 10, and the first in
    // document order wins.
    file->SetLocalState(true, 1, 10);
    EXPECT_TRUE(file->FindDeltaSource("d"));
    EXPECT_EQ(first, file->GetMatchedDelta());
    EXPECT_EQ(5u, file->GetDownloadSize());
    // No offer fits 99, yet the earlier match stays stored. The return value, not GetMatchedDelta,
    // tells whether this search succeeded.
    file->SetLocalState(true, 1, 99);
    EXPECT_FALSE(file->FindDeltaSource("d"));
    EXPECT_EQ(first, file->GetMatchedDelta());
}

TEST_F(FileNodeTest, DeltaWithoutAnyServerIsSkipped) {
    // Neither the DeltaFile, the File nor the driver names a server here.
    FileNode* file = Files("<File Name='a'><DeltaFile FilePath='d' CRC='1'/></File>");
    EXPECT_EQ(nullptr, file->GetDeltaSources());
}

TEST_F(FileNodeTest, EachPassCountsAFileOnce) {
    FileNode* file = Files("<File Name='a' TotalSize='100' DownloadSize='40'/>");
    EXPECT_EQ(1u, tree_.top->CountFiles(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->SumFileSizes(nullptr, 0));  // shares the counted byte
    // Clearing the byte at the top also clears it on the file below, so the next sum sees the file
    // again.
    tree_.top->SetOption(kOptionCounted, 0);
    EXPECT_EQ(100u, tree_.top->SumFileSizes(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, 0));

    tree_.top->SetOption(kOptionCounted, 0);
    file->SetOption(kOptionScannedOnce, 1);
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, kWalkSkipScannedOnce));
    // The file skipped by the call before was not marked as counted, so it counts here without a
    // reset.
    EXPECT_EQ(1u, tree_.top->CountFiles(nullptr, kWalkSkipScanned));
    tree_.top->SetOption(kOptionCounted, 0);
    file->SetOption(kOptionScanned, 1);
    EXPECT_EQ(0u, tree_.top->SumFileSizes(nullptr, kWalkSkipScanned));

    // Needs-update counting and sizes only see files that need an update.
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, kWalkNeedsUpdate));
    EXPECT_EQ(0u, tree_.top->SumDownloadSize(nullptr, 0));
    EXPECT_EQ(100u, tree_.top->MaxSpaceNeeded(nullptr, 0));
    file->SetNeedsUpdate(true);
    EXPECT_EQ(1u, tree_.top->CountFiles(nullptr, kWalkNeedsUpdate));
    // Counting with kWalkNeedsUpdate does not use up the file, unlike the download sum below,
    // which gives 40 once and then 0.
    EXPECT_EQ(1u, tree_.top->CountFiles(nullptr, kWalkNeedsUpdate));
    EXPECT_EQ(40u, tree_.top->SumDownloadSize(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->SumDownloadSize(nullptr, 0));
    // The space is the 100 bytes of the file plus, once it needs an update, the 40 bytes of its
    // download.
    EXPECT_EQ(140u, tree_.top->MaxSpaceNeeded(nullptr, 0));
}

TEST_F(FileNodeTest, TotalSizeFlags) {
    Files(
        "<File Name='packed' TotalSize='100'/><File Name='plain' TotalSize='30' "
        "Compressed='no'/><File Name='delta' TotalSize='500'>"
        "<DeltaFile FilePath='d' Server='s' CRC='4' TotalSize='7'/></File>");
    for (int i = 0; i < 3; ++i) {
        File(i)->SetNeedsUpdate(true);
    }
    File(2)->SetLocalState(true, 1, 4);
    // The match has to be stored before summing; it makes the third file count as 7 bytes instead
    // of 500.
    ASSERT_TRUE(File(2)->FindDeltaSource(""));
    struct Case {
        uint32_t flags;
        uint32_t expected;
    };
    // Without flags all three count: 100 + 30 + 7 = 137. The compressed-only sum drops "plain",
    // leaving 107, and the delta-only sum keeps just the 7.
    const Case cases[] = {
        {0, 100 + 30 + 7},
        {kWalkCompressedOnly, 100 + 7},
        {kWalkDeltaOnly, 7},
        {kWalkZeroSize, 0},
    };
    for (const Case& c : cases) {
        // This sum has a marker of its own; without the reset each row after the first would get
        // 0.
        tree_.top->SetOption(kOptionTotalSizeCounted, 0);
        EXPECT_EQ(c.expected, tree_.top->SumTotalSize(nullptr, c.flags)) << c.flags;
        EXPECT_EQ(0u, tree_.top->SumTotalSize(nullptr, c.flags)) << "second call, same pass";
    }
}

TEST_F(FileNodeTest, DeletedFileIsNeverSelectedOrCounted) {
    FileNode* file = Files("<File Name='old' Delete='true' TotalSize='5'/>");
    // Even an explicit request for an update does not select a file that is marked for deletion.
    file->SetNeedsUpdate(true);
    EXPECT_FALSE(file->NeedsUpdate(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, kWalkNeedsUpdate));
    EXPECT_EQ(0u, tree_.top->SumFileSizes(nullptr, 0));
    EXPECT_EQ(0u, tree_.top->SumTotalSize(nullptr, 0));
    // The scan only looks for a copy to remove; there is none in "dir".
    file->Scan(0, nullptr, "dir");
    EXPECT_FALSE(file->IsRemovalPending());
    EXPECT_EQ(0u, tree_.top->CountFiles(nullptr, kWalkNeedsUpdate));
}

TEST_F(FileNodeTest, ScanMarksTheFileOncePerPass) {
    FileNode* file = Files("<File Name='a'/>");
    file->Scan(0, nullptr, "dir");
    EXPECT_EQ(1, file->GetOption(kOptionScanned));
    EXPECT_EQ(1, file->GetOption(kOptionScannedOnce));
    // Only the per-pass mark is cleared. If the next scan did not skip the file, it would set this
    // mark again.
    file->SetOption(kOptionScanned, 0);
    file->Scan(kWalkSkipScannedOnce, nullptr, "dir");
    EXPECT_EQ(0, file->GetOption(kOptionScanned));  // an earlier pass scanned it
}

}  // namespace
