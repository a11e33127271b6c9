// Manifest retrieval against a real nginx and, for answers nginx will not give, the fault
// server: connection types, the rerun marker, authorisation, validation, product roots, change
// logs and external manifests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/manifest/distribution.h"
#include "platform/file.h"
#include "platform/path.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Runs manifest retrieval from the request to the finished tree and checks what a caller can see:
// the result, the events and error codes, the log and the driver's state. The fixture gives each
// test its own directory, nginx and patcher; a test puts documents on a server, calls Initialize
// and inspects the outcome. Documents with fixed content come from nginx, while answers that
// change between requests or must be counted come from a FaultServer. A few tests skip the
// download and plant a document or server address in the driver through its test peer.
const char kValidManifest[] =
    "<HaldenPatcher Version='2'><Product Name='Crownfall'><File Name='a'/></Product>"
    "</HaldenPatcher>";

// The first request gets first, every later one later: decided per request, so a fast client
// cannot see the first answer twice.
Route FirstThen(std::string first, std::string later) {
    // Shared, so that copies of the generator count together; an atomic member captured by value
    // would also make the lambda impossible to copy.
    auto answered = std::make_shared<std::atomic<int>>(0);
    Route route;
    route.mode = Route::Mode::Generated;
    route.generate = [answered, first = std::move(first), later = std::move(later)](
                         uint64_t, std::string* piece) {
        *piece = answered->fetch_add(1) == 0 ? first : later;
        return false;
    };
    return route;
}

class RetrievalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Names without a directory resolve here, so PatchTest.xml, spatchfile_0.xml and
        // local.xml, used further down, all land in the temporary directory.
        ASSERT_EQ(0, chdir(work_.path().c_str()));
        // A proxy set in the environment could divert the requests meant for the servers on
        // 127.0.0.1.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        // Opened before any Initialize so the log covers the whole retrieval. A test that replaces
        // patcher_ gets a new driver on which this channel has not been opened.
        driver()->OpenLogChannel(0, (work_ / "patch.log").c_str(), "w");
        patcher_->SetAutoScan(false);
    }
    // Destroys the patcher while work_ and nginx_ still exist, since members go after TearDown. A
    // FaultServer local to a test body is already gone by this time.
    void TearDown() override { patcher_.reset(); }

    PatchDriver* driver() { return DriverOf(*patcher_); }
    bool Initialize(uint16_t port, const char* path = "/manifest.xml") {
        // The tests read events and driver state straight after this call, so they depend on
        // kFlagWait to have the retrieval finished on return.
        return patcher_->Initialize("127.0.0.1", port, path, kFlagWait);
    }
    std::vector<std::string> Log() { return LogTexts(work_ / "patch.log"); }
    // Serves gzip-compressed text at relative on nginx.
    void Serve(const std::string& relative, const std::string& text) {
        // Stored compressed whatever the name says, which is why the Changes elements that point
        // at a served text carry Compressed.
        WriteFile(nginx_.file(relative), Gzip(text));
    }

    TempDir work_;
    NginxServer nginx_;
    std::unique_ptr<RecordingPatcher> patcher_;
};

