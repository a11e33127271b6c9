// The dialog model without any toolkit: a renderer that records what it is told.
#include "Source/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Source/build_settings.h"
#include "Source/front_end.h"
#include "Source/patcher_window.h"
#include "Source/texts.h"
#include "shared/file.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::WindowHandle;

// Writes the calls that change visible text, bars or visibility into one list, in the order they
// arrive, so that a test can compare whole sequences. Creating and destroying dialogs, setting
// icons, processing events and Ask leave no entry; the expected lists below therefore don't
// mention them.
class RecordingRenderer : public platform::ui::Renderer {
  public:
    // The list belongs to the caller and must outlive the renderer.
    explicit RecordingRenderer(std::vector<std::string>* calls) : calls_(calls) {}
    const char* Name() const override { return "recording"; }
    bool CreateDialog(WindowHandle, const platform::ui::DialogTemplate&) override { return true; }
    void DestroyDialog(WindowHandle) override {}
    void Show(WindowHandle) override { calls_->push_back("show"); }
    void SetTitle(WindowHandle, const std::string& title) override {
        calls_->push_back("title " + title);
    }
    void SetControlText(WindowHandle, int id, const std::string& text) override {
        calls_->push_back(std::to_string(id) + " " + text);
    }
    void SetProgress(WindowHandle, int id, int position) override {
        // The word "bar" sets a progress entry apart from a text entry for a control: "1017 bar
        // 42" against "1016 ...".
        calls_->push_back(std::to_string(id) + " bar " + std::to_string(position));
    }
    void SetIcon(platform::ui::Image) override {}
    void ProcessEvents() override {}
    // Answers No without an entry, so a question asked through Ask can't be seen in the list.
    platform::ui::Answer Ask(const std::string&, const std::string&) override {
        return platform::ui::Answer::No;
    }
    void Tell(const std::string&, const std::string& text) override {
        calls_->push_back("tell " + text);
    }
    int Choose(const std::string&, const std::string& text,
               const std::vector<std::string>&) override {
        calls_->push_back("choose " + text);
        // Records the question and answers -1, which is no index into the choices.
        return -1;
    }

  private:
    std::vector<std::string>* calls_;
};

// Installs a fresh recording renderer for each test. calls_ is a member of the fixture and so
// still exists when TearDown releases the renderer that points to it.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override { SetRenderer(std::make_unique<RecordingRenderer>(&calls_)); }
    void TearDown() override { ReleaseRenderer(); }
    std::vector<std::string> calls_;
};

// The units change just above each power of 1024, not at it: 1024 bytes stay a plain number and
// 1048576 bytes still read as 1024.00 kb. A negative count is shown as it is, without a unit.
TEST(FormatTest, BytesDurationsAndClockTimes) {
    EXPECT_EQ("1024", FormatBytes(1024));
    EXPECT_EQ("1.00 kb", FormatBytes(1025));
    EXPECT_EQ("1024.00 kb", FormatBytes(1048576));
    EXPECT_EQ("1.00 mb", FormatBytes(1048577));
    // 3 << 29 is 1610612736, one and a half times 2^30; the int64_t keeps the shift from
    // overflowing an int.
    EXPECT_EQ("1.50 gb", FormatBytes(int64_t{3} << 29));
    EXPECT_EQ("-5", FormatBytes(-5));
    EXPECT_EQ("00:00:59", FormatDuration(59));
    // 3725 is 3600 + 2 * 60 + 5.
    EXPECT_EQ("01:02:05", FormatDuration(3725));
    // Clock times depend on the local zone, so it is fixed before they are checked. The setting
    // stays in force for the tests that run later in the same process.
    setenv("TZ", "UTC", 1);
    tzset();
    // 423 seconds after midnight is 00:07:03; hour 0 is written as 12 am, and hour 12 below as 12
    // pm.
    EXPECT_EQ("12:07:03am", FormatClockTime(7 * 60 + 3));
    EXPECT_EQ("01:00:00pm", FormatClockTime(13 * 3600));
    EXPECT_EQ("12:00:00pm", FormatClockTime(12 * 3600));
}

