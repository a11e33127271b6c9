// The checks of one local file: the order M, S, T, C with the Confirmed/Overridden verdict, the
// exact discrepancy lines with and without a title, the time rules under two time zones, the
// CRC with its progress and cancel, and the running patcher executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "patcher/files/file_node.h"
#include "patcher/files/file_ops_local.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "tests/patcher/files/file_fixture.h"
#include "tests/support/patch_driver_test_peer.h"

using namespace testing_support;

namespace {

// The length matters as much as the text: TotalSize='11' passes the size check, while the rows
// with 12 or 99 expect an S line that quotes "local 11".
const std::string kContent = "hello world";  // 11 bytes

// The zone is process-wide state and nothing here restores it, so it holds until another call
// changes it. Without tzset the C library could go on using the zone it had read before.
void SetTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Seconds since the epoch of a UTC calendar moment.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm broken{};
    // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says. mktime would apply the zone under test, and
    // the expected values would then shift along with any error they are meant to reveal.
    return timegm(&broken);
}

// Discrepancy lines print a CRC as a signed 32-bit number, while the manifests built here mostly
// write it unsigned. 0xFFFFFFFF, for example, is 4294967295 in an attribute and -1 in a log line.
std::string Signed(uint32_t value) {
    return std::to_string(static_cast<int32_t>(value));
}

// Check leaves its node in node_ and the log position in mark_; NewLines and Stamped read these,
// so they describe the latest Check and must be called after one.
class ChecksTest : public FileTest {
  protected:
    // Builds one File named a.bin from its attributes, writes content unless absent, makes it
    // age seconds older than its stamp would make it, and runs the ordered checks.
    bool Check(const std::string& attributes, const std::optional<std::string>& content,
               int64_t age = 0) {
        node_ = Build(productAttributes_, "<File Name='a.bin' " + attributes + "/>");
        // Without content the disk is left as it is, so a copy from an earlier Check would still
        // be found. The table test therefore deletes the file first, while the test of locked
        // files depends on its copy staying.
        if (content) {
            WriteGameFile("a.bin", *content);
            // A stamp of 0 means the File has no TimeStamp; the file then keeps the time at which
            // it was just written, and age has no effect.
            if (node_->GetTimeStamp() != 0) {
                // A positive age puts the file behind its stamp and a negative one ahead of it: 61
                // makes it 61 seconds late, -86400 a day newer.
                SetModificationTime(GamePath("a.bin"), node_->GetTimeStamp() - age);
            }
        }
        // The mark is taken after the node is built and the file written, just before the checks,
        // so NewLines leaves out whatever earlier calls logged.
        mark_ = Discrepancies().size();
        // True means that the file needs an update.
        return node_->CheckFile(Game().c_str());
    }
    // The discrepancy lines of the last Check.
    std::vector<std::string> NewLines() const {
        std::vector<std::string> lines = Discrepancies();
        return std::vector<std::string>(lines.begin() + static_cast<long>(mark_), lines.end());
    }
    // Compares for exact equality, so it shows that the check set the time only if the file
    // started with another one. Callers pass a nonzero age for this reason; with age 0 it would
    // hold before any check ran.
    bool Stamped() const { return ModificationTime(GamePath("a.bin")) == node_->GetTimeStamp(); }
    // The C line names the file by its full path with a backslash, unlike the M, S and T lines,
    // which give the bare name. This form is for products without a title.
    std::string CrcLine(uint32_t local, uint32_t server) const {
        return "--- File Discrepancy C for " + Game() + "\\a.bin: local " + Signed(local) +
               ": server " + Signed(server) + "\n";
    }

    // Attributes for the product element that Check builds around the File. A test that wants a
    // title sets this before its first Check.
    std::string productAttributes_;
    FileNode* node_ = nullptr;
    // Index of the first discrepancy line that belongs to the latest Check.
    size_t mark_ = 0;
};

// The trailing space lets further attributes be appended directly.
const std::string kStamp = "TimeStamp='2024:01:15:12:00:00' ";