TEST_F(RetrievalTest, RealisticManifestBuildsTheWholeTree) {
    std::string root = work_ / "product";
    // The Addon distribution has the root ::WindowsHome::, which is expected to resolve to this
    // directory below.
    setenv("windir", (work_ / "windows").c_str(), 1);
    Serve(
        "patch/manifest.xml",
        "<HaldenPatcher Version='3'><Product Name='Crownfall' Root='" + root +
            "'>"
            "<Changes RemotePath='changes/v5.txt' Version='5' Compressed='yes'/>"
            "<Changes RemotePath='changes/v3.txt' Version='3' Compressed='yes'/>"
            "<Changes RemotePath='changes/m.txt' Version='1' MaintenanceType='yes' Compressed='1'/>"
            "<File Name='game.exe' TotalSize='10' CRC='77'>"
            "<DeltaFile FilePath='deltas/game.d' CRC='7' DownloadSize='3'/></File>"
            "<Directory Name='maps'><Directory Name='sub'><File Name='m.map'/></Directory>"
            "</Directory>"
            "<Distribution Name='Addon' Optional='yes' Root='::WindowsHome::'>"
            "<File Name='a.pak'/></Distribution>"
            "<Distribution Name='Extra' RemotePath='external/extra.xml'/>"
            "</Product></HaldenPatcher>");
    Serve("changes/v5.txt", "five");
    Serve("changes/v3.txt", "three");
    Serve("changes/m.txt", "maintenance");
    Serve("external/extra.xml",
          "<HaldenPatcher><Distribution Title='Extra content'><File Name='x1'/></Distribution>"
          "<Distribution><File Name='x2'/></Distribution></HaldenPatcher>");

    ASSERT_TRUE(Initialize(nginx_.port(), "/patch/manifest.xml"));
    EXPECT_TRUE(PatchDriverTestPeer(driver()).initialised.load());
    EXPECT_EQ(3, PatchDriverTestPeer(driver()).manifestVersion);
    EXPECT_EQ(root, std::string(PatchDriverTestPeer(driver()).productRoot));
    EXPECT_TRUE(Exists(root));
    // Index 0 holds the ordinary change texts, index 1 those marked with MaintenanceType.
    ASSERT_TRUE(PatchDriverTestPeer(driver()).changeLogs[0]);
    const ChangeEntry* first = PatchDriverTestPeer(driver()).changeLogs[0]->First();
    ASSERT_TRUE(first && first->next);
    // The manifest lists version 5 before version 3, yet the log runs from the lowest version up.
    EXPECT_EQ("three", first->text);
    EXPECT_EQ("five", first->next->text);
    ASSERT_TRUE(PatchDriverTestPeer(driver()).changeLogs[1]);
    EXPECT_EQ("maintenance", PatchDriverTestPeer(driver()).changeLogs[1]->First()->text);

    Distribution* top = PatchDriverTestPeer(driver()).topDistribution.get();
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(3u, top->GetChangeList()->Count());  // read by the top distribution as well
    // game.exe, m.map, x1 and x2: Addon is deselected.
    EXPECT_EQ(4u, top->CountFiles(nullptr, 0));
    // Found although the manifest spells it Addon, so the lookup ignores case. The deselected
    // distribution is left out of the file count but stays in the tree.
    Distribution* addon = patcher_->FindDistribution("addon");
    ASSERT_NE(nullptr, addon);
    EXPECT_STREQ((work_ / "windows").c_str(), addon->GetLocalPath());
    Distribution* extra = patcher_->FindDistribution("Extra");
    ASSERT_NE(nullptr, extra);
    // The title comes from the first Distribution element of the external document, which is
    // merged into the node that included it instead of becoming a child.
    EXPECT_STREQ("Extra content", extra->GetTitle());
    ASSERT_EQ(2, CountChildren(extra->GetNode()));  // the second element's children follow
    EXPECT_STREQ("x2", ChildAt(extra->GetNode(), 1)->GetName());

    std::vector<std::string> events = patcher_->Events();
    // The full list is compared, so an unexpected error report in a successful run would fail here
    // as well.
    EXPECT_EQ((std::vector<std::string>{"type 0", "product Crownfall", "initialized true"}),
              events);
    EXPECT_TRUE(ContainsInOrder(
        Log(), {"Memory Download Internet Type 0 Begin...\n",
                "Memory Download of XML Operation Complete.\n", "Verifying Download...\n",
                "Memory Verification Start...\n", "Memory Download Internet Type 0 Successful.\n",
                "Memory Download Successful.\n", "Contents valid; Continuing Initialization...\n",
                "Checking XML for Product...\n", "Checking XML for Root Paths...\n"}));
}

TEST_F(RetrievalTest, RerunMarkerFetchesTheManifestAgain) {
    FaultServer server;
    server.Set("/manifest.xml",
               FirstThen("<HTML><TITLE>_rerun_xml_script_</TITLE></HTML>", kValidManifest));
    // The first answer carries the marker and the second the manifest, which makes two requests
    // within one Initialize.
    bool initialised = Initialize(server.port());
    EXPECT_TRUE(initialised);
    EXPECT_EQ(2u, server.RequestCount());
}

