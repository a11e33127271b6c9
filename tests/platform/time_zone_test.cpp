// LocalStandardTime: the values of mktime over localtime with daylight-saving time off, from its
// cache, on both sides of daylight-saving transitions and across changes of TZ.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <random>
#include <string>

#include "platform/thread.h"

namespace {

void SetTimeZone(const char* zone) {
    if (zone == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", zone, 1);
    }
    tzset();
}

int64_t ByLibrary(int64_t seconds) {
    time_t value = static_cast<time_t>(seconds);
    std::tm broken{};
    EXPECT_NE(nullptr, localtime_r(&value, &broken));
    broken.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&broken));
}

int64_t Cached(int64_t seconds) {
    int64_t local = 0;
    EXPECT_TRUE(platform::LocalStandardTime(seconds, &local)) << seconds;
    return local;
}

class TimeZoneTest : public testing::Test {
  protected:
    ~TimeZoneTest() override { SetTimeZone(saved_.empty() ? nullptr : saved_.c_str()); }

  private:
    std::string saved_ = getenv("TZ") != nullptr ? getenv("TZ") : "";
};

TEST_F(TimeZoneTest, BothSidesOfTheTransitionsInLosAngeles) {
    SetTimeZone("America/Los_Angeles");
    // 2024-03-10 10:00 UTC: clocks go from 02:00 PST to 03:00 PDT; 2024-11-03 09:00 UTC: from
    // 02:00 PDT back to 01:00 PST.
    const int64_t springForward = 1710064800;
    const int64_t fallBack = 1730624400;
    for (int64_t transition : {springForward, fallBack}) {
        for (int64_t delta :
             {-86400 * 30, -7200, -3601, -3600, -1, 0, 1, 3599, 3600, 7200, 86400 * 30}) {
            const int64_t moment = transition + delta;
            EXPECT_EQ(ByLibrary(moment), Cached(moment)) << moment;
        }
    }
    // Summer file times read an hour later; winter ones as they are.
    EXPECT_EQ(springForward + 3600 + 3600, Cached(springForward + 3600));
    EXPECT_EQ(fallBack + 3600, Cached(fallBack + 3600));
    EXPECT_EQ(fallBack - 1 + 3600, Cached(fallBack - 1));
}

TEST_F(TimeZoneTest, RandomMomentsOverDecadesInSeveralZones) {
    std::mt19937_64 random(42);
    // Half-hour and 45-minute offsets, a half-hour daylight saving, the southern hemisphere.
    for (const char* zone : {"America/Los_Angeles", "Europe/Berlin", "Australia/Lord_Howe",
                             "Asia/Kathmandu", "America/Sao_Paulo", "UTC"}) {
        SetTimeZone(zone);
        for (int i = 0; i < 3000; ++i) {
            // 1970 to 2040, and clusters, as the files of one game directory have.
            const int64_t moment = i % 2 == 0 ? static_cast<int64_t>(random() % 2208988800u)
                                              : 1700000000 + static_cast<int64_t>(random() % 5000);
            ASSERT_EQ(ByLibrary(moment), Cached(moment)) << zone << " " << moment;
        }
    }
}

TEST_F(TimeZoneTest, FollowsAChangeOfTimeZone) {
    const int64_t summer = 1719835200;  // 2024-07-01 12:00 UTC
    SetTimeZone("America/Los_Angeles");
    EXPECT_EQ(summer + 3600, Cached(summer));
    SetTimeZone("UTC");
    EXPECT_EQ(summer, Cached(summer));
    SetTimeZone("Europe/Berlin");
    EXPECT_EQ(summer + 3600, Cached(summer));
    SetTimeZone(nullptr);
    EXPECT_EQ(ByLibrary(summer), Cached(summer));
}

}  // namespace
