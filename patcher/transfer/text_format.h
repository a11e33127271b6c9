// Small text helpers of the engine: bounded copies into its fixed character buffers and
// printf-style formatting of log and error texts. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>

// Copies text (null: empty) into out, cut to size - 1 characters and terminated.
void CopyText(char* out, size_t size, const char* text);

// Formats into a 512-character buffer, the room the engine gives every log and error text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