TEST_F(RetrievalTest, EndlessRerunMarkerGivesUp) {
    FaultServer server;
    server.Set("/manifest.xml", Route::Ok("<TITLE>_rerun_xml_script_</TITLE>"));
    EXPECT_FALSE(Initialize(server.port()));
    std::vector<int> codes = patcher_->ErrorCodes();
    // Four rerun failures match the four connection types that an unusable answer runs through,
    // and the last code reports that none of them worked.
    EXPECT_EQ((std::vector<int>{kResultRerunFailed, kResultRerunFailed, kResultRerunFailed,
                                kResultRerunFailed, kResultNoConnection}),
              codes);
}

TEST_F(RetrievalTest, AuthorizationPageEndsAtOnce) {
    FaultServer server;
    server.Set("/manifest.xml", Route::Unauthorized());
    EXPECT_FALSE(Initialize(server.port()));
    // A refused user is final: one request, where a page that is not XML costs four, and no
    // kResultNoConnection after the authentication error.
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ(
        (std::vector<std::string>{"29 Authentication failed for user.\n", "initialized false"}),
        patcher_->Events());
    EXPECT_FALSE(PatchDriverTestPeer(driver()).manifestDocument);
}

TEST_F(RetrievalTest, EveryConnectionTypeIsTriedOnceInOrder) {
    FaultServer server;
    server.Set("/manifest.xml", Route::Ok("this is not xml"));
    // The remembered type goes first and the others follow in ascending order without repeating
    // it: 2, then 0, 1, 3.
    driver()->SetConnectionType(2);
    EXPECT_FALSE(Initialize(server.port()));
    EXPECT_EQ(4u, server.RequestCount());
    std::vector<std::string> begins;
    for (const std::string& line : Log()) {
        if (line.find("Begin...") != std::string::npos) {
            begins.push_back(line);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"Memory Download Internet Type 2 Begin...\n",
                                        "Memory Download Internet Type 0 Begin...\n",
                                        "Memory Download Internet Type 1 Begin...\n",
                                        "Memory Download Internet Type 3 Begin...\n"}),
              begins);
    // The single attempts leave their traces in the log; the caller gets one error code for the
    // whole series.
    EXPECT_EQ((std::vector<int>{kResultNoConnection}), patcher_->ErrorCodes());
    EXPECT_TRUE(ContainsInOrder(Log(), {"Memory Download Operation Failed.\n"}));
}

TEST_F(RetrievalTest, FailingRememberedTypeHandsOverToTheNextOne) {
    FaultServer server;
    // The first answer is well-formed XML with the wrong root, so it is validation that turns type
    // 2 down, not the transfer.
    server.Set("/manifest.xml", FirstThen("<Other/>", kValidManifest));
    driver()->SetConnectionType(2);
    bool initialised = Initialize(server.port());
    EXPECT_TRUE(initialised);
    // The successful type replaces the remembered 2.
    EXPECT_EQ(0, driver()->GetConnectionType());
    EXPECT_TRUE(ContainsInOrder(
        Log(), {"Memory Download failed.  Trying file download...\n", "Root element is Other\n",
                "Memory Download Internet Type 2 Unsuccessful.\n",
                "Memory Download Internet Type 0 Successful.\n"}));
    std::vector<std::string> events = patcher_->Events();
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "type 0"));

    // The type that worked is the first one tried next time; unchanged, it is not announced.
    EXPECT_TRUE(Initialize(server.port()));
    events = patcher_->Events();
    // Still one after two runs: the first announced the change from 2 to 0, the second started
    // with 0 and had nothing to announce.
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "type 0"));
}

