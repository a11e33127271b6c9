// File manager: small integer file IDs (1 to 31) over the platform's buffered file streams, with
// an optional log of every open and close. Read modes fall back to the game data archive when a
// name is not on disk, so loose and packed files read alike. Single-threaded: the table is
// shared unguarded. IDs stay open until FileClose; LoadFile's buffer belongs to the caller, who
// gives it back with mem_Free.
#pragma once

#include <cstddef>
#include <cstdint>

// Open modes.
constexpr int kFileReadBinary = 1;    // "rb"
constexpr int kFileWriteBinary = 2;   // "wb"
constexpr int kFileAppendBinary = 3;  // "ab"
constexpr int kFileReadText = 4;      // "rt"
constexpr int kFileWriteText = 5;     // "wt"
constexpr int kFileAppendText = 6;    // "at"

constexpr int kFileMaxOpen = 31;

// Answers 1, or 0 (reported) when already initialised. With a logFileName every open and close
// is logged to it; the first log write of the run truncates it.
int FileInit(const char* logFileName);
void FileSetLogging(int on);

// A file ID, or 0 (reported) when the table is full, the mode is unknown or the name opens
// neither on disk nor, for the read modes, in the archive. Names of 1,024 characters or more
// are refused.
int FileOpen(const char* name, int mode);
// Answers 0.
int FileClose(int id);
// Bytes read (0 for an invalid ID). An archive item has no read position: every read inflates it
// again from its first byte, so an archived file is read whole in one call (as LoadFile does).
size_t FileRead(int id, void* buffer, size_t size);
// Position, or 1 for an invalid ID. An archive item answers its size.
long FileTell(int id);
// 0 on success, 1 for an invalid ID; origin 0 from the start, 2 from the end. An archive item
// does not move and answers offset.
long FileSeek(int id, long offset, int origin);
// Size in bytes, -1 for an invalid ID.
long FileGetSize(int id);
// True when the name opens for reading on disk or is held by the archive.
bool FileExists(const char* name);

// Reads a whole file. With *buffer null a zeroed block of size + 1 bytes is allocated through
// the memory manager and stored in *buffer (so text is terminated); otherwise *buffer must hold
// the whole file. Answers the bytes read, 0 on failure.
size_t LoadFile(const char* name, void** buffer, int mode);

// The byte when it is 32 to 127, else '.'.
char ToPrintable(uint8_t byte);

// Back to the state at program start (not initialised, all IDs free), closing open disk files.
void FileReset();
