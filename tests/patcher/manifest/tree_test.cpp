// Building the manifest tree: the factory, inheritance from the parent, server and port
// look-ups, directory paths with their macros, and destruction of large trees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "patcher/files/file_node.h"
#include "patcher/manifest/directory_node.h"
#include "patcher/manifest/path_macros.h"
#include "platform/file.h"
#include "platform/shell.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Builds small trees from a Product element with a real driver and checks what each node took from
// its attributes, its ancestors and the engine. Tests reach nodes by position through ChildAt, and
// skipped elements take up no position. The destruction tests at the end use no fixture: they
// build very deep and very long trees and check that these can be freed.
class TreeTest : public ::testing::Test {
  protected:
    Tree Build(const std::string& xml) { return BuildTree(&patcher_, xml); }
    // Supplies the driver for the trees. As a fixture member it outlives the trees, which are
    // local to the tests.
    RecordingPatcher patcher_{Notation::Tree};
};

TEST_F(TreeTest, FactoryIgnoresLetterCaseAndSkipsUnknownElements) {
    Tree tree = Build(
        "<Product Name='P'><FILE Name='a'/><!-- note --><Readme/>text<file Name='b'/>"
        "<dIrEcToRy Name='d'/><Distribution Name='x'/></Product>");
    DistributionNode* top = tree.node();
    // Seven items stand in the XML, but the comment, the unknown Readme and the bare text make no
    // nodes.
    ASSERT_EQ(4, CountChildren(top));
    EXPECT_STREQ("a", ChildAt(top, 0)->GetName());
    EXPECT_STREQ("b", ChildAt(top, 1)->GetName());
    // The sibling link leads straight from b to a, although three skipped items lie between them
    // in the XML.
    EXPECT_EQ(ChildAt(top, 0), ChildAt(top, 1)->GetPreviousSibling());
    EXPECT_NE(nullptr, dynamic_cast<DirectoryNode*>(ChildAt(top, 2)));
    EXPECT_TRUE(ChildAt(top, 3)->IsDistribution());
    EXPECT_TRUE(top->IsTopNode());
    EXPECT_EQ(top, ChildAt(top, 1)->GetParent());
}

TEST_F(TreeTest, ParentFlagsCannotBeOverriddenBelow) {
    // Yes, 1, t and on all switch a flag on. Each file below tries to switch its inherited flag
    // off again with no, 0, false or off, and none succeeds.
    Tree tree = Build(
        "<Product Name='P'>"
        "<Directory Name='gone' Delete='yes'><File Name='f' Delete='no'/>"
        "  <Directory Name='deeper'><File Name='g'/></Directory></Directory>"
        "<Directory Name='keep' InstallOnly='1' IgnoreTimeStamp='t' UpgradeOnly='on'>"
        "  <File Name='h' InstallOnly='0' IgnoreTimeStamp='false' UpgradeOnly='off'/></Directory>"
        "<File Name='plain'/></Product>");
    ManifestNode* gone = ChildAt(tree.node(), 0);
    auto* file = dynamic_cast<FileNode*>(ChildAt(gone, 0));
    // The spaces before the inner directory make no node, so that directory is child 1, right
    // after the file.
    auto* deepFile = dynamic_cast<FileNode*>(ChildAt(ChildAt(gone, 1), 0));
    ASSERT_TRUE(file && deepFile);
    EXPECT_TRUE(file->IsDelete());
    EXPECT_TRUE(deepFile->IsDelete());
    // Deletion reaches two levels down to a file with no flag of its own, and makes it obsolete
    // and unselectable as well.
    EXPECT_TRUE(deepFile->IsObsolete());
    EXPECT_FALSE(deepFile->IsSelected(0));

    ManifestNode* kept = ChildAt(ChildAt(tree.node(), 1), 0);
    EXPECT_TRUE(kept->IsInstallOnly());
    EXPECT_TRUE(kept->GetIgnoreTimeStamp());
    EXPECT_TRUE(kept->IsUpgradeOnly());
    // A sibling of the flagged directories: flags pass down the tree, not across.
    ManifestNode* plain = ChildAt(tree.node(), 2);
    EXPECT_FALSE(plain->IsInstallOnly() || plain->IsDelete() || plain->GetIgnoreTimeStamp());
}