// Each row fixes three results: the verdict, the exact log lines and whether the file was stamped.
// A Confirmed or Overridden line appears only after a T line, as the CRC then settles what the
// time put in doubt; a CRC forced by UseCRC or Restart logs just its own C line, or nothing if it
// matches.
TEST_F(ChecksTest, ChecksRunInOrderAndStopAtTheFirstVerdict) {
    SetTimeZone("UTC");
    const uint32_t crc = Crc(kContent);
    const std::string right = "CRC='" + std::to_string(crc) + "' ";
    // Rows that expect a file to pass without a CRC check carry this wrong value on purpose. In
    // "60 s late is current", reading the CRC would turn the result into an update, so the row
    // also proves that the CRC was not consulted.
    const std::string wrong = "CRC='" + std::to_string(crc + 1) + "' ";
    const std::string missing = "--- File Discrepancy M for a.bin: File not on local machine\n";
    const std::string late =
        "--- File Discrepancy T for a.bin: Out of date by 0 hours, 1 minutes, 1 seconds\n";
    const std::string confirmed = "--- File Discrepancy Confirmed.  File is incorrect version.\n";
    const std::string overridden = "--- File Discrepancy Overridden.  File is current version.\n";
    struct Case {
        const char* what;
        std::string attributes;
        std::optional<std::string> content;
        int64_t age;
        bool update;
        std::vector<std::string> lines;
        bool stamped;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"missing", "", std::nullopt, 0, true, {missing}, false},
        {"missing, upgrade only", "UpgradeOnly='1'", std::nullopt, 0, false, {}, false},
        {"present, install only, never checked",
         kStamp + wrong + "InstallOnly='1' TotalSize='99'", kContent, 999, false, {}, false},
        {"wrong size, even with the right CRC, and never stamped",
         kStamp + right + "UseCRC='1' TotalSize='99'", kContent, 5, true,
         {"--- File Discrepancy S for a.bin: local 11, server 99\n"}, false},
        {"right size and CRC by UseCRC: stamped silently",
         kStamp + right + "UseCRC='1' TotalSize='11'", kContent, 5000, false, {}, true},
        {"wrong CRC by UseCRC", kStamp + wrong + "UseCRC='1'", kContent, 5, true,
         {CrcLine(crc, crc + 1)}, false},
        {"61 s late, right CRC: overridden and stamped", kStamp + right, kContent, 61, false,
         {late, overridden}, true},
        {"61 s late, wrong CRC: confirmed", kStamp + wrong, kContent, 61, true,
         {late, CrcLine(crc, crc + 1), confirmed}, false},
        {"60 s late is current", kStamp + wrong, kContent, 60, false, {}, false},
        {"newer than the manifest is current", kStamp + wrong, kContent, -86400, false, {}, false},
        {"late without a server CRC: overridden", kStamp, kContent, 61, false,
         {late, overridden}, false},
        {"ignored time stamp: only M and S",
         kStamp + wrong + "IgnoreTimeStamp='1' TotalSize='11'", kContent, 86400, false, {}, false},
        {"Restart forces the CRC", kStamp + wrong + "Restart='1'", kContent, 5, true,
         {CrcLine(crc, crc + 1)}, false},
        {"UseCRC without a server CRC falls back to the time", kStamp + "UseCRC='1'", kContent,
         999, false,
         {"--- File Discrepancy T for a.bin: Out of date by 0 hours, 16 minutes, 39 seconds\n",
          overridden}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row may have left a file, which would spoil a "missing" row. The result is
        // ignored because there may be nothing to remove.
        std::remove(GamePath("a.bin").c_str());
        EXPECT_EQ(c.update, Check(c.attributes, c.content, c.age));
        EXPECT_EQ(c.lines, NewLines());
        // A row without content has no file whose time could be compared.
        if (c.content) {
            EXPECT_EQ(c.stamped, Stamped());
        }
    }
}

// Large files are read in two halves at once; the halves' CRC-32s must make the whole file's.
TEST_F(ChecksTest, ALargeFileReadInTwoHalvesHasItsWholeCrc) {
    SetTimeZone("UTC");
    // 9449529 bytes, an odd number, so the file can't be split into two equal halves.
    std::string content(9 * 1024 * 1024 + 12345, '\0');
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The content
    // varies because a file of one repeated byte could hide halves that were joined in the wrong
    // order.
    uint32_t state = 20261219;
    for (char& c : content) {
        state = state * 1664525 + 1013904223;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        c = static_cast<char>(state >> 24);
    }
    const uint32_t crc = Crc(content);
    const std::string size = "UseCRC='1' TotalSize='" + std::to_string(content.size()) + "' ";
    // The file is 5000 seconds late, yet a matching CRC alone makes it current, because UseCRC
    // skips the time check.
    EXPECT_FALSE(Check(kStamp + size + "CRC='" + std::to_string(crc) + "'", content, 5000));
    EXPECT_TRUE(Check(kStamp + size + "CRC='" + std::to_string(crc + 1) + "'", content, 5));
    // The line quotes the computed CRC as the local value, so this proves the joined result itself
    // and not merely that it differed from the server's.
    EXPECT_EQ(std::vector<std::string>{CrcLine(crc, crc + 1)}, NewLines());
}

