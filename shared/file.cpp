/*
 * Keeps a fixed table of open files behind small integer IDs and serves reads from either a disk
 * stream or an archive record in the same slot. FileOpen claims the lowest free slot, tries the
 * disk and then, for read modes, the archive; calls that take an ID find the slot through CheckId
 * and branch on IsArchive. FileInit must come first, since CheckId refuses every ID until then.
 * LoadFile chains these calls to read a file whole.
 */
#include "shared/file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/thread.h"
#include "shared/TolvaGD.h"
#include "shared/error.h"
#include "shared/mem.h"
#include "shared/str.h"
#include "shared/text.h"

namespace {

const char kFileSourcePath[] = "shared\\file.cpp";
constexpr int kFileNameSize = 1024;
constexpr int kTextFileErrorTitle = 245;

// One table slot. Its data comes from stream or from archive, not both: FileOpen asks the archive
// only after the disk open has failed.
struct FileEntry {
    int inUse = 0;
    char name[kFileNameSize] = {};
    platform::File stream;  // closed for an archive entry
    int mode = 0;
    TolvaGD_OpenFile archive = {};  // archive.archiveItem is set for an archive entry
    uint32_t openTime = 0;

    bool IsArchive() const { return archive.archiveItem != nullptr; }
    // Serves both to close a slot and to prepare one for FileOpen. The archive record must be
    // emptied too, because a leftover archiveItem would make IsArchive send the next disk file's
    // calls to the archive.
    void Clear() {
        stream.Close();
        inUse = 0;
        name[0] = '\0';
        mode = 0;
        archive = {};
        openTime = 0;
    }
};

struct FileData {
    int initialized = 0;
    int logging = 0;
    char logFileName[260] = {};
    // True until the first log open, which truncates the log; FileInit leaves it alone and
    // FileReset sets it again.
    bool firstOpen = true;
    FileEntry entries[kFileMaxOpen + 1];  // entry 0 is never used
};

FileData file_data;

// The rows of kModes are indexed by the open mode, 1 to 6; row 0 only fills the gap, as no mode
// has that value.
struct ModeInfo {
    const char* streamMode;
    const char* logText;
};

// Text and binary streams are the same on this host, so the text modes open without the 't'.
const ModeInfo kModes[] = {
    {nullptr, nullptr},           {"rb", "binary reading\n"}, {"wb", "binary writing\n"},
    {"ab", "binary appending\n"}, {"r", "ascii reading\n"},   {"w", "ascii writing\n"},
    {"a", "ascii appending\n"},
};

enum FileError {
    kAlreadyInitialized = 1,
    kNotInitialized = 2,
    kListBlown = 3,
    kUnknownMode = 4,
    kOpenFailed = 5,
    kBadFileId = 6,
};

// Reports one of the FileError codes as an error. The name is cut to 1,023 characters, so the
// longest prefix (24 characters), the name and the terminator need 1,048 of the 1,088 bytes.
void ReportFileError(int code, int line, const char* name = "") {
    char message[kFileNameSize + 64];
    switch (code) {
        case kAlreadyInitialized:
            str_SafeCopy(message, "FileData already initialized", sizeof message);
            break;
        case kNotInitialized:
            str_SafeCopy(message, "file call without FileData.initialized", sizeof message);
            break;
        case kListBlown:
            str_SafeCopy(message, "File list Blown!", sizeof message);
            break;
        case kUnknownMode:
            str_SafeSprintf(message, sizeof message, "Unkown Read/Write Flag: %.1023s", name);
            break;
        case kOpenFailed:
            str_SafeSprintf(message, sizeof message, "Fail on fopen(): %.1023s", name);
            break;
        case kBadFileId:
            str_SafeCopy(message, "Bad FileID", sizeof message);
            break;
        default:
            str_SafeCopy(message, "Unknown Error", sizeof message);
            break;
    }
    ReportMessage(kFileSourcePath, line, kMessageError, message,
                  text_GetOrDefault(kTextFileErrorTitle, "File Error"), 0, 0);
}

// The open entry of id, or null (reported) when the manager is not initialised or the ID is
// not open.
FileEntry* CheckId(int id, int line) {
    if (!file_data.initialized) {
        ReportFileError(kNotInitialized, line);
        return nullptr;
    }
    // The range test comes first so that a bad ID does not index the table. ID 0, FileOpen's
    // failure answer, is refused here too.
    if (id < 1 || id > kFileMaxOpen || !file_data.entries[id].inUse) {
        ReportFileError(kBadFileId, line);
        return nullptr;
    }
    return &file_data.entries[id];
}

// An archive entry is only readable while the reader that filled it is active.
bool ArchiveReadable() {
    return TolvaGD_IsActive();
}

long ArchiveItemSize(const FileEntry& entry) {
    return static_cast<long>(TolvaGD_ItemSize(&entry.archive));
}

void OpenLog(platform::File* log) {
    if (!file_data.logging)
        return;
    const char* mode = file_data.firstOpen ? "w+" : "a+";
    file_data.firstOpen = false;
    log->Open(file_data.logFileName, mode);
}

int FindFreeId() {
    for (int id = 1; id <= kFileMaxOpen; ++id) {
        if (!file_data.entries[id].inUse)
            return id;
    }
    return 0;
}

}  // namespace