// Besides filling in the size, the question is expected to break after its sentence: the blank in
// ". Ready?" becomes a line feed.
TEST(FormatTest, ActivityLabelsAndTheDownloadQuestion) {
    // A busy server's wait (7) reads "Please wait" as the waiting activity does.
    const int expected[] = {566, 565, 304, 567, 564, 568, 569, 569, 566};
    // The activity is the index into expected. Activities 0 and 8 share label 566, and 6 and 7
    // share 569.
    for (int activity = 0; activity < 9; ++activity) {
        EXPECT_EQ(expected[activity], ActivityLabelId(activity)) << activity;
    }
    // A single byte would round to 0.00 but must show as 0.01. 5 << 19 is 2621440 bytes, 2.5 times
    // 1048576, and one byte less than 2 MB reads as 2.00.
    EXPECT_EQ("0.01", DownloadSizeText(1));
    EXPECT_EQ("2.50", DownloadSizeText(5 << 19));
    EXPECT_EQ("2.00", DownloadSizeText((2 << 20) - 1));
    // Only the first "%s" is filled; any other format mark in the table stays text.
    EXPECT_EQ("An update of 2.50 MB %n %s.\nReady?",
              DownloadQuestion("An update of %s MB %n %s. Ready?", "2.50"));
}

TEST(FormatTest, ChangeLogShowsCrLfAndDropsAnUnfinishedLastLine) {
    EXPECT_EQ("a\r\nb\r\n", ChangeLogDisplayText("a\nb\n", 4));
    // The length is 3 and "b" has no line feed behind it, so it is left out.
    EXPECT_EQ("a\r\n", ChangeLogDisplayText("a\nb", 3));
    EXPECT_EQ("", ChangeLogDisplayText("", 0));
}

TEST(TextTest, BuiltInWordingStandsInForAMissingTable) {
    EXPECT_STREQ("Checking for Updates", FrontEndText(570));
    EXPECT_STREQ("Crownfall Update", FrontEndText(261));
    // An ID without built-in wording gives the same placeholder that text_Get answers for a
    // missing ID.
    EXPECT_STREQ("Unknown TextID!", FrontEndText(9));
}

TEST(BuildSettingsTest, ManifestPathAndServerOverride) {
    EXPECT_STREQ("/crownfall/manifest.xml.gz", ManifestPath());
    EXPECT_STREQ("/crownfall/manifest.xml.gz", ManifestPath());  // unscrambled once
    struct Case {
        const char* value;
        std::string servers;  // host:port,... as chosen
    };
    const std::string builtIn = std::string(kBuiltInPatchServerHost) + ":7060";
    // One bad entry discards the whole list and brings back the built-in server: an empty host, an
    // empty entry (also after a trailing comma), or a port that is 0, not a number or above 65535.
    // An entry without a port gets 7060. The null value stands for no override.
    const Case cases[] = {
        {nullptr, builtIn},
        {"patch.example:8080", "patch.example:8080"},
        {"patch.example", "patch.example:7060"},
        {"patch.example:0", builtIn},
        {"patch.example:x", builtIn},
        {":8080", builtIn},
        {"a.example,b.example:8081,c.example", "a.example:7060,b.example:8081,c.example:7060"},
        {"a.example,,b.example", builtIn},
        {"a.example,b.example:99999", builtIn},
        {"a.example,", builtIn},
    };
    // Joins the addresses again as host:port with commas, so that one comparison checks hosts,
    // ports, their number and their order.
    for (const Case& c : cases) {
        std::string servers;
        for (const PatchServerAddress& address : GetPatchServerAddresses(c.value)) {
            servers +=
                (servers.empty() ? "" : ",") + address.host + ":" + std::to_string(address.port);
        }
        EXPECT_EQ(c.servers, servers) << (c.value ? c.value : "none");
    }
}