TEST_F(RetrievalTest, ValidationFailuresReleaseTheDocument) {
    struct Case {
        const char* xml;
        const char* error;
    };
    // The rows fail at successive steps: the root has the wrong name, the root holds text and a
    // comment but no element, and the first element is not a Product.
    const Case cases[] = {
        {"<Other/>", "61 Document of the wrong type, HaldenPatcher expected\n"},
        {"<HaldenPatcher>text<!-- c --></HaldenPatcher>", "61 No Product element found\n"},
        {"<HaldenPatcher><Distribution/></HaldenPatcher>",
         "61 Outer node of the wrong type, Product expected\n"},
    };
    for (const Case& c : cases) {
        // A new patcher for each row keeps the events of one row out of the comparison of the
        // next.
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        // Planted directly, so validation runs without a server or a download.
        PatchDriverTestPeer(driver()).manifestDocument = ParseXml(c.xml);
        EXPECT_FALSE(driver()->ValidateManifest());
        EXPECT_FALSE(PatchDriverTestPeer(driver()).manifestDocument);
        EXPECT_FALSE(PatchDriverTestPeer(driver()).initialised.load());
        EXPECT_EQ((std::vector<std::string>{c.error}), patcher_->Events()) << c.xml;
    }
    // The first row's document can still be read from PatchTest.xml after the other two rows have
    // run.
    EXPECT_NE(std::string::npos, ReadFile(work_ / "PatchTest.xml").find("<Other/>"));

    patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
    // Element names match in any case, and a comment ahead of the product is skipped.
    PatchDriverTestPeer(driver()).manifestDocument =
        ParseXml("<haldenpatcher><!-- first --><PRODUCT Name='lower'/></haldenpatcher>");
    EXPECT_TRUE(driver()->ValidateManifest());
    EXPECT_TRUE(PatchDriverTestPeer(driver()).initialised.load());
    EXPECT_EQ("lower", *PatchDriverTestPeer(driver()).productName);
    // The tree holds what it needs; the document goes once the tree is built.
    EXPECT_FALSE(PatchDriverTestPeer(driver()).manifestDocument);
    EXPECT_NE(nullptr, driver()->GetTopDistribution());
}

TEST_F(RetrievalTest, ProductRoots) {
    // A root on the current drive, outside the game directory, is refused.
    patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
    driver()->SetProductRoot("\\Games\\X");
    EXPECT_STREQ("", PatchDriverTestPeer(driver()).productRoot);
    EXPECT_EQ(platform::GetCurrentDirectory(), PatchDriverTestPeer(driver()).savedDirectory);
    EXPECT_EQ((std::vector<int>{kResultUnsafePath}), patcher_->ErrorCodes());
    // The same form inside it is the drive and the text.
    const std::string inside = work_ / "inside";
    // Each form needs a new patcher because a root, once accepted, is kept; the check with "other"
    // below shows this.
    patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
    driver()->SetProductRoot(inside.c_str());
    EXPECT_EQ(std::string(platform::DrivePrefix()) + inside,
              PatchDriverTestPeer(driver()).productRoot);

    patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
    // A bare name is not taken as a root. The root stays empty, and creating an empty root counts
    // as success.
    driver()->SetProductRoot("X");
    EXPECT_STREQ("", PatchDriverTestPeer(driver()).productRoot);
    EXPECT_TRUE(driver()->CreateProductRoot());

    // A later validation keeps the root and recreates it when it has gone.
    std::string root = work_ / "root";
    driver()->SetProductRoot(root.c_str());
    // The second call does not replace the root set by the first.
    driver()->SetProductRoot((work_ / "other").c_str());
    EXPECT_EQ(root, PatchDriverTestPeer(driver()).productRoot);
    EXPECT_TRUE(Exists(root));

    patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
    // 302 characters in all. The path is refused with an error and the root stays empty; it is not
    // cut to fit.
    driver()->SetProductRoot(("C:" + std::string(300, 'r')).c_str());
    EXPECT_STREQ("", PatchDriverTestPeer(driver()).productRoot);
    EXPECT_EQ((std::vector<int>{kResultPath}), patcher_->ErrorCodes());
}

