// The release stamp: what a release's trusted comment says about it, its serial and the time
// after which it must no longer be installed. Pure text functions; any thread may call them.
//
// Form, one line of fields separated by single spaces:
//   serial:42 expires:2027-01-31T00:00:00Z
// `serial` is a decimal number without sign or leading zeros that grows with every release (0 to
// 18446744073709551615). `expires` is a UTC time, exactly "YYYY-MM-DDTHH:MM:SSZ", years 1970 to
// 9999. Each appears exactly once, in any order. Further fields "name:value" (name of lower-case
// letters, digits, '-' and '_'; value without spaces) may follow and are ignored by this version,
// so later releases can add some. Anything else is not a release stamp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ReleaseStamp {
    uint64_t serial = 0;
    int64_t expires = 0;  // seconds since 1970-01-01T00:00:00Z
};

// False when text is not of the form above; *stamp is then left alone.
bool ParseReleaseStamp(std::string_view text, ReleaseStamp* stamp);
// "serial:N expires:TIME"; expires must lie in the years 1970 to 9999.
std::string FormatReleaseStamp(const ReleaseStamp& stamp);

// "YYYY-MM-DDTHH:MM:SSZ" to seconds since the epoch and back, checking every field (month
// lengths and leap years included; no leap seconds).
bool ParseUtcTime(std::string_view text, int64_t* seconds);
std::string FormatUtcTime(int64_t seconds);