TEST_F(DialogTest, CheckingDialogShowsTheOverallPercentAndIgnoresUpdatesWithoutAPatcher) {
    const WindowHandle window = CreateDialogWindow(kDialogChecking);
    ASSERT_NE(platform::kNoWindow, window);
    EXPECT_EQ((std::vector<std::string>{"title Checking for Updates", "1017 bar 0", "2 Cancel"}),
              calls_);
    // Drops what creating the dialog recorded; the later comparisons then hold just what an update
    // draws.
    calls_.clear();
    platform::SendMessage(window, kMessagePatcherUpdate, 0, 0);
    EXPECT_TRUE(calls_.empty());
    {
        // The message carries no pointer to the patcher; that the object exists is enough for the
        // dialog to show its values. The block ends its life before the window is destroyed.
        PatcherWindow patcher;
        patcher.overallPercent = 42;
        platform::SendMessage(window, kMessagePatcherUpdate, 0, 0);
    }
    // The trailing "1025 " is an empty text for the detail line, which is set even when there is
    // nothing to say.
    EXPECT_EQ((std::vector<std::string>{"1017 bar 42", "1016 Checking for Updates (42%)", "1025 "}),
              calls_);
    DestroyDialogWindow(window);
}

// A busy server's notice reaches both dialogs: the checking dialog's wait line and the patch
// dialog's status.
TEST_F(DialogTest, BothDialogsShowTheBusyServersNotice) {
    PatcherWindow patcher;
    // The notice is given before either window exists, so each dialog must take it from the
    // patcher's stored state when the update message arrives.
    patcher.OnFileStatus("the patch server is busy, retrying in 5 s", kActivityServerBusy);
    for (const auto& [dialog, line] :
         {std::pair{kDialogChecking, "1025 the patch server is busy, retrying in 5 s"},
          std::pair{kDialogPatch, "1016 Please wait: the patch server is busy, retrying in 5 s"}}) {
        const WindowHandle window = CreateDialogWindow(dialog);
        ASSERT_NE(platform::kNoWindow, window);
        calls_.clear();
        platform::SendMessage(window, kMessagePatcherUpdate, 0, 0);
        // Looks for one line instead of comparing the whole list, as the two dialogs draw
        // different controls during an update.
        EXPECT_NE(calls_.end(), std::find(calls_.begin(), calls_.end(), line)) << line;
        DestroyDialogWindow(window);
    }
}

// The line under the bar names what the check waits for, with the seconds and the bound.
TEST(CheckingDetailTest, NamesWhatTheCheckWaitsFor) {
    EXPECT_EQ("", CheckingDetailText(PatcherWindow::kCheckStarting, 0, 30));
    EXPECT_EQ("Connecting to the update server... 12 s (at most 30 s)",
              CheckingDetailText(PatcherWindow::kCheckConnecting, 12, 30));
    EXPECT_EQ("Waiting for the list of updates... 3 s (at most 30 s)",
              CheckingDetailText(PatcherWindow::kCheckAwaitingAnswer, 3, 30));
    EXPECT_EQ("Receiving the list of updates... 20 s (at most 30 s)",
              CheckingDetailText(PatcherWindow::kCheckReceiving, 20, 30));
    // Scanning waits for no server, so the text leaves out the seconds and the bound although both
    // are passed.
    EXPECT_EQ("Comparing the game's files with the update",
              CheckingDetailText(PatcherWindow::kCheckScanning, 25, 30));
}