TEST_F(RetrievalTest, ExternalManifestErrors) {
    Serve("notxml", "plain words");
    Serve("product", "<Product Name='wrong'/>");
    Serve("manifest.xml",
          "<HaldenPatcher><Product Name='P'><Distribution Name='a' RemotePath='notxml'/>"
          "<Distribution Name='b' RemotePath='product'/></Product></HaldenPatcher>");
    EXPECT_TRUE(Initialize(nginx_.port()));
    // The text that is not XML fails to parse twice, once from memory and once from the downloaded
    // file. The other document parses but has the wrong root, which gives the one type error.
    EXPECT_EQ((std::vector<int>{kResultManifestParse, kResultManifestParse, kResultManifestType}),
              patcher_->ErrorCodes());
    // A failed include leaves its distribution in the tree without children, and Initialize still
    // succeeds.
    EXPECT_EQ(0, CountChildren(patcher_->FindDistribution("a")->GetNode()));
}

TEST_F(RetrievalTest, SelfIncludingExternalManifestStops) {
    // The document names itself, so following it blindly would never end. The include is stopped
    // with one error and the rest of the manifest stays usable.
    Serve("loop.xml", "<HaldenPatcher><Distribution RemotePath='loop.xml'/></HaldenPatcher>");
    Serve("manifest.xml",
          "<HaldenPatcher><Product Name='P'><Distribution Name='a' RemotePath='loop.xml'/>"
          "</Product></HaldenPatcher>");
    EXPECT_TRUE(Initialize(nginx_.port()));
    EXPECT_EQ((std::vector<int>{kResultExternalManifest}), patcher_->ErrorCodes());
}

// Deepest node below top, counting levels.
int TreeDepth(ManifestNode* top) {
    int deepest = 0;
    // An explicit stack instead of recursion, so measuring a very deep tree does not use up the
    // call stack. The top counts as level 0.
    std::vector<std::pair<ManifestNode*, int>> pending{{top, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (ManifestNode* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
            // A child is one level below its parent; the order of the visits does not matter, as
            // the maximum is all that is kept.
            pending.push_back({child, depth + 1});
        }
    }
    return deepest;
}

TEST_F(RetrievalTest, ExternalManifestsCannotDeepenTheTreeWithoutBound) {
    // Each external document nests 250 distributions, the innermost naming the next document.
    for (int level = 1; level <= 3; ++level) {
        // The third document has no successor, and the empty name selects the file element below.
        std::string next = level < 3 ? "ext" + std::to_string(level + 1) + ".xml" : "";
        std::string xml = "<HaldenPatcher>";
        for (int i = 0; i < 250; ++i) {
            xml += "<Distribution>";
        }
        // The innermost distribution gets either the file or the next include, together with its
        // own closing tag.
        xml += next.empty() ? "<File Name='f'/></Distribution>"
                            : "<Distribution RemotePath='" + next + "'/></Distribution>";
        // Starts at 1 because one closing tag is already written: 1 + 249 closes the 250 opened.
        for (int i = 1; i < 250; ++i) {
            xml += "</Distribution>";
        }
        Serve("ext" + std::to_string(level) + ".xml", xml + "</HaldenPatcher>");
    }
    Serve("manifest.xml",
          "<HaldenPatcher><Product Name='P'><Distribution RemotePath='ext1.xml'/></Product>"
          "</HaldenPatcher>");
    EXPECT_TRUE(Initialize(nginx_.port()));
    Distribution* top = PatchDriverTestPeer(driver()).topDistribution.get();
    // Three documents of 250 levels would nest about 750 deep. The tree is cut exactly at the
    // limit, and Initialize still succeeds.
    EXPECT_EQ(kMaxTreeDepth, TreeDepth(top->GetNode()));
    EXPECT_EQ(0u, top->CountFiles(nullptr, 0));  // the file lay below the deepest level
    // No result is checked; the scan merely has to get through a tree of the greatest depth and
    // return.
    top->Scan(work_.path().c_str());
}

TEST_F(RetrievalTest, ExternalManifestComesFromTheFileWhenMemoryFails) {
    FaultServer server;
    server.Set(
        "/manifest.xml",
        Route::Ok("<HaldenPatcher><Product Name='P'>"
                  "<Distribution Name='ext' RemotePath='ext.xml'/></Product></HaldenPatcher>"));
    // The attempt in memory gets the broken text, the file download that follows gets the real
    // document.
    server.Set("/ext.xml", FirstThen("not xml yet",
                                     "<HaldenPatcher><Distribution><File Name='late'/>"
                                     "</Distribution></HaldenPatcher>"));
    bool initialised = Initialize(server.port());
    EXPECT_TRUE(initialised);
    // The failed first attempt stays visible as one parse error even though the include succeeds
    // in the end.
    EXPECT_EQ((std::vector<int>{kResultManifestParse}), patcher_->ErrorCodes());
    ManifestNode* ext = patcher_->FindDistribution("ext")->GetNode();
    ASSERT_EQ(1, CountChildren(ext));
    EXPECT_STREQ("late", ChildAt(ext, 0)->GetName());
    // One request for the manifest and two for ext.xml.
    EXPECT_EQ(3u, server.RequestCount());
    EXPECT_FALSE(Exists(work_ / "spatchfile_0.xml"));  // the downloaded copy is deleted
}

TEST_F(RetrievalTest, MissingChangeTextsAndExternalFilesDoNotStopTheRetrieval) {
    Serve("manifest.xml",
          "<HaldenPatcher><Product Name='P'><Changes RemotePath='missing.txt'/>"
          "<Distribution Name='d'><Changes RemotePath='gone.txt'/><File Name='f'/></Distribution>"
          "<Distribution Name='e' RemotePath='nothere.xml'/></Product></HaldenPatcher>");
    EXPECT_TRUE(Initialize(nginx_.port()));
    EXPECT_TRUE(PatchDriverTestPeer(driver()).initialised.load());
    EXPECT_FALSE(patcher_->IsCancelled());
    // When no text could be fetched there is no change log at all, not an empty one; the same
    // holds for the distribution's list below.
    EXPECT_FALSE(PatchDriverTestPeer(driver()).changeLogs[0]);
    EXPECT_EQ(nullptr, patcher_->FindDistribution("d")->GetChangeList());
    // The include reports its own failure; the downloads behind it report nothing.
    std::vector<int> codes = patcher_->ErrorCodes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(kResultExternalManifest, codes.back());
    EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), kResultRead));
}