TEST_F(ChecksTest, DiscrepancyLinesCarryTheDistributionTitle) {
    SetTimeZone("UTC");
    productAttributes_ = "Title='Crown Maps'";
    const uint32_t crc = Crc(kContent);
    Check("", std::nullopt);
    EXPECT_EQ(std::vector<std::string>{"--- File Discrepancy M for [Crown Maps] a.bin: File not on "
                                       "local machine\n"},
              NewLines());
    Check("TotalSize='12'", kContent);
    EXPECT_EQ(std::vector<std::string>{"--- File Discrepancy S for [Crown Maps] a.bin: local 11, "
                                       "server 12\n"},
              NewLines());
    // 90061 seconds are 1 day, 1 hour, 1 minute and 1 second. The wrong server CRC then adds the C
    // line, with both title and full path, and the Confirmed line.
    Check(kStamp + "CRC='1'", kContent, 86400 + 3661);
    EXPECT_EQ(
        (std::vector<std::string>{
            "--- File Discrepancy T for [Crown Maps] a.bin: Out of date by 1 days, 1 hours, 1 "
            "minutes, 1 seconds\n",
            "--- File Discrepancy C for [Crown Maps] " + Game() + "\\a.bin: local " + Signed(crc) +
                ": server 1\n",
            "--- File Discrepancy Confirmed.  File is incorrect version.\n"}),
        NewLines());
    // One second short of a day, so the text has no days part. With no CRC in the manifest there
    // is nothing to confirm the lateness, and the verdict is Overridden.
    Check(kStamp, kContent, 86399);
    EXPECT_EQ(std::vector<std::string>(
                  {"--- File Discrepancy T for [Crown Maps] a.bin: Out of date by 23 hours, 59 "
                   "minutes, 59 seconds\n",
                   "--- File Discrepancy Overridden.  File is current version.\n"}),
              NewLines());
}

TEST_F(ChecksTest, TimeTextSplitsTheDifferenceIntoDaysHoursMinutesSeconds) {
    SetTimeZone("UTC");
    // The days part appears from 86400 seconds on, and zero parts are still printed after it. Days
    // are the largest unit: 40 of them stay "40 days".
    const struct {
        int64_t age;
        const char* text;
    } cases[] = {
        {61, "0 hours, 1 minutes, 1 seconds"},
        {86399, "23 hours, 59 minutes, 59 seconds"},
        {86400, "1 days, 0 hours, 0 minutes, 0 seconds"},
        {86400 + 3661, "1 days, 1 hours, 1 minutes, 1 seconds"},
        {40 * 86400 + 59, "40 days, 0 hours, 0 minutes, 59 seconds"},
    };
    for (const auto& c : cases) {
        Check(kStamp, kContent, c.age);
        // Stops the test before the index below would read from an empty vector.
        ASSERT_FALSE(NewLines().empty());
        EXPECT_EQ(std::string("--- File Discrepancy T for a.bin: Out of date by ") + c.text + "\n",
                  NewLines()[0]);
    }
}