TEST_F(DialogTest, PatchDialogRedrawsInItsOrder) {
    PatcherWindow patcher;
    const WindowHandle window = CreateDialogWindow(kDialogPatch);
    ASSERT_NE(platform::kNoWindow, window);
    // The title has to be the first call of all; for the labels it is enough that "1021 Status"
    // appears somewhere.
    EXPECT_EQ("title Updating Crownfall", calls_.front());
    EXPECT_NE(calls_.end(), std::find(calls_.begin(), calls_.end(), "1021 Status"));
    calls_.clear();
    patcher.filePercent = 10;
    patcher.overallPercent = 20;
    patcher.secondsLeft = 0;  // nothing shown for an unknown estimate
    // 1000 of 3000 bytes leave 2000 to fetch, and 2000 / 1024 gives the 1.95 kb expected in
    // control 1006.
    patcher.bytesToDownload = 3000;
    patcher.bytesDownloaded = 1000;
    patcher.bytesPerSecond = 0;
    patcher.OnFileStatus("a.bin", 6);
    platform::SendMessage(window, kMessagePatcherUpdate, 0, 0);
    // No completion time or rate while they are 0, and the time left is still being estimated;
    // activity 6 shows no file name.
    const std::vector<std::string> expected = {
        "1012 Current File (10%)", "1004 bar 10",  "1011 Overall Progress (20%)", "1000 bar 20",
        "1008 Estimating...",      "1006 1.95 kb", "1016 Please wait: ",
    };
    EXPECT_EQ(expected, calls_);
    DestroyDialogWindow(window);
}

TEST_F(DialogTest, RateTimerAndCancelVersusClose) {
    PatcherWindow patcher;
    const WindowHandle window = CreateDialogWindow(kDialogPatch);
    // The bytes are set once and the timer then fires twice. 3000 bytes over 2 elapsed seconds
    // give 1500, an average over the whole time; counting just the bytes since the last tick would
    // give 0.
    patcher.bytesDownloaded = 3000;
    platform::SendMessage(window, platform::kMessageTimer, kRateTimer, 0);
    platform::SendMessage(window, platform::kMessageTimer, kRateTimer, 0);
    EXPECT_EQ(2, patcher.elapsedSeconds.load());
    EXPECT_EQ(1500, patcher.bytesPerSecond.load());

    // Closing the window must leave the download running. It is tested before Cancel, because
    // Cancel changes the two flags that are checked here.
    platform::SendMessage(window, platform::kMessageClose, 0, 0);
    EXPECT_FALSE(patcher.IsCancelled());
    EXPECT_TRUE(patcher.keepRunning.load());
    // Cancel has to do both: mark the patcher as cancelled and clear keepRunning.
    platform::SendMessage(window, platform::kMessageCommand, kControlCancel, 0);
    EXPECT_TRUE(patcher.IsCancelled());
    EXPECT_FALSE(patcher.keepRunning.load());
    DestroyDialogWindow(window);
}

TEST_F(DialogTest, ChangeLogDialogShowsTheFileOrSaysThereIsNone) {
    testing_support::TempDir dir;
    testing_support::CurrentDirectory inside(dir.path());
    FileInit(nullptr);
    // The directory is still empty here, so the dialog must show its replacement text.
    WindowHandle window = CreateDialogWindow(kDialogChanges);
    EXPECT_EQ("1018 No list of changes is available for this version.", calls_.back());
    DestroyDialogWindow(window);

    // "two" has no line feed behind it, so the dialog shows "one" alone, with CR LF, as
    // ChangeLogDisplayText does for an unfinished last line.
    testing_support::WriteFile(dir / "changelog.txt", "one\ntwo");
    window = CreateDialogWindow(kDialogChanges);
    EXPECT_EQ("1018 one\r\n", calls_.back());
    CenterAndShow(window);
    // After OK no window may be left as the current one; the test still destroys the dialog itself
    // afterwards.
    platform::SendMessage(window, platform::kMessageCommand, kControlOk, 0);
    EXPECT_EQ(platform::kNoWindow, GetCurrentWindow());
    DestroyDialogWindow(window);
}

}  // namespace