int FileInit(const char* logFileName) {
    if (file_data.initialized) {
        ReportFileError(kAlreadyInitialized, 104);
        return 0;
    }
    for (FileEntry& entry : file_data.entries)
        entry.Clear();
    file_data.initialized = 1;
    file_data.logging = logFileName ? 1 : 0;
    str_SafeCopy(file_data.logFileName, logFileName, sizeof file_data.logFileName);
    return 1;
}

void FileSetLogging(int on) {
    file_data.logging = on ? 1 : 0;
}

int FileOpen(const char* name, int mode) {
    if (!file_data.initialized)
        ReportFileError(kNotInitialized, 155);
    const int id = FindFreeId();
    if (id == 0) {
        ReportFileError(kListBlown, 163);
        return 0;
    }
    if (!name)
        name = "";
    platform::File log;
    OpenLog(&log);
    if (log.IsOpen())
        log.Printf("Opening %s for ", name);

    // The slot counts as free until inUse is set near the end, so the early returns below need not
    // give it back.
    FileEntry& entry = file_data.entries[id];
    entry.Clear();
    if (mode < kFileReadBinary || mode > kFileAppendText) {
        ReportFileError(kUnknownMode, 220, name);
        if (log.IsOpen())
            log.Printf("unknown mode\n");
        return 0;
    }
    const bool nameFits = std::strlen(name) < sizeof entry.name;
    if (nameFits)
        entry.stream.Open(name, kModes[mode].streamMode);
    if (log.IsOpen())
        log.Printf("%s", kModes[mode].logText);
    log.Close();

    if (!entry.stream.IsOpen()) {
        const bool readMode = mode == kFileReadBinary || mode == kFileReadText;
        // Write and append modes fail here, as the archive is searched only for reading. The order
        // of the tests matters: TolvaGD_Find runs only while the reader is active.
        if (!nameFits || !readMode || !TolvaGD_IsActive() || !TolvaGD_Find(name, &entry.archive)) {
            // Drops whatever a failed lookup may have left in the record, so the free slot does
            // not look like an archive entry.
            entry.archive = {};
            ReportFileError(kOpenFailed, 235, name);
            return 0;
        }
    }
    str_SafeCopy(entry.name, name, sizeof entry.name);
    entry.mode = mode;
    entry.inUse = 1;
    if (file_data.logging)
        entry.openTime = platform::GetTickCount();
    return id;
}

int FileClose(int id) {
    FileEntry* entry = CheckId(id, 313);
    if (!entry)
        return 0;
    // Logged before Clear, which wipes the name and the open time.
    if (file_data.logging) {
        platform::File log;
        if (log.Open(file_data.logFileName, "a+")) {
            log.Printf("Closing %s (Open for %i msec)\n", entry->name,
                       static_cast<int>(platform::GetTickCount() - entry->openTime));
        }
    }
    entry->Clear();
    return 0;
}

