// The release stamp in the trusted comment: what is accepted, what is not, and UTC times checked
// field by field against known values.
#include <gtest/gtest.h>

#include <string>

#include "patcher/signing/release_stamp.h"

// Checks the release stamp's parser and writer, and the UTC time functions, with tables of texts
// and expected values. A stamp is a serial and an expiry in seconds since 1970, written as name
// and value fields separated by single spaces. Accepted texts are compared by value, refused ones
// must leave the caller's serial alone, and formatting followed by parsing must give the same
// stamp back.
TEST(ReleaseStampTest, AcceptedForms) {
    // 20849 days of 86400 seconds: 57 years with 14 leap days up to 2027-01-01, then 30 days more.
    const int64_t jan31 = 1801353600;  // 2027-01-31T00:00:00Z
    struct Case {
        const char* text;
        uint64_t serial;
        int64_t expires;
    } cases[] = {
        {"serial:42 expires:2027-01-31T00:00:00Z", 42, jan31},
        {"expires:2027-01-31T00:00:00Z serial:42", 42, jan31},
        {"serial:0 expires:1970-01-01T00:00:00Z", 0, 0},
        {"serial:18446744073709551615 expires:2027-01-31T00:00:00Z", UINT64_MAX, jan31},
        {"serial:3 expires:2027-01-31T00:00:00Z file:manifest.xml build-id:a_b", 3, jan31},
        {"channel:beta serial:3 expires:2027-01-31T00:00:00Z", 3, jan31},
    };
    for (const Case& c : cases) {
        ReleaseStamp stamp;
        ASSERT_TRUE(ParseReleaseStamp(c.text, &stamp)) << c.text;
        EXPECT_EQ(c.serial, stamp.serial) << c.text;
        EXPECT_EQ(c.expires, stamp.expires) << c.text;
    }
}

TEST(ReleaseStampTest, RefusedForms) {
    // The serial ending in 616 is one above the largest 64-bit value, so it must be refused and
    // not wrap to 0. Unknown fields are allowed only as a name and a value, which rules out a word
    // without a colon and a field with an empty name.
    const char* cases[] = {
        "",
        "serial:42",
        "expires:2027-01-31T00:00:00Z",
        "serial:1 serial:2 expires:2027-01-31T00:00:00Z",
        "serial:1 expires:2027-01-31T00:00:00Z expires:2028-01-31T00:00:00Z",
        "serial:042 expires:2027-01-31T00:00:00Z",
        "serial:+42 expires:2027-01-31T00:00:00Z",
        "serial:-1 expires:2027-01-31T00:00:00Z",
        "serial:4x expires:2027-01-31T00:00:00Z",
        "serial:18446744073709551616 expires:2027-01-31T00:00:00Z",
        "serial: expires:2027-01-31T00:00:00Z",
        "serial:42  expires:2027-01-31T00:00:00Z",
        "serial:42\texpires:2027-01-31T00:00:00Z",
        " serial:42 expires:2027-01-31T00:00:00Z",
        "serial:42 expires:2027-01-31T00:00:00Z ",
        "Serial:42 expires:2027-01-31T00:00:00Z",
        "serial:42 expires:2027-01-31T00:00:00Z hashed",
        "serial:42 expires:2027-01-31T00:00:00Z :x",
        "serial:42 expires:1801353600",
        "serial:42 expires:2027-01-31",
    };
    for (const char* text : cases) {
        // No case uses serial 5, so a parser that stored a serial before finding a later error, as
        // in a text with a good serial and a bad time, would be noticed.
        ReleaseStamp stamp{5, 6};
        EXPECT_FALSE(ParseReleaseStamp(text, &stamp)) << text;
        EXPECT_EQ(5u, stamp.serial) << text;
    }
}

TEST(ReleaseStampTest, WriterAndParserAgree) {
    // The extremes are the epoch with serial 0, and the largest serial with the last second of the
    // year 9999.
    for (ReleaseStamp stamp : {ReleaseStamp{0, 0}, ReleaseStamp{42, 1801353600},
                               ReleaseStamp{UINT64_MAX, 253402300799}}) {
        std::string text = FormatReleaseStamp(stamp);
        ReleaseStamp parsed;
        ASSERT_TRUE(ParseReleaseStamp(text, &parsed)) << text;
        EXPECT_EQ(stamp.serial, parsed.serial);
        EXPECT_EQ(stamp.expires, parsed.expires);
    }
    // The parser takes the fields in either order, so only this comparison fixes the order the
    // writer uses.
    EXPECT_EQ("serial:42 expires:2027-01-31T00:00:00Z",
              FormatReleaseStamp(ReleaseStamp{42, 1801353600}));
}

TEST(UtcTimeTest, KnownTimes) {
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:59Z", 59},
        {"2000-02-29T12:34:56Z", 951827696},
        {"2000-03-01T00:00:00Z", 951868800},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the epoch row, whose answer is 0, proves that the value was
        // written.
        int64_t seconds = -1;
        ASSERT_TRUE(ParseUtcTime(c.text, &seconds)) << c.text;
        EXPECT_EQ(c.seconds, seconds) << c.text;
        // The same table checks the writer. The two rows from 2000 are 41104 seconds apart, the
        // 11:25:04 left of February 29, so that day must exist.
        EXPECT_EQ(c.text, FormatUtcTime(c.seconds));
    }
}

TEST(UtcTimeTest, EveryFieldIsChecked) {
    const char* cases[] = {
        "1969-12-31T23:59:59Z", "2027-00-10T00:00:00Z",      "2027-13-10T00:00:00Z",
        "2027-02-29T00:00:00Z", "2100-02-29T00:00:00Z",      "2027-04-31T00:00:00Z",
        "2027-01-00T00:00:00Z", "2027-01-01T24:00:00Z",      "2027-01-01T00:60:00Z",
        "2027-01-01T00:00:60Z", "2027-01-01T00:00:00z",      "2027-01-01 00:00:00Z",
        "2027-01-01T00:00:00",  "2027-01-01T00:00:00+00:00", "2027-1-01T00:00:00Z",
        "2027-01-01T00:00:0aZ", "10000-01-01T00:00:00Z",
    };
    for (const char* text : cases) {
        int64_t seconds = 0;
        EXPECT_FALSE(ParseUtcTime(text, &seconds)) << text;
    }
    // The counterpart of the refused February dates: 2024 is a leap year, while 2027 is not, nor
    // is 2100, a century not divisible by 400.
    int64_t seconds = 0;
    EXPECT_TRUE(ParseUtcTime("2024-02-29T00:00:00Z", &seconds));
}