TEST_F(TreeTest, UseCrcInheritsUnlessTheNodeSaysOtherwise) {
    // Unlike the flags above, UseCRC can be changed in both directions below. '0' turns it off
    // under a Product that says yes, while 'whatever' is neither yes nor no and leaves the
    // inherited value.
    Tree tree = Build(
        "<Product Name='P' UseCRC='yes'><Directory Name='d' UseCRC='0'>"
        "<File Name='off' CRC='5'/></Directory>"
        "<File Name='inherits' UseCRC='whatever' CRC='5'/><File Name='own' UseCRC='1' CRC='7'/>"
        "</Product>");
    ManifestNode* directory = ChildAt(tree.node(), 0);
    EXPECT_TRUE(tree.node()->UsesCrc());
    EXPECT_FALSE(directory->UsesCrc());
    // The nearest ancestor decides, so the directory's 0 beats the Product's yes. The file's CRC
    // value does not turn the check on by itself.
    EXPECT_FALSE(ChildAt(directory, 0)->UsesCrc());
    EXPECT_TRUE(ChildAt(tree.node(), 1)->UsesCrc());
    EXPECT_TRUE(ChildAt(tree.node(), 2)->UsesCrc());
}

TEST_F(TreeTest, ServerAndPortAreLookedUpThroughTheAncestors) {
    // The engine's own server and port are the last resort, used when no node on the way up names
    // any.
    PatchDriverTestPeer(DriverOf(patcher_)).serverHost = "engine.example";
    PatchDriverTestPeer(DriverOf(patcher_)).port = 7060;
    // Ports 0 and -3 count as not set, so for files a and b the search goes on to the directory
    // and finds 8080.
    Tree tree = Build(
        "<Product Name='P'><Directory Name='d' Server='dir.example' Port='8080'>"
        "<File Name='a' Port='0'/><File Name='b' Port='-3'/><File Name='c' Server='own' "
        "Port='9'/></Directory><File Name='top'/>"
        "<Distribution Name='sub' Server='sub.example' Port='81'><File Name='s'/></Distribution>"
        "</Product>");
    ManifestNode* directory = ChildAt(tree.node(), 0);
    EXPECT_STREQ("dir.example", ChildAt(directory, 0)->GetServer());
    EXPECT_EQ(8080, ChildAt(directory, 0)->GetPort());
    EXPECT_EQ(8080, ChildAt(directory, 1)->GetPort());
    EXPECT_STREQ("own", ChildAt(directory, 2)->GetServer());
    EXPECT_EQ(9, ChildAt(directory, 2)->GetPort());
    EXPECT_STREQ("engine.example", ChildAt(tree.node(), 1)->GetServer());
    EXPECT_EQ(7060, ChildAt(tree.node(), 1)->GetPort());
    // The file inside the nested distribution stops at that distribution's values and does not
    // reach the engine's.
    ManifestNode* sub = ChildAt(ChildAt(tree.node(), 2), 0);
    EXPECT_STREQ("sub.example", sub->GetServer());
    EXPECT_EQ(81, sub->GetPort());
}

