// A manifest's TimeStamp is one instant wherever the player is: in each zone, a same-size change
// published 1 h, 7 h 55 min or 8 h 5 min after the player's copy is found by its time stamp and
// installed, stamped with exactly the manifest's instant, and the next scan finds the tree
// current. Both kinds of copy: files with their own modification times (as an installer or a
// copied tree leaves them) and files the patcher installed and stamped. Real nginx.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/patcher/files/file_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kMinute = 60;
// How much later than the player's copy each change is published.
constexpr int64_t kChanges[] = {kHour, 7 * kHour + 55 * kMinute, 8 * kHour + 5 * kMinute};
// Los Angeles moves its clocks at these instants (2024-03-10 10:00 and 2024-11-03 09:00 UTC).
constexpr int64_t kSpringForward = 1710064800;
constexpr int64_t kFallBack = 1730624400;

class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* previous = getenv("TZ");
        hadPrevious_ = previous != nullptr;
        previous_ = hadPrevious_ ? previous : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadPrevious_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool hadPrevious_ = false;
    std::string previous_;
};

// Files "real<i>.bin" keep the times they were written with; "stamped<i>.bin" are installed by
// the patcher first. Change i is kChanges[i] later than the player's copy.
std::string RealName(size_t i) {
    return "real" + std::to_string(i) + ".bin";
}
std::string StampedName(size_t i) {
    return "stamped" + std::to_string(i) + ".bin";
}

class TimeStampTest : public ::testing::Test {
  protected:
    // The manifest's files: name → bytes and time stamp.
    struct Entry {
        std::string bytes;
        int64_t stamp;
    };

    void Publish(const std::map<std::string, Entry>& entries) {
        std::string xml = "<HaldenPatcher Version='2'><Product Name='Crownfall'>";
        for (const auto& [name, entry] : entries) {
            const std::string body = Gzip(entry.bytes);
            WriteFile(nginx_.file(name), body);
            xml += "<File Name='" + name + "' TotalSize='" + std::to_string(entry.bytes.size()) +
                   "' DownloadSize='" + std::to_string(body.size()) + "' TimeStamp='" +
                   TimeStampText(entry.stamp) + "' CRC='" + std::to_string(Crc(entry.bytes)) +
                   "'/>";
        }
        WriteFile(nginx_.file("manifest.xml.gz"), Gzip(xml + "</Product></HaldenPatcher>"));
    }

    // Retrieval and scan, and the patch run when the scan asks for one; answers whether it did,
    // with the scan's discrepancy lines in *lines.
    bool Update(bool patch, std::vector<std::string>* lines) {
        CurrentDirectory inGame(game_.path());
        const std::string log = logs_ / ("run" + std::to_string(++runs_) + ".log");
        RecordingPatcher patcher;
        DriverOf(patcher)->OpenLogChannel(0, log.c_str(), "w");
        patcher.SetAutoScan(false);
        EXPECT_TRUE(patcher.Initialize("127.0.0.1", nginx_.port(), "/manifest.xml.gz", kFlagWait));
        EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
        const bool needed = patcher.NeedsPatch();
        if (needed && patch) {
            EXPECT_TRUE(patcher.StartPatch(kFlagWait));
            EXPECT_EQ(1u, patcher.EventsStartingWith("OnPatchComplete").size());
        }
        EXPECT_EQ(std::vector<int>{}, patcher.ErrorCodes());
        lines->clear();
        for (const std::string& text : LogTexts(log)) {
            if (text.rfind("--- File Discrepancy", 0) == 0) {
                lines->push_back(text);
            }
        }
        return needed;
    }

    TempDir game_;
    TempDir logs_;
    NginxServer nginx_;
    int runs_ = 0;
};

TEST_F(TimeStampTest, ASameSizeChangeIsFoundByItsTimeInEveryZone) {
    struct Row {
        const char* zone;
        int64_t playerTime;  // the player's copy was written (or stamped) at this instant
    };
    const Row rows[] = {
        {"UTC", 1709290800},  // 2024-03-01 11:00 UTC
        // Half an hour before the clocks move: every change lands on the other side.
        {"America/Los_Angeles", kSpringForward - 30 * kMinute},
        {"America/Los_Angeles", kFallBack - 30 * kMinute},
        {"Europe/Berlin", 1719835200},    // 2024-07-01 12:00 UTC, summer time
        {"Asia/Kolkata", 1704110400},     // 2024-01-01 12:00 UTC, +5:30
        {"Asia/Tokyo", 1717200000},       // 2024-06-01 00:00 UTC, +9
        {"Pacific/Chatham", 1712412000},  // 2024-04-06 14:00 UTC, the day before +13:45 ends
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " at " + std::to_string(row.playerTime));
        ZoneScope inZone(row.zone);
        std::map<std::string, Entry> old;
        std::map<std::string, Entry> changed;
        for (size_t i = 0; i < std::size(kChanges); ++i) {
            for (const std::string& name : {RealName(i), StampedName(i)}) {
                const uint32_t seed = static_cast<uint32_t>(name.size() * 10 + i);
                old[name] = {Noise(3000, seed), row.playerTime};
                changed[name] = {Noise(3000, seed + 500), row.playerTime + kChanges[i]};
            }
            WriteFile(game_ / RealName(i), old[RealName(i)].bytes);
            SetModificationTime(game_ / RealName(i), row.playerTime);
            std::remove((game_ / StampedName(i)).c_str());
        }

        // The patcher installs the stamped copies at the manifest's instant; the real ones are
        // current as they are.
        std::vector<std::string> lines;
        Publish(old);
        ASSERT_TRUE(Update(true, &lines));
        for (size_t i = 0; i < std::size(kChanges); ++i) {
            EXPECT_EQ(old[StampedName(i)].bytes, ReadFile(game_ / StampedName(i)));
            EXPECT_EQ(row.playerTime, ModificationTime(game_ / StampedName(i)));
        }

        Publish(changed);
        EXPECT_TRUE(Update(true, &lines));
        // Each file is late by its change, and its CRC confirms it.
        std::vector<std::string> late;
        std::vector<std::string> expected;
        for (const std::string& line : lines) {
            if (line.rfind("--- File Discrepancy T", 0) == 0) {
                late.push_back(line);
            }
        }
        for (const auto& [name, entry] : changed) {
            const int64_t by = entry.stamp - row.playerTime;
            expected.push_back("--- File Discrepancy T for " + name + ": Out of date by " +
                               std::to_string(by / kHour) + " hours, " +
                               std::to_string(by % kHour / kMinute) + " minutes, 0 seconds\n");
        }
        EXPECT_EQ(expected, late);
        EXPECT_EQ(3 * changed.size(), lines.size()) << ::testing::PrintToString(lines);
        for (const auto& [name, entry] : changed) {
            EXPECT_EQ(entry.bytes, ReadFile(game_ / name)) << name << " was not updated";
            EXPECT_EQ(entry.stamp, ModificationTime(game_ / name)) << name;
        }
        EXPECT_FALSE(Update(false, &lines)) << "the updated tree does not scan as current";
        EXPECT_EQ(std::vector<std::string>{}, lines);
    }
}

}  // namespace