// A manifest's time stamp is a UTC calendar time and a file's time an instant: neither depends on
// the zone the check runs in, and a stamped file reads back as the manifest's instant exactly.
TEST_F(ChecksTest, TimeStampsAreUtcInEveryZone) {
    // The zones cover whole-hour, half-hour and 45-minute offsets, with and without daylight
    // saving time. The January and July stamps fall on both sides of a clock change where the zone
    // has one.
    for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Chatham"}) {
        SCOPED_TRACE(zone);
        SetTimeZone(zone);
        // No attribute gives 0, the value that Check treats as "no stamp".
        EXPECT_EQ(0, FileNode::ParseTimeStamp(nullptr));
        EXPECT_EQ(Utc(2024, 1, 15, 12, 0, 0), FileNode::ParseTimeStamp("2024:01:15:12:00:00"));
        EXPECT_EQ(Utc(2024, 7, 1, 12, 0, 0), FileNode::ParseTimeStamp("2024:07:01:12:00:00"));
        // Five numbers: the last is the second and the unset minute (-1) is normalised.
        EXPECT_EQ(Utc(2024, 1, 15, 12, 59, 45), FileNode::ParseTimeStamp("2024:01:15:13:45"));
        // Other characters are skipped.
        EXPECT_EQ(Utc(2024, 1, 15, 12, 0, 5), FileNode::ParseTimeStamp(" 2024:01:15:12x:00:0-5"));

        for (const char* stamp : {"2024:01:15:12:00:00", "2024:07:01:12:00:00"}) {
            SCOPED_TRACE(stamp);
            node_ = Build(std::string("<File Name='a.bin' TimeStamp='") + stamp + "'/>");
            WriteGameFile("a.bin", kContent);
            ASSERT_TRUE(node_->SetLocalFileTime(Game().c_str(), false));
            // The time is read back twice, here straight from the disk and below through the node,
            // so an error that cancels out inside the node's own set and get would still show.
            EXPECT_EQ(node_->GetTimeStamp(), ModificationTime(GamePath("a.bin")));
            // Starts at 0 so that a call which reports success without storing a time fails the
            // comparison.
            int64_t local = 0;
            ASSERT_TRUE(node_->GetLocalFileTime(Game().c_str(), &local));
            EXPECT_EQ(node_->GetTimeStamp(), local);
            EXPECT_FALSE(node_->CheckTime(Game().c_str()));
        }
        // An hour and a half minute older than the stamp is late in any season.
        for (const char* stamp : {"2024:07:01:12:00:00", "2024:01:15:12:00:00"}) {
            // 3630 seconds are 1 hour and 30 seconds. A daylight saving hour wrongly added would
            // read as 2 hours, and one wrongly dropped would leave 30 seconds, which is within the
            // 60 allowed and would log no line at all.
            Check(std::string("TimeStamp='") + stamp + "'", kContent, 3630);
            EXPECT_EQ(std::vector<std::string>(
                          {"--- File Discrepancy T for a.bin: Out of date by 1 hours, 0 minutes, "
                           "30 seconds\n",
                           "--- File Discrepancy Overridden.  File is current version.\n"}),
                      NewLines());
        }
    }
}

TEST_F(ChecksTest, LockedFilesAreMissingAndStampsNeedWriteAccess) {
    SetTimeZone("UTC");
    WriteGameFile("a.bin", kContent);
    platform::fault::Arm(platform::fault::Operation::OpenRead, GamePath("a.bin"), -1);
    // The file is on the disk with the right size, but it can't be opened for reading, so the
    // result is an M line and not a pass. Passing no content keeps Check from writing the file
    // again.
    EXPECT_TRUE(Check("TotalSize='11'", std::nullopt));
    EXPECT_FALSE(node_->GetLocalExists());
    EXPECT_EQ(std::vector<std::string>{"--- File Discrepancy M for a.bin: File not on local "
                                       "machine\n"},
              NewLines());
    // The fault has to go before the next Check, which must read the file normally.
    platform::fault::Reset();

    Check(kStamp, kContent);
    const int64_t before = ModificationTime(GamePath("a.bin"));
    platform::fault::Arm(platform::fault::Operation::OpenWrite, GamePath("a.bin"), 1);
    EXPECT_FALSE(node_->SetLocalFileTime(Game().c_str(), false));
    EXPECT_EQ(before, ModificationTime(GamePath("a.bin")));
    EXPECT_FALSE(Build("<File Name='a.bin'/>")->SetLocalFileTime(Game().c_str(), false));
}

