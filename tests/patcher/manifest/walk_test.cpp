// Distributions: selection, restriction, look-up, and the common pattern of their walks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Checks which nodes a walk visits, in what order and with which flags. Trees come from XML, then
// probe nodes are hung into them; each probe writes its label, the operation and the flags to the
// shared list of calls, which the tests compare as a whole. Selection and restriction are checked
// through the distributions' active state, and the change list is tested on its own at the end.
class WalkTest : public ::testing::Test {
  protected:
    Tree Build(const std::string& xml) { return BuildTree(&patcher_, xml); }
    // The tree takes ownership, so the returned pointer lasts as long as the tree. The cast is
    // valid because AppendChild returns the very node it was given.
    ProbeNode* Probe(ManifestNode* parent, const std::string& label, int downloadResult = 0) {
        auto probe = std::make_unique<ProbeNode>(label, &calls_);
        probe->downloadResult = downloadResult;
        return static_cast<ProbeNode*>(AppendChild(parent, std::move(probe)));
    }
    RecordingPatcher patcher_{Notation::Tree};
    // The probes write here through a raw pointer. Trees are local to the tests and so are gone
    // before this list.
    std::vector<std::string> calls_;
    TempDir base_;
};

TEST_F(WalkTest, OptionalDistributionsStartDeselectedWithEverythingBelowThem) {
    Tree tree = Build(
        "<Product Name='P'><Distribution Name='addon' Optional='yes'>"
        "<Distribution Name='inner'/></Distribution><Distribution Name='core'/></Product>");
    // Look-up by name ignores letter case.
    Distribution* addon = tree.top->FindDistribution("ADDON");
    Distribution* inner = tree.top->FindDistribution("inner");
    ASSERT_TRUE(addon && inner);
    EXPECT_TRUE(tree.top->IsActive());
    EXPECT_FALSE(addon->IsActive());
    // Inner has no Optional attribute; it is optional because its parent is.
    EXPECT_TRUE(inner->IsOptional());
    EXPECT_FALSE(inner->IsActive());
    EXPECT_TRUE(tree.top->FindDistribution("core")->IsActive());

    addon->SetSelectedRecursive(true, kSelectionForced);
    EXPECT_TRUE(inner->IsActive());
    addon->SetSelectedRecursive(false, kSelectionForced);
    EXPECT_FALSE(inner->IsActive());
}

TEST_F(WalkTest, DistributionsAfterPlainChildrenAreFoundAndSelected) {
    // The file comes first on purpose: a search that ended at the first plain child would miss
    // both distributions.
    Tree tree = Build(
        "<Product Name='P'><File Name='f'/><Distribution Name='late' Optional='1'>"
        "<File Name='g'/><Distribution Name='later'/></Distribution></Product>");
    Distribution* late = tree.top->FindDistribution("late");
    ASSERT_NE(nullptr, late);
    ASSERT_NE(nullptr, tree.top->FindDistribution("Later"));
    EXPECT_EQ(nullptr, tree.top->FindDistribution("missing"));
    late->SetSelectedRecursive(true, kSelectionChosen);
    EXPECT_TRUE(tree.top->FindDistribution("later")->IsActive());
}

TEST_F(WalkTest, RestrictedFileExcludesTheDistributionAndLaterItsChildren) {
    // The root must lie inside the game directory (the working directory).
    TempDir base(std::filesystem::current_path().string());
    std::string root = base.path();
    Tree tree = Build("<Product Name='P'><Distribution Name='beta' Restricted='yes' Root='" + root +
                      "' RestrictedFile='beta.key'><Distribution Name='sub'/></Distribution>"
                      "<Distribution Name='open' Restricted='yes' RestrictedFile=''/></Product>");
    Distribution* beta = tree.top->FindDistribution("beta");
    Distribution* sub = tree.top->FindDistribution("sub");
    // With beta.key absent, beta turns inactive. Its child was evaluated against the parent's
    // state from before this call, so each change of beta reaches sub one call later.
    tree.top->CollectState();
    EXPECT_FALSE(beta->IsActive());
    EXPECT_TRUE(sub->IsActive());  // it saw the parent's earlier result
    EXPECT_TRUE(tree.top->FindDistribution("open")->IsActive());
    tree.top->CollectState();
    EXPECT_FALSE(sub->IsActive());

    // The key must lie in the distribution's Root. Once it is there beta recovers at the next
    // call, and sub again one call after that.
    WriteFile(base / "beta.key", "key");
    tree.top->CollectState();
    EXPECT_TRUE(beta->IsActive());
    tree.top->CollectState();
    EXPECT_TRUE(sub->IsActive());
}

TEST_F(WalkTest, ChildDistributionsBeforeTheFirstPlainChildGetTheCallersFlags) {
    Tree tree = Build("<Product Name='P'><Distribution Name='before'/></Product>");
    DistributionNode* top = tree.node();
    DistributionNode* before = tree.top->FindDistribution("before")->GetNode();
    Probe(before, "b");
    Probe(top, "file");
    // A second child distribution after the first plain child.
    auto after = std::make_unique<DistributionNode>();
    Tree late = Build("<Product Name='after'/>");
    ManifestNode* afterNode = AppendChild(top, std::move(after));
    // The appended node is filled from its own small document. By now top has three children, so
    // ChildAt(top, 1) is the probe in front of the new node.
    afterNode->Parse(xmlDocGetRootElement(late.document.get()), top, ChildAt(top, 1), nullptr,
                     nullptr, nullptr);
    Probe(afterNode, "a");
    // Plain children and whatever follows them get the caller's flags combined with these: 0x100 |
    // 0x10002 = 0x10102. In CountFiles and Download, "before" does not receive the 0x10000, and
    // its own 2 makes 0x102.
    tree.top->SetFlags(0x10002);

    tree.top->CountFiles(nullptr, 0x100);
    tree.top->SumTotalSize(nullptr, 0x100);
    tree.top->Download(base_.path().c_str());
    const std::vector<std::string> expected = {
        // CountFiles: "before" gets 0x100 and adds its own 2.
        "b count 102", "file count 10102", "a count 10102",
        // SumTotalSize gives every child the combined flags.
        "b total 10102", "file total 10102", "a total 10102",
        // Download starts from flags 0.
        "b download 2", "file download 10002", "a download 10002"};
    EXPECT_EQ(expected, calls_);
}