size_t FileRead(int id, void* buffer, size_t size) {
    FileEntry* entry = CheckId(id, 446);
    if (!entry || !buffer)
        return 0;
    if (!entry->IsArchive())
        return entry->stream.Read(buffer, size);
    if (!ArchiveReadable())
        return 0;
    // The room is passed on as 32 bits, so a larger size is capped instead of losing its upper
    // bits.
    const uint32_t room = size < UINT32_MAX ? static_cast<uint32_t>(size) : UINT32_MAX;
    // The reader answers the item's whole size even when only part of it fitted.
    const uint32_t itemSize = TolvaGD_Read(&entry->archive, buffer, room);
    // An item of 500 bytes read into 100 bytes of room answers 100.
    return itemSize < room ? itemSize : room;
}

long FileTell(int id) {
    FileEntry* entry = CheckId(id, 340);
    if (!entry)
        return 1;
    if (entry->IsArchive())
        return ArchiveItemSize(*entry);
    return static_cast<long>(entry->stream.Tell());
}

long FileSeek(int id, long offset, int origin) {
    FileEntry* entry = CheckId(id, 356);
    if (!entry)
        return 1;
    if (entry->IsArchive())
        return offset;
    const int whence = origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR;
    return entry->stream.Seek(offset, whence) ? 0 : -1;
}

long FileGetSize(int id) {
    FileEntry* entry = CheckId(id, 375);
    if (!entry)
        return -1;
    if (entry->IsArchive())
        return ArchiveItemSize(*entry);
    return static_cast<long>(entry->stream.Size());
}

// Opens the name directly, without taking a table slot, so it works before FileInit and with all
// IDs in use.
bool FileExists(const char* name) {
    if (!name)
        return false;
    platform::File file;
    if (file.Open(name, "r"))
        return true;
    TolvaGD_OpenFile scratch = {};
    return TolvaGD_IsActive() && TolvaGD_Find(name, &scratch);
}

size_t LoadFile(const char* name, void** buffer, int mode) {
    if (!buffer)
        return 0;
    // Tested first so that a missing file gives a warning here and not the error FileOpen would
    // report. A null name ends here as well.
    if (!FileExists(name)) {
        ReportMessage(kFileSourcePath, 282, kMessageWarning, "File Not Found!", name, 0, 0);
        return 0;
    }
    const int id = FileOpen(name, mode);
    if (id == 0) {
        ReportMessage(kFileSourcePath, 289, kMessageWarning, "File Not Found!", name, 0, 0);
        return 0;
    }
    const long size = FileGetSize(id);
    const size_t length = size > 0 ? static_cast<size_t>(size) : 0;
    // The extra byte is beyond what FileRead may fill and stays zero: a 10-byte file gets 11
    // bytes. A buffer supplied by the caller gets no terminator.
    if (!*buffer) {
        *buffer = mem_Alloc(kFileSourcePath, 295, length + 1, kAllocZero, name);
        if (!*buffer) {
            ReportMessage(kFileSourcePath, 299, kMessageWarning,
                          "Unable to allocate memory for file!", nullptr, 0, 0);
            FileClose(id);
            return 0;
        }
    }
    const size_t read = FileRead(id, *buffer, length);
    FileClose(id);
    return read;
}

char ToPrintable(uint8_t byte) {
    return byte >= 32 && byte <= 127 ? static_cast<char>(byte) : '.';
}

// Clears the slots whether in use or not, so IDs still held by callers become invalid. With
// firstOpen set again, the next logged open truncates its log.
void FileReset() {
    file_data.initialized = 0;
    file_data.logging = 0;
    file_data.logFileName[0] = '\0';
    file_data.firstOpen = true;
    for (FileEntry& entry : file_data.entries)
        entry.Clear();
}
