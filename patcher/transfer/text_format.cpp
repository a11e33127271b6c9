/*
 * Relies on snprintf and vsnprintf to cut text that does not fit and still terminate it; Format
 * returns at most 511 characters.
 */
#include "patcher/transfer/text_format.h"

#include <cstdarg>
#include <cstdio>

void CopyText(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}