TEST_F(RetrievalTest, CancelledBuildIncludesNothingAndReportsNothing) {
    FaultServer server;
    server.Set("/ext.xml", Route::Ok("<HaldenPatcher><Distribution><File Name='x'/></Distribution>"
                                     "</HaldenPatcher>"));
    FaultServer stopped;
    // Read before the server stops. Afterwards nothing of this test listens on the port, so an
    // attempt to connect would fail and be reported.
    const uint16_t deadPort = stopped.port();
    stopped.Stop();
    // Initialize is not called here, so the address that relative paths are fetched from has to be
    // set by hand.
    PatchDriverTestPeer(driver()).serverHost = "127.0.0.1";
    PatchDriverTestPeer(driver()).port = server.port();
    // Must come before the tree is built, as the includes are fetched during the build.
    patcher_->SetCancelled(true);
    Tree tree = BuildTree(patcher_.get(),
                          "<Product Name='P'><Distribution Name='served' RemotePath='ext.xml'/>"
                          "<Distribution Name='down' Port='" +
                              std::to_string(deadPort) + "' RemotePath='ext.xml'/></Product>");
    // The two distributions cover different mistakes: fetching in spite of the cancellation would
    // give "served" a child, and trying "down" would add an error code.
    EXPECT_EQ(0, CountChildren(tree.top->FindDistribution("served")->GetNode()));
    EXPECT_EQ(std::vector<int>{}, patcher_->ErrorCodes());
}

