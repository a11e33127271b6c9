// Read-only access to the files packed in the game data archive "realm.oak" and its part files
// ("realm.i01" and so on) in the data directory "oak". The file manager falls back to it when a
// name cannot be opened on disk. Single-threaded: the lookup cache and the file positions of the
// archive files are shared state. The reader owns every table and archive file; the entries it
// fills stay valid only until TolvaGD_Shutdown.
#pragma once

#include <cstdint>

// One directory record as it is kept in memory (112 bytes, the layout stored in the archive).
// Only records that passed the checks at open are kept: the name is terminated inside its 92
// bytes and the packed data lies inside its archive file.
struct TolvaGD_Record {
    uint32_t reserved;  // not interpreted
    uint32_t size;      // bytes once inflated
    uint32_t source;    // in memory: index of the archive file in the handle array
    uint32_t offset;    // of the packed data from the start of that archive file
    uint32_t length;    // bytes of packed data
    char name[92];      // relative path with '\' separators, zero-terminated
};
static_assert(sizeof(TolvaGD_Record) == 112);

// The fields the reader fills in the file manager's open-file entry.
struct TolvaGD_OpenFile {
    char name[92];                      // copy of the record's name
    const TolvaGD_Record* archiveItem;  // the directory record; null when nothing was found
    uint32_t archiveSource;             // index of the archive file that holds the data
};

// Opens "realm.oak" (looked for in "oak" when that directory exists, else in the current
// directory) with its part files, and inflates their directories. Afterwards the reader is
// active, even when the main file failed its header check (it then holds no archive). When no
// "realm.oak" exists the reader stays inactive. The current directory is the same afterwards.
void TolvaGD_Init();

// Closes every archive file, frees all tables and clears the lookup cache; the reader is
// inactive afterwards. Entries filled earlier must not be read any more.
void TolvaGD_Shutdown();

// True between a TolvaGD_Init that found "realm.oak" and TolvaGD_Shutdown.
bool TolvaGD_IsActive();

// True and *entry filled when the archive holds name (letter case ignored). A second lookup of
// the same name is answered from a cache without searching again.
bool TolvaGD_Find(const char* name, TolvaGD_OpenFile* entry);

// The inflated size of entry's item; 0 when the entry is not one of the archives open now (one
// filled before TolvaGD_Shutdown, or before the archive was opened again).
uint32_t TolvaGD_ItemSize(const TolvaGD_OpenFile* entry);

// Inflates the item of entry and stores at most size bytes of it in buffer. Answers the item's
// full inflated size, or 0 when its data cannot be read or does not inflate to that size (the
// buffer's contents are then unspecified).
uint32_t TolvaGD_Read(const TolvaGD_OpenFile* entry, void* buffer, uint32_t size);