// Progress starts with 0, then follows every eleventh block, then ends with 100. For 96 blocks the
// reports come at 11, 22 and so on up to 88, with percentages rounded down: block 33 gives 3300 /
// 96 = 34 and block 88 gives 91.
TEST_F(ChecksTest, CrcProgressOnlyAboveTwoMebibytesEveryEleventhBlock) {
    const std::string big(3 * 1024 * 1024, 'x');  // 96 blocks of 32768 bytes
    // UseCRC makes the check read the whole file; the CRC of 1 is just a value to compare with.
    // The verdict is ignored, as the progress events are what counts.
    Check("TotalSize='" + std::to_string(big.size()) + "' UseCRC='1' CRC='1'", big);
    EXPECT_EQ(Crc(big), node_->GetLocalCrc());
    std::vector<std::string> expected = {"progress 4 0"};
    for (int block = 11; block <= 96; block += 11) {
        expected.push_back("progress 4 " + std::to_string(block * 100 / 96));
    }
    expected.push_back("progress 4 100");
    EXPECT_EQ(expected, patcher_.EventsStartingWith("progress 4"));

    // Drops the first file's events, which would otherwise be counted with the second's.
    patcher_.ClearEvents();
    // Exactly 2 MiB is not above the limit, so the opening 0 is the only report.
    Check("UseCRC='1' CRC='1'", std::string(2 * 1024 * 1024, 'y'));
    EXPECT_EQ(std::vector<std::string>{"progress 4 0"}, patcher_.EventsStartingWith("progress 4"));
}

TEST_F(ChecksTest, CancelDuringTheCrcReportsNoDiscrepancyAndStampsNothing) {
    const std::string big(3 * 1024 * 1024, 'x');
    patcher_.onProgress = [this](int percent, int channel) {
        // The opening report of 0 is passed over, so the cancel arrives when part of the file has
        // been read, at block 11 of 96.
        if (channel == 4 && percent > 0) {
            patcher_.SetCancelled(true);
        }
    };
    // The manifest's CRC is wrong, so a check that ran to its end would ask for an update. False
    // here shows that a cancelled check gives no verdict on the file.
    EXPECT_FALSE(Check(kStamp + "TotalSize='" + std::to_string(big.size()) + "' UseCRC='1' CRC='1'",
                       big, 100));
    EXPECT_TRUE(NewLines().empty());
    EXPECT_FALSE(Stamped());
    // The value left in the node is not the whole file's CRC, so it must not be used after a
    // cancel.
    EXPECT_NE(Crc(big), node_->GetLocalCrc());
    EXPECT_EQ(0u, patcher_.EventsStartingWith("progress 4 100").size());
}

// Large files are read through a mapping: one cut short while its CRC runs takes the mapped
// pages away under both halves, which must end in a discrepancy, not in the process's death.
TEST_F(ChecksTest, AFileCutShortDuringItsCrcIsADiscrepancyNotACrash) {
    const std::string big(9 * 1024 * 1024, 'x');
    bool cut = false;
    // Truncating from the progress callback places the cut after the size check has passed and
    // while the CRC is under way. On POSIX systems, touching a mapped page that lies wholly beyond
    // the new end raises SIGBUS, which by default ends the process.
    patcher_.onProgress = [&](int percent, int channel) {
        if (channel == 4 && percent > 0 && !cut) {
            // Also records that truncate succeeded. The flag keeps later reports from cutting
            // again, and its check below ensures that the test really met the situation it is
            // about.
            cut = truncate(GamePath("a.bin").c_str(), 100) == 0;
        }
    };
    // Size and CRC are those of the uncut file, so without the cut this check would return false
    // and stamp the file.
    EXPECT_TRUE(Check(kStamp + "TotalSize='" + std::to_string(big.size()) + "' UseCRC='1' CRC='" +
                          std::to_string(Crc(big)) + "'",
                      big, 100));
    EXPECT_TRUE(cut);
    EXPECT_NE(Crc(big), node_->GetLocalCrc());
    EXPECT_FALSE(Stamped());
}

// The local file has 11 bytes against the server's 5, so the size alone calls for an update; the
// delta is then chosen by the local file's CRC. Both a.d2 and a.d3 match it, and the first in
// manifest order is taken.
TEST_F(ChecksTest, ScanMatchesADeltaToTheLocalVersion) {
    const std::string old = "old version";
    const std::string xml =
        "<File Name='a.bin' Server='127.0.0.1' TotalSize='5' CRC='7'>"
        "<DeltaFile FilePath='a.d1' CRC='1'/>"
        "<DeltaFile FilePath='a.d2' CRC='" +
        std::to_string(Crc(old)) + "'/><DeltaFile FilePath='a.d3' CRC='" +
        std::to_string(Crc(old)) + "'/></File>";
    node_ = Build(xml);
    WriteGameFile("a.bin", old);
    node_->ScanFile(Game().c_str());
    EXPECT_TRUE(node_->GetNeedsUpdate());
    EXPECT_TRUE(node_->IsDeltaAvailable());
    ASSERT_NE(nullptr, node_->GetMatchedDelta());
    EXPECT_NE(std::string::npos, node_->GetMatchedDelta()->remotePath->find("a.d2"));
    // The event carries the size from the manifest, 5, and not the local 11.
    EXPECT_EQ(std::vector<std::string>{"file a.bin 5"}, patcher_.EventsStartingWith("file"));

    // A file that is current gets no delta.
    node_ = Build("<File Name='a.bin' Server='h' TotalSize='11'><DeltaFile FilePath='d' CRC='" +
                  std::to_string(Crc(old)) + "'/></File>");
    // The size matches, and there is neither a stamp nor a CRC to check. The delta's CRC fits the
    // local file, but without an update it is not offered.
    node_->ScanFile(Game().c_str());
    EXPECT_FALSE(node_->GetNeedsUpdate());
    EXPECT_FALSE(node_->IsDeltaAvailable());
}