// ComposeDirectoryPath returns an optional, which is empty when the result is too long. In the
// last check 252 characters, a separator and "maps" come to 257, and that is refused.
TEST_F(TreeTest, DirectoriesComposeLocalAndRemotePaths) {
    Tree tree = Build(
        "<Product Name='P'><Directory Name='maps'><Directory Name='sub'><File Name='f'/>"
        "</Directory></Directory>"
        "<Directory Name='here' LocalName='.'><File Name='g'/></Directory>"
        "<Directory Name='named' LocalName='disk' RemotePath='remote\\x'/>"
        "<Directory Name='abs' LocalPath='" +
        platform::GetCurrentDirectory() + "\\inside'/></Product>");
    auto* maps = dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 0));
    auto* sub = dynamic_cast<DirectoryNode*>(ChildAt(maps, 0));
    ASSERT_TRUE(maps && sub);
    EXPECT_STREQ("maps", maps->GetLocalPathField());
    EXPECT_STREQ("maps", maps->GetRemotePath());
    // The stored fields hold the whole path below the product, joined with backslashes from the
    // names of the directories above.
    EXPECT_STREQ("maps\\sub", sub->GetLocalPathField());
    EXPECT_STREQ("maps\\sub", sub->GetRemotePath());
    EXPECT_EQ("C:\\Game\\maps", maps->ComposeDirectoryPath("C:\\Game"));
    // The argument is the parent's finished directory, so only the node's own name is added;
    // passing C:\Game here would leave out maps.
    EXPECT_EQ("C:\\Game\\maps\\sub", sub->ComposeDirectoryPath("C:\\Game\\maps"));
    EXPECT_STREQ("maps\\sub\\f", ChildAt(sub, 0)->GetRemotePath());

    auto* here = dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 1));
    // A local name of '.' adds nothing: the files go into the parent's directory.
    EXPECT_EQ("C:\\Game", here->ComposeDirectoryPath("C:\\Game"));
    auto* named = dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 2));
    // LocalName changes the name on disk only, and an explicit RemotePath replaces the composed
    // one.
    EXPECT_STREQ("disk", named->GetLocalName());
    EXPECT_STREQ("remote\\x", named->GetRemotePath());
    auto* absolute = dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 3));
    // An absolute LocalPath takes the place of the parent path passed in, but the directory's name
    // is still added below it.
    EXPECT_EQ(platform::GetCurrentDirectory() + "\\inside\\abs",
              absolute->ComposeDirectoryPath("C:\\Game"));
    // Without a parent path the current directory stands in.
    EXPECT_EQ(platform::GetCurrentDirectory() + "\\maps", maps->ComposeDirectoryPath(nullptr));
    // A path that does not fit the walks' buffers is refused, never cut.
    EXPECT_EQ(std::nullopt, maps->ComposeDirectoryPath(std::string(252, 'x').c_str()));
}

TEST_F(TreeTest, PathMacrosNameFoldersOnlyAsTheWholeValue) {
    TempDir home;
    // HOME points to an empty directory and XDG_CONFIG_HOME is cleared, so the desktop look-up
    // does not depend on the settings of the user who runs the tests.
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("windir", "C:\\Windows", 1);
    Tree tree = Build(
        "<Product Name='P'><Directory Name='s' LocalName='Shortcuts' LocalPath='::dEsKtOp::'/>"
        "<Directory Name='w' LocalPath='::WindowsHome::'/>"
        "<Directory Name='c' LocalPath='::CurrentDirectory::'/>"
        "<Directory Name='h' LocalPath='::HomeDirectory::'/>"
        "<Directory Name='lit' LocalPath='x::Desktop::'/></Product>");
    std::string desktop = *platform::GetDesktopFolder();
    // Macro names ignore letter case. The folder found is used instead of the argument "D", and
    // LocalName is added below it.
    EXPECT_EQ(desktop + "\\Shortcuts",
              dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 0))->ComposeDirectoryPath("D"));
    EXPECT_STREQ("C:\\Windows", ChildAt(tree.node(), 1)->GetLocalPathField());
    EXPECT_EQ(nullptr, ChildAt(tree.node(), 2)->GetLocalPathField());  // no parent path
    auto* homeDirectory = dynamic_cast<DirectoryNode*>(ChildAt(tree.node(), 3));
    // This macro gives no path here, so the directory is placed below its parent like one without
    // LocalPath.
    EXPECT_EQ(nullptr, homeDirectory->GetLocalPathField());
    EXPECT_EQ("C:\\Game\\h", homeDirectory->ComposeDirectoryPath("C:\\Game"));
    // With other text in front the value is no macro and stays as written.
    EXPECT_STREQ("x::Desktop::", ChildAt(tree.node(), 4)->GetLocalPathField());

    // An unset variable makes the directory fall back below its parent.
    unsetenv("windir");
    // Built after the variable is gone, so that this tree's macro finds no value.
    Tree fallback = Build(
        "<Product Name='P'><Directory Name='w' LocalPath='::WindowsHome::'/>"
        "</Product>");
    auto* directory = dynamic_cast<DirectoryNode*>(ChildAt(fallback.node(), 0));
    EXPECT_EQ(nullptr, directory->GetLocalPathField());
    EXPECT_EQ("C:\\Game\\w", directory->ComposeDirectoryPath("C:\\Game"));
}

