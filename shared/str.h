// Bounded string formatting and copying for the runtime modules. Every function that writes
// into a caller's buffer stays inside `size` bytes and terminates it (when size is at least 1).
// The formatting and copying functions may be called from any thread; str_TempFormat and
// str_CurrentTime answer a static buffer that the next call overwrites, so they belong to one
// thread at a time.
#pragma once

#include <cstdarg>

// Formats into dest of size bytes through a 4096-byte working buffer. A result of 4096
// characters or more is cut to 4095 and reported once as an Error. Answers the number of
// characters stored in dest: at most size - 1; 0 when dest is null or size is below 1.
int str_SafeSprintf(char* dest, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int str_SafeVSprintf(char* dest, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Copies at most size - 1 characters of src and terminates dest. A null src gives an empty
// dest; a null dest (or size below 1) does nothing.
void str_SafeCopy(char* dest, const char* src, int size);

// Appends as much of src as fits so that dest holds at most size - 1 characters, and
// terminates it. Nothing happens when either is null or size is below 1.
void str_SafeCat(char* dest, const char* src, int size);

// Formats two integers with a format of the program's own ("%d.%02d") into a static buffer of
// 256 bytes. Valid until the next call.
const char* str_TempFormat(const char* format, int a, int b) __attribute__((format(printf, 1, 0)));

// The current local date and time in the 24-character form "Fri Dec 18 11:36:56 2026" followed
// by a line feed, in a static buffer. Valid until the next call.
const char* str_CurrentTime();

// The file name and extension of a path written with either separator (the whole path when it
// has none). Points into path.
const char* str_FileNamePart(const char* path);
