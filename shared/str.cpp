/*
 * Builds terminated strings for the rest of the program: formatted text, copies, appended text, a
 * time stamp and the last part of a path. str_SafeSprintf packs its arguments and hands them to
 * str_SafeVSprintf, which formats on the stack first and then copies what the caller's buffer can
 * hold. Copying and appending measure their source through BoundedLength, so a source without a
 * terminator is not read beyond the room left for it.
 */
#include "shared/str.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/thread.h"
#include "shared/error.h"

namespace {

constexpr char kStrSourcePath[] = "shared\\str.cpp";

// Every formatted result passes through a working buffer of this size, so an overflow is
// noticed (and reported) even when the caller's buffer is small.
constexpr int kWorkBufferSize = 4096;
constexpr int kTempFormatSize = 256;

char str_tempFormat[kTempFormatSize];
// A real date takes 26 bytes; the rest covers any field values the conversion could give.
char str_currentTime[96];

// Length of text within its first limit bytes, without reading past them.
int BoundedLength(const char* text, int limit) {
    // With limit 0 nothing is read and the answer is 0, which is how str_SafeCat appends nothing
    // to a full buffer.
    const void* end = std::memchr(text, '\0', static_cast<size_t>(limit));
    return end != nullptr ? static_cast<int>(static_cast<const char*>(end) - text) : limit;
}

}  // namespace

int str_SafeSprintf(char* dest, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int stored = str_SafeVSprintf(dest, size, format, args);
    va_end(args);
    return stored;
}

int str_SafeVSprintf(char* dest, int size, const char* format, va_list args) {
    if (dest == nullptr || size < 1) {
        return 0;
    }
    char work[kWorkBufferSize];
    // vsnprintf answers the length the whole result needs, even when it stored less. Since the
    // text is built in work, dest may itself be one of the arguments.
    int length = format != nullptr ? std::vsnprintf(work, sizeof work, format, args) : 0;
    // A negative length is a conversion error; dest then becomes an empty string.
    if (length < 0) {
        length = 0;
    } else if (length >= kWorkBufferSize) {
        length = kWorkBufferSize - 1;
        ReportMessage(kStrSourcePath, __LINE__, kMessageError,
                      "str_SafeSprintf(): Buffer Overflow!", nullptr, 0, 0);
    }
    // This cut is silent: a 40-character result for a 16-byte dest stores 15 characters and
    // reports nothing.
    if (length > size - 1) {
        length = size - 1;
    }
    std::memcpy(dest, work, static_cast<size_t>(length));
    dest[length] = '\0';
    return length;
}

void str_SafeCopy(char* dest, const char* src, int size) {
    if (dest == nullptr || size < 1) {
        return;
    }
    int length = src != nullptr ? BoundedLength(src, size - 1) : 0;
    // memmove lets src and dest overlap. The empty string merely supplies a valid pointer for the
    // zero-byte move of a null src.
    std::memmove(dest, src != nullptr ? src : "", static_cast<size_t>(length));
    dest[length] = '\0';
}

void str_SafeCat(char* dest, const char* src, int size) {
    if (dest == nullptr || src == nullptr || size < 1) {
        return;
    }
    // A dest without a terminator in its first size - 1 bytes counts as full and is terminated at
    // its last byte. With "abc" in 8 bytes, used is 3 and 4 characters still fit, so appending
    // "defghi" gives "abcdefg".
    int used = BoundedLength(dest, size - 1);
    int length = BoundedLength(src, size - 1 - used);
    std::memmove(dest + used, src, static_cast<size_t>(length));
    dest[used + length] = '\0';
}

const char* str_TempFormat(const char* format, int a, int b) {
    // Cleared first, so that a null format answers an empty string and not the previous result.
    str_tempFormat[0] = '\0';
    if (format != nullptr) {
        std::snprintf(str_tempFormat, sizeof str_tempFormat, format, a, b);
    }
    return str_tempFormat;
}

const char* str_CurrentTime() {
    static const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm now{};
    // When the conversion fails, the fields are set to Thu Jan 1 00:00:00 1970. The index
    // arithmetic below keeps odd field values inside the name tables: a weekday of -1 becomes 6.
    if (!platform::LocalTime(platform::GetTime(), &now)) {
        now = std::tm{};
        now.tm_mday = 1;
        now.tm_year = 70;
        now.tm_wday = 4;
    }
    // The fixed layout of the C library's asctime, independent of the locale.
    std::snprintf(str_currentTime, sizeof str_currentTime, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                  kDayNames[(now.tm_wday % 7 + 7) % 7], kMonthNames[(now.tm_mon % 12 + 12) % 12],
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, now.tm_year + 1900);
    return str_currentTime;
}

const char* str_FileNamePart(const char* path) {
    const char* name = path;
    // The last separator wins, so a path that ends in one gives an empty name. path must not be
    // null.
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/')
            name = p + 1;
    }
    return name;
}
