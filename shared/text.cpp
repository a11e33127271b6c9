#include "shared/text.h"

#include <cstddef>
#include <cstring>

#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "shared/str.h"

namespace {

constexpr char kTextSourcePath[] = "shared\\text.cpp";
constexpr char kTextFileName[] = "globaltext.txt";
constexpr char kUnknownText[] = "Unknown TextID!";
// The byte the game's text display takes as the start of a formatting mark.
constexpr char kFormatMark = 5;
// Windows-1252 punctuation, answered in its ASCII form.
constexpr unsigned char kEllipsis = 0x85;
constexpr unsigned char kRightSingleQuote = 0x92;

int text_options;
// The whole file as LoadFile read it, terminated; every entry points into it.
char* text_buffer;
// Lines of the file that were read; entries at and beyond it are absent.
int text_count;
// Null for a line without a tab.
char* text_entries[kTextCount];

void FreeTable() {
    if (text_buffer != nullptr) {
        mem_Free(kTextSourcePath, __LINE__, text_buffer);
    }
    text_buffer = nullptr;
    text_count = 0;
    std::memset(text_entries, 0, sizeof text_entries);
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Cuts the buffer into lines, each ended by CR LF (a lone CR or LF, or the end of the buffer,
// also ends one), and stores the part after each line's first tab. A line without a tab keeps
// its place so that the IDs of the lines after it do not move. Answers the number of lines.
// buffer[length] is the loader's terminator, so cutting the last line there stays inside.
int SplitLines(char* buffer, size_t length, int* firstWithoutTab) {
    char* position = buffer;
    char* end = buffer + length;
    int count = 0;
    *firstWithoutTab = -1;
    while (position < end && count < kTextCount) {
        char* lineEnd = position;
        while (lineEnd < end && !IsLineEnd(*lineEnd)) {
            ++lineEnd;
        }
        char* next = lineEnd;
        if (next < end && *next == '\r') {
            ++next;
        }
        if (next < end && *next == '\n') {
            ++next;
        }
        *lineEnd = '\0';
        auto* tab = static_cast<char*>(
            std::memchr(position, '\t', static_cast<size_t>(lineEnd - position)));
        text_entries[count++] = tab != nullptr ? tab + 1 : nullptr;
        if (tab == nullptr && *firstWithoutTab < 0) {
            *firstWithoutTab = count - 1;
        }
        position = next;
    }
    return count;
}

// A text that starts with a double quote loses it and its last character.
char* StripQuotes(char* text) {
    if (*text != '"') {
        return text;
    }
    ++text;
    size_t length = std::strlen(text);
    if (length > 0) {
        text[length - 1] = '\0';
    }
    return text;
}

char LowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The byte a backslash and c stand for, or -1 when the pair is no escape. '\0' ends the text.
int BackslashEscape(char c) {
    switch (LowerCase(c)) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case '5':
            return kFormatMark;
        case '0':
            return '\0';
        default:
            return -1;
    }
}

// Replaces the escapes of one text in a single pass from left to right, shortening it in
// place; the pass resumes after each replaced pair, so a replacement is never read again.
void ProcessEscapes(char* text) {
    const char* read = text;
    char* write = text;
    while (*read != '\0') {
        char c = *read;
        char following = read[1];
        if (c == '\\' && following != '\0' && BackslashEscape(following) >= 0) {
            int replacement = BackslashEscape(following);
            if (replacement == '\0') {
                break;
            }
            *write++ = static_cast<char>(replacement);
            read += 2;
        } else if (c == '/' && (following == 'b' || following == 'c' || following == 'd')) {
            *write++ = kFormatMark;
            *write++ = following;
            read += 2;
        } else if (c == '"' && following == '"') {
            *write++ = '"';
            read += 2;
        } else {
            auto byte = static_cast<unsigned char>(c);
            *write++ = byte == kEllipsis ? '.' : byte == kRightSingleQuote ? '\'' : c;
            ++read;
        }
    }
    *write = '\0';
}

void ReportLineWithoutTab(int id) {
    char message[128];
    str_SafeSprintf(message, sizeof message,
                    "%s: no tab in the line of text %d; lines without a tab give no text",
                    kTextFileName, id);
    ReportMessage(kTextSourcePath, __LINE__, kMessageWarning, message, nullptr, 0, 0);
}

}  // namespace

int text_Init(int options) {
    text_options = options;
    FreeTable();
    void* loaded = nullptr;
    size_t length = LoadFile(kTextFileName, &loaded, kFileReadBinary);
    if (loaded == nullptr) {
        return 0;
    }
    text_buffer = static_cast<char*>(loaded);
    int firstWithoutTab = -1;
    text_count = SplitLines(text_buffer, length, &firstWithoutTab);
    for (int id = 0; id < text_count; ++id) {
        if (text_entries[id] != nullptr) {
            text_entries[id] = StripQuotes(text_entries[id]);
            ProcessEscapes(text_entries[id]);
        }
    }
    if (firstWithoutTab >= 0) {
        ReportLineWithoutTab(firstWithoutTab);
    }
    return text_count;
}

const char* text_Get(int id) {
    return text_GetOrDefault(id, kUnknownText);
}

const char* text_GetOrDefault(int id, const char* defaultText) {
    const char* text = text_Find(id);
    return text != nullptr ? text : defaultText;
}

char* text_Find(int id) {
    if (id < 0 || id >= text_count) {
        return nullptr;
    }
    return text_entries[id];
}
