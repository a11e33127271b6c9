/*
 * Reads and writes the release stamp, a line of "name:value" fields separated by single spaces
 * that carries a serial number and an expiry time in UTC. ParseReleaseStamp cuts the fields, has
 * SplitField check each one and hands the two known values to ParseSerial and ParseUtcTime. Dates
 * are converted by arithmetic alone, so neither the time zone nor the C library's calendar has a
 * say.
 */
#include "patcher/signing/release_stamp.h"

#include <cstdio>

namespace {

constexpr std::string_view kSerialField = "serial";
constexpr std::string_view kExpiresField = "expires";
constexpr size_t kUtcTimeLength = 20;  // "YYYY-MM-DDTHH:MM:SSZ"
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 9999;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsFieldNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_';
}

// A decimal number in canonical form: digits only, no leading zero unless it is "0".
bool ParseSerial(std::string_view text, uint64_t* serial) {
    // Gives each number a single spelling: "0" passes, "07" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *serial = value;
    return true;
}

bool ParseDigits(std::string_view text, size_t at, size_t count, int* value) {
    *value = 0;
    // The caller must have checked that the text reaches at + count. At most four digits are asked
    // for, so the int cannot overflow.
    for (size_t i = at; i < at + count; ++i) {
        if (!IsDigit(text[i])) {
            return false;
        }
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar (years from 1970 on).
int64_t DaysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day last. For 2024-03-01, era is 5,
    // yearOfEra 24, dayOfYear 0 and dayOfEra 8766; 730485 + 8766 - 719468 gives day 19783.
    year -= month <= 2;
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
    // The inverse of DaysFromCivil: 719468 days lie between 0000-03-01 and 1970-01-01. Day 19783
    // becomes 739251, so era 5, dayOfEra 8766, yearOfEra 24 and monthIndex 0, which is March 1,
    // 2024. Days before 0000-03-01 are out of range, because the era division rounds toward zero.
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2));
}

// Splits "name:value" and checks the name's characters and that the value is not empty.
bool SplitField(std::string_view field, std::string_view* name, std::string_view* value) {
    // Only the first colon separates, so the value may hold more, as the time in "expires:" does.
    size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == field.size()) {
        return false;
    }
    *name = field.substr(0, colon);
    *value = field.substr(colon + 1);
    for (char c : *name) {
        if (!IsFieldNameCharacter(c)) {
            return false;
        }
    }
    for (char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseUtcTime(std::string_view text, int64_t* seconds) {
    int year, month, day, hour, minute, second;
    // The length is tested first, which makes the fixed positions after it valid.
    if (text.size() != kUtcTimeLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z' || !ParseDigits(text, 0, 4, &year) ||
        !ParseDigits(text, 5, 2, &month) || !ParseDigits(text, 8, 2, &day) ||
        !ParseDigits(text, 11, 2, &hour) || !ParseDigits(text, 14, 2, &minute) ||
        !ParseDigits(text, 17, 2, &second)) {
        return false;
    }
    // The month is tested before DaysInMonth uses it. A leap second, ":60", is refused.
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string FormatUtcTime(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 with
    // 86399 seconds left, or 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year, month, day;
    CivilFromDays(days, &year, &month, &day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

bool ParseReleaseStamp(std::string_view text, ReleaseStamp* stamp) {
    // Filled in place of *stamp, which stays unchanged if a later field fails.
    ReleaseStamp parsed;
    bool haveSerial = false;
    bool haveExpires = false;
    while (true) {
        size_t space = text.find(' ');
        std::string_view name, value;
        // For the last field space is npos and substr takes the rest. A doubled, leading or
        // trailing space leaves an empty field, which SplitField refuses.
        if (!SplitField(text.substr(0, space), &name, &value)) {
            return false;
        }
        if (name == kSerialField) {
            // A second serial is refused even if it repeats the same value; the same holds for
            // expires. Fields with other names only need to be well-formed and are skipped.
            if (haveSerial || !ParseSerial(value, &parsed.serial)) {
                return false;
            }
            haveSerial = true;
        } else if (name == kExpiresField) {
            if (haveExpires || !ParseUtcTime(value, &parsed.expires)) {
                return false;
            }
            haveExpires = true;
        }
        if (space == std::string_view::npos) {
            break;
        }
        text.remove_prefix(space + 1);
    }
    if (!haveSerial || !haveExpires) {
        return false;
    }
    *stamp = parsed;
    return true;
}

std::string FormatReleaseStamp(const ReleaseStamp& stamp) {
    // Serial 7 with expiry 0 gives "serial:7 expires:1970-01-01T00:00:00Z". The parser reads this
    // back as long as the expiry lies in the years 1970 to 9999.
    return std::string(kSerialField) + ":" + std::to_string(stamp.serial) + " " +
           std::string(kExpiresField) + ":" + FormatUtcTime(stamp.expires);
}