// --- The running executable -------------------------------------------------------------------

TEST(ExecutableNameTest, ShortNamesMatchTheirLongNames) {
    // A full name matches whatever its case. Otherwise the executable may be a short name of at
    // most 12 characters with one to six before its first '~', which the long name must begin with
    // in any case. The long name must also contain ".exe" in lower case, a condition that applies
    // to the short form alone, as the second and fifth rows show.
    const struct {
        const char* name;
        const char* executable;
        bool match;
    } cases[] = {
        {"Crownfall.exe", "crownfall.exe", true},
        {"CROWNFALL.EXE", "crownfall.exe", true},
        {"Crownfall Patcher.exe", "crownf~1.exe", true},
        {"CROWNFALL Patcher.exe", "crownf~1.exe", true},
        {"Crownfall Patcher.EXE", "crownf~1.exe", false},  // ".exe" is looked for as written
        {"Crowbar.exe", "crownf~1.exe", false},
        {"c.exe", "c~1234567.ex", true},                    // 12 characters, one before '~'
        {"Crownfal.exe", "crownfa~1.ex", false},            // seven characters before '~'
        {"Crownfall Patcher.exe", "crownf~12.exe", false},  // 13 characters
        {"~x.exe", "~rownf~1.exe", false},                  // nothing before the first '~'
        {nullptr, "crownfall.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, MatchesExecutableName(c.name, c.executable))
            << (c.name ? c.name : "(none)") << " / " << c.executable;
    }
}

class RunningExecutableTest : public ChecksTest {
  protected:
    // The test program's own name. Giving it to a File makes the scan take that File for the
    // patcher that is running.
    const std::string& exe() const { return RunningExecutableName(); }
};

TEST_F(RunningExecutableTest, PatcherUnderItsOwnNameIsCheckedByCrcAndRestarts) {
    // The temporary name is the executable's with its first character replaced by an underscore:
    // "patch_run_child" would become "_atch_run_child".
    const std::string temp = "_" + exe().substr(1);
    WriteGameFile(exe(), kContent);
    WriteGameFile(temp, "left from an earlier run");
    // Neither UseCRC nor a stamp is given, yet the CRC is compared, because the File is the
    // running program.
    node_ = Build("<File Name='" + exe() + "' CRC='" + std::to_string(Crc(kContent)) + "'/>");
    node_->ScanFile(Game().c_str());
    EXPECT_FALSE(node_->GetNeedsUpdate());
    EXPECT_TRUE(node_->GetRestart());
    EXPECT_STREQ(temp.c_str(), node_->GetTempFilename());
    // When the patcher is current, its leftover temporary copy serves no purpose, and the scan
    // deletes it.
    EXPECT_FALSE(Exists(GamePath(temp)));
    EXPECT_EQ(std::vector<std::string>{"Exe Match: Name is " + exe() + ", Running exe is " + exe() +
                                       "\n"},
              LogStartingWith("Exe Match"));

    // Out of date: the copy stays, the update is registered for the temporary name.
    WriteGameFile(temp, "left from an earlier run");
    // TotalSize matches the 11 bytes, so the CRC alone makes this copy out of date.
    node_ = Build("<File Name='" + exe() + "' CRC='5' TotalSize='11'/>");
    node_->ScanFile(Game().c_str());
    EXPECT_TRUE(node_->GetNeedsUpdate());
    EXPECT_TRUE(Exists(GamePath(temp)));
    EXPECT_EQ(1u, LogStartingWith("--- File Discrepancy C for " + Game() + "\\" + exe()).size());
    PatchDriverTestPeer driver(*DriverOf(patcher_));
    // The new version is registered under the temporary name, as the running file is not replaced
    // in place. The relaunch arguments name the real executable, so the program started next knows
    // which file to replace; the self-copy rows of crash_test.cpp start their child with the same
    // PatchPatcher argument.
    EXPECT_EQ(Game() + "\\" + temp, driver.patcherExecutable);
    EXPECT_NE(std::string::npos,
              std::string(driver.relaunchArguments).find("PatchPatcher " + Game() + "\\" + exe()));
}

TEST_F(RunningExecutableTest, PatcherRunningAsItsTemporaryCopyChecksThatCopy) {
    WriteGameFile(exe(), "the running copy");
    WriteGameFile("crown.exe", "the real executable");
    // TempFilename equals the running program's name, which tells the scan that it runs as the
    // temporary copy of crown.exe.
    const std::string element = "<File Name='crown.exe' TempFilename='" + exe() + "' CRC='";
    // Current: the running copy goes over the real executable at once.
    node_ = Build(element + std::to_string(Crc("the running copy")) + "'/>");
    node_->ScanFile("game");
    EXPECT_FALSE(node_->GetNeedsUpdate());
    // The real executable was replaced during the scan itself, so no restart is asked for.
    EXPECT_FALSE(node_->GetRestart());
    EXPECT_EQ("the running copy", ReadFile(GamePath("crown.exe")));

    // Not what the server has: an update of the real executable, its C line naming the copy.
    WriteGameFile("crown.exe", "the real executable");
    node_ = Build(element + "5'/>");
    node_->ScanFile("game");
    EXPECT_TRUE(node_->GetNeedsUpdate());
    // The CRC is that of the running copy, although the File is named crown.exe.
    EXPECT_EQ(Crc("the running copy"), node_->GetLocalCrc());
    EXPECT_EQ(1u, LogStartingWith("--- File Discrepancy C for game\\" + exe() + ": local " +
                                  Signed(Crc("the running copy")) + ": server 5")
                      .size());
    // In contrast to the test above, the update is registered for the real name: the program runs
    // under the temporary one, which leaves crown.exe free to be replaced.
    EXPECT_STREQ("game\\crown.exe", PatchDriverTestPeer(DriverOf(patcher_)).patcherExecutable);
    EXPECT_EQ("the real executable", ReadFile(GamePath("crown.exe")));
}

// The CRC of 5 does not fit the content, so a check would have asked for an update. InstallOnly
// with a file already present suppresses the check even for the running patcher.
TEST_F(RunningExecutableTest, InstallOnlyPatcherIsNotChecked) {
    WriteGameFile(exe(), kContent);
    node_ = Build("<File Name='" + exe() + "' CRC='5' InstallOnly='1'/>");
    node_->ScanFile(Game().c_str());
    EXPECT_FALSE(node_->GetNeedsUpdate());
    EXPECT_TRUE(node_->GetLocalExists());
    EXPECT_TRUE(Discrepancies().empty());
}

// A file the manifest marks Delete is never checked or downloaded: the scan only notes its local
// copy for the download phase to remove (removal_test.cpp), and changes nothing on the disk.
TEST_F(ChecksTest, ObsoleteFilesAreNeverCheckedOnlyNotedForRemoval) {
    WriteGameFile("a.bin", kContent);
    // The size is wrong on purpose: if the file were checked, an S line would appear.
    node_ = Build("<File Name='a.bin' Delete='1' TotalSize='99'/>");
    node_->ScanFile(Game().c_str());
    // ScanFile by itself leaves an obsolete file unmarked; the mark and its log line come from
    // Scan below.
    EXPECT_FALSE(node_->IsRemovalPending());
    node_->Scan(0, nullptr, Game().c_str());
    EXPECT_FALSE(node_->GetNeedsUpdate());
    EXPECT_TRUE(node_->IsRemovalPending());
    EXPECT_TRUE(patcher_.EventsStartingWith("file").empty());
    EXPECT_TRUE(Discrepancies().empty());
    EXPECT_EQ(LogStartingWith("--- Obsolete"),
              std::vector<std::string>{"--- Obsolete file a.bin is to be removed\n"});
    // The scan must leave the content alone, since the removal belongs to the later download
    // phase.
    EXPECT_EQ(kContent, ReadFile(GamePath("a.bin")));
}

}  // namespace