TEST_F(RetrievalTest, ChangeTextsAreCutToTheirLimits) {
    // Longer than both limits checked below, 65535 for the product's log and 65536 for a
    // distribution's list.
    const std::string longText(70000, 'c');
    Serve("long.txt", longText);
    Serve("short.txt", "0123456789abcdef");
    Serve("manifest.xml",
          "<HaldenPatcher><Product Name='P'>"
          "<Changes RemotePath='long.txt' Compressed='yes' Version='2'/>"
          "<Changes RemotePath='short.txt' Compressed='yes' Version='1' DownloadSize='10'/>"
          "<Distribution Name='d'><Changes RemotePath='long.txt' Compressed='yes'/>"
          "<Changes RemotePath='short.txt' Compressed='yes' DownloadSize='999999999'/>"
          "</Distribution></Product></HaldenPatcher>");
    ASSERT_TRUE(Initialize(nginx_.port()));
    const ChangeEntry* product = PatchDriverTestPeer(driver()).changeLogs[0]->First();
    ASSERT_TRUE(product && product->next);
    // Version 1 comes first although it is listed second, and its DownloadSize of 10 cuts the 16
    // characters to ten.
    EXPECT_EQ("0123456789", product->text);
    EXPECT_EQ(65535u, product->next->text.size());
    const ChangeEntry* distribution = patcher_->FindDistribution("d")->GetChangeList()->First();
    ASSERT_TRUE(distribution && distribution->next);
    // These entries have no version and keep the order of the manifest, so the long text is first
    // here.
    EXPECT_EQ(65536u, distribution->text.size());
    // A declared size far above the real one changes nothing: the text keeps its 16 characters.
    EXPECT_EQ("0123456789abcdef", distribution->next->text);
}

// The product and its top distribution name the same texts: each is fetched once. The change
// log shows those above the player's version, newest first.
TEST_F(RetrievalTest, EachChangeTextIsFetchedOnceAndShownNewestFirst) {
    Serve("changes/v3.txt", "three\n");
    Serve("changes/v4.txt", "four");
    Serve("changes/v5.txt", "five\n");
    Serve("manifest.xml",
          "<HaldenPatcher Version='5'><Product Name='P'>"
          "<Changes RemotePath='changes/v4.txt' Compressed='yes' Version='4'/>"
          "<Changes RemotePath='changes/v5.txt' Compressed='yes' Version='5'/>"
          "<Changes RemotePath='changes/v3.txt' Compressed='yes' Version='3'/>"
          "</Product></HaldenPatcher>");
    ASSERT_TRUE(Initialize(nginx_.port()));
    // The top distribution holds all three texts as well, so the single requests counted below
    // show that they were not downloaded a second time for it.
    EXPECT_EQ(3u, PatchDriverTestPeer(driver()).topDistribution->GetChangeList()->Count());
    const std::string log = nginx_.AccessLog();
    for (const char* text : {"/changes/v3.txt", "/changes/v4.txt", "/changes/v5.txt"}) {
        size_t count = 0;
        // Moving on by one character after each hit counts all occurrences of the path in the
        // access log.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        EXPECT_EQ(1u, count) << text << "\n" << log;
    }
    EXPECT_EQ(5, patcher_->GetManifestVersion());
    // Versions 5 and 4 lie above 3; version 3 itself is left out. A blank line separates the
    // texts, and "four", served without a line end, is given one.
    EXPECT_EQ("five\n\nfour\n", patcher_->ReleaseChangeText(3));
    EXPECT_EQ("five\n\nfour\n\nthree\n", patcher_->ReleaseChangeText(0));
    // Nothing is newer than version 5, so the text is empty.
    EXPECT_EQ("", patcher_->ReleaseChangeText(5));
}

TEST_F(RetrievalTest, LocalManifestFileSkipsTheDownload) {
    WriteFile(work_ / "local.xml", kValidManifest);
    // The relative name is found because SetUp made work_ the current directory.
    EXPECT_TRUE(patcher_->InitializeFromFile("local.xml", kFlagWait));
    EXPECT_EQ(1u, PatchDriverTestPeer(driver()).topDistribution->CountFiles(nullptr, 0));
    // The success line of the memory download must be missing, while the validation line that
    // follows it in a normal run must be there.
    EXPECT_FALSE(ContainsInOrder(Log(), {"Memory Download Successful.\n"}));
    EXPECT_TRUE(ContainsInOrder(Log(), {"Contents valid; Continuing Initialization...\n"}));
}

}  // namespace