TEST_F(TreeTest, DistributionsAndChangesInsideADirectoryAreIgnored) {
    Tree tree = Build(
        "<Product Name='P'><Directory Name='d'><Distribution Name='inner'><File Name='x'/>"
        "</Distribution><Changes RemotePath='c.txt'/><File Name='kept'/></Directory></Product>");
    ManifestNode* directory = ChildAt(tree.node(), 0);
    // Only the File becomes a node. The inner distribution is dropped with everything in it, so
    // the look-up by name below cannot find it either.
    ASSERT_EQ(1, CountChildren(directory));
    EXPECT_STREQ("kept", ChildAt(directory, 0)->GetName());
    EXPECT_EQ(nullptr, tree.top->FindDistribution("inner"));
}

TEST_F(TreeTest, DirectoryThatNeedsNoUpdateDownloadsNothing) {
    TempDir dir;
    Tree tree = Build(
        "<Product Name='P'><Directory Name='new'><File Name='f'/></Directory>"
        "</Product>");
    // No scan has marked the directory as needing an update, so Download returns 1, does not visit
    // the file and does not create the directory.
    EXPECT_EQ(1, ChildAt(tree.node(), 0)->Download(0, nullptr, dir.path().c_str()));
    EXPECT_FALSE(Exists(dir / "new"));
}

TEST(TreeDestructionTest, DeepAndLongTreesAreFreedOnceWithoutRecursion) {
    int destroyed = 0;
    {
        auto root = std::make_unique<ProbeNode>("root", nullptr, &destroyed);
        ManifestNode* parent = root.get();
        // A destructor that recursed into the children would need stack space for every one of
        // these 100,000 levels.
        for (int level = 0; level < 100000; ++level) {
            parent = AppendChild(parent, std::make_unique<ProbeNode>("deep", nullptr, &destroyed));
        }
        // This node and the first file below it get no counter, so they are missing from the
        // expected total.
        ManifestNode* list = AppendChild(root.get(), std::make_unique<ProbeNode>("list"));
        ManifestNode* last = AppendChild(list, std::make_unique<ProbeNode>("file"));
        for (int i = 0; i < 100000; ++i) {
            auto next = std::make_unique<ProbeNode>("file", nullptr, &destroyed);
            ManifestNode* added = next.get();
            // Linked by hand because AppendChild walks from the first child every time, which
            // would make 100,000 appends quadratic. These nodes have no parent or previous link,
            // so freeing them has to work from the owning links alone.
            last->SetNextSibling(std::move(next));
            last = added;
        }
    }
    // The root, the 100,000 levels and the 100,000 siblings. A lower number would mean a leak, a
    // higher one a node destroyed twice.
    EXPECT_EQ(1 + 100000 + 100000, destroyed);
}

TEST(TreeDestructionTest, ManifestWithAHundredThousandFilesInOneDirectory) {
    std::string xml = "<Product Name='P'><Directory Name='d'>";
    for (int i = 0; i < 100000; ++i) {
        xml += "<File Name='f" + std::to_string(i) + "'/>";
    }
    xml += "</Directory></Product>";
    RecordingPatcher patcher(Notation::Tree);
    Tree tree = BuildTree(&patcher, xml);
    EXPECT_EQ(100000u, tree.top->CountFiles(nullptr, 0));
    // Destroying the tree is the step under test: its files form one chain of 100,000 siblings,
    // each owning the next.
    tree.top.reset();
}

}  // namespace