TEST_F(WalkTest, InactiveDistributionVisitsOnlyItsChildDistributions) {
    Tree tree = Build("<Product Name='P'><Distribution Name='off' Optional='y'/></Product>");
    DistributionNode* off = tree.top->FindDistribution("off")->GetNode();
    // The inactive distribution ends up with three children: a probe, a distribution and another
    // probe. Only what lies in the middle one may be visited.
    Probe(off, "file1");
    Tree inner = Build("<Product Name='inner'/>");
    ManifestNode* innerNode = AppendChild(off, std::make_unique<DistributionNode>());
    innerNode->Parse(xmlDocGetRootElement(inner.document.get()), off, ChildAt(off, 0), nullptr,
                     nullptr, nullptr);
    // Selected by itself, while the distribution around it stays deselected.
    innerNode->GetDistribution()->SetSelected(true, kSelectionChosen);
    Probe(innerNode, "innerfile");
    Probe(off, "file2");

    // A probe answers 1 to each count, so the sum equals the number of probes visited.
    EXPECT_EQ(1u, tree.top->CountFiles(nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"innerfile count 2"}), calls_);
}

TEST_F(WalkTest, StopCodesEndTheDownloadWalkOtherCodesAreKept) {
    struct Case {
        std::vector<int> codes;
        int expected;
        size_t visited;
    };
    // Codes are what the probes return in order. In the fourth case 3 is kept and the walk goes
    // on; the write error then replaces it and ends the walk after two visits, so 5 is never
    // returned.
    const Case cases[] = {
        {{0, 0, 0}, 0, 3},
        // A directory with nothing to do keeps the flag.
        {{0, 1, 0}, 1, 3},
        // A later non-zero code replaces an earlier one.
        {{0, 7, 0, 9, 0}, 9, 5},
        {{3, kResultWrite, 5}, kResultWrite, 2},
        {{kResultCancelled, 0}, kResultCancelled, 1},
        {{kResultOutput, 0}, kResultOutput, 1},
        {{kResultGzip, 0}, kResultGzip, 1},
    };
    for (const Case& c : cases) {
        // The list belongs to the fixture and would otherwise carry the calls of earlier cases
        // into the count.
        calls_.clear();
        Tree tree = Build("<Product Name='P'/>");
        for (int code : c.codes) {
            Probe(tree.node(), "f", code);
        }
        // Set beforehand so that the last check can tell whether the walk cleared it, which
        // happens only when the result is 0.
        tree.node()->SetNeedsUpdate(true);
        EXPECT_EQ(c.expected, tree.top->Download(base_.path().c_str()));
        EXPECT_EQ(c.visited, calls_.size());
        EXPECT_EQ(c.expected != 0, tree.node()->GetNeedsUpdate());
    }
}

TEST_F(WalkTest, StopCodeEndsTheEnclosingDistributionsToo) {
    Tree tree = Build("<Product Name='P'><Distribution Name='inner'/></Product>");
    // 41 comes back as kResultWrite, a stop code. It ends the inner walk and the outer one too, so
    // the probe after the inner distribution gets no call.
    Probe(tree.top->FindDistribution("inner")->GetNode(), "inner", 41);
    Probe(tree.node(), "outer");
    EXPECT_EQ(kResultWrite, tree.top->Download(base_.path().c_str()));
    EXPECT_EQ((std::vector<std::string>{"inner download 2"}), calls_);
}

TEST_F(WalkTest, CancelledEngineStopsScanAndDownload) {
    Tree tree = Build("<Product Name='P'/>");
    Probe(tree.node(), "f");
    patcher_.SetCancelled(true);
    tree.top->Scan(base_.path().c_str());
    // A walk cancelled before it starts answers kResultOk, not kResultCancelled, so this result
    // does not tell a caller about the cancel.
    EXPECT_EQ(kResultOk, tree.top->Download(base_.path().c_str()));
    EXPECT_TRUE(calls_.empty());
}

TEST(ChangeListTest, VersionsAscendAndEqualVersionsKeepTheirOrder) {
    ChangeList list;
    // Inserted as 5, 2, 5, -1 and read back as -1, 2, 5, 5. Negative versions sort first, and an
    // equal version goes behind the ones already there.
    list.Insert(5, "first five");
    list.Insert(2, "two");
    list.Insert(5, "second five");
    list.Insert(-1, "minus one");
    std::vector<std::string> texts;
    const ChangeEntry* previous = nullptr;
    for (const ChangeEntry* entry = list.First(); entry; entry = entry->next.get()) {
        // Checks the back link at every step; for the first entry it must be null.
        EXPECT_EQ(previous, entry->previous);
        EXPECT_EQ(entry->text, entry->downloadedText);
        texts.push_back(entry->text);
        previous = entry;
    }
    EXPECT_EQ((std::vector<std::string>{"minus one", "two", "first five", "second five"}), texts);
}

}  // namespace
