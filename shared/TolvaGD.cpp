#include "shared/TolvaGD.h"

#include <strings.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "shared/TolvaGD_local.h"
#include "shared/mem.h"
#include "shared/str.h"

namespace {

constexpr char kSourcePath[] = "shared\\TolvaGD.cpp";
constexpr char kMainFileName[] = "realm.oak";
constexpr char kDataDirectory[] = "oak";
constexpr size_t kArchiveNameSize = 260;
constexpr uint32_t kMaxArchiveFiles = 100;  // the main file and at most 99 part files
constexpr size_t kHeaderSize = 20;
constexpr size_t kRecordSize = sizeof(TolvaGD_Record);
// Deflate cannot expand better than about 1032:1, so a size claimed beyond that is damage. The
// bound keeps a damaged count or size from asking for gigabytes.
constexpr uint64_t kMaxInflateRatio = 1032;

// One archive file's header fields, checked against the file's size.
struct ArchiveFileHeader {
    uint32_t count = 0;
    uint32_t directoryOffset = 0;
    uint32_t directoryLength = 0;
    int64_t fileSize = 0;
};

struct Archive {
    char name[kArchiveNameSize];  // base name: the file name cut at its first '.'
    TolvaGD_Record* directory;    // records of the main file and its part files, in that order
    uint32_t recordCount;
    uint32_t fileCount;
    platform::File* handles;  // fileCount open files, constructed in a mem_Alloc block
};

bool tolvagd_active = false;
Archive* tolvagd_archives = nullptr;
int tolvagd_archiveCount = 0;
TolvaGD_OpenFile tolvagd_cache = {};
int tolvagd_searches = 0;

uint32_t ReadLittleEndian32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// Reads and checks the 20-byte header. A short header counts as a wrong one. A directory that
// cannot lie inside the file, or whose count could not come out of its packed length, keeps the
// file but gives it no records.
bool ReadHeader(platform::File& file, ArchiveFileHeader* header) {
    unsigned char bytes[kHeaderSize];
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    if (std::memcmp(bytes, "OAK ", 4) != 0 || std::memcmp(bytes + 4, "0002", 4) != 0) {
        return false;
    }
    header->count = ReadLittleEndian32(bytes + 8);
    header->directoryOffset = ReadLittleEndian32(bytes + 12);
    header->directoryLength = ReadLittleEndian32(bytes + 16);
    header->fileSize = file.Size();
    const uint64_t end = uint64_t{header->directoryOffset} + header->directoryLength;
    const bool inside = header->fileSize >= 0 && end <= static_cast<uint64_t>(header->fileSize);
    const bool plausible =
        uint64_t{header->count} * kRecordSize <= header->directoryLength * kMaxInflateRatio;
    if (!inside || !plausible) {
        header->count = 0;
    }
    return true;
}

bool OpenArchiveFile(const char* name, platform::File* file, ArchiveFileHeader* header) {
    return file->Open(name, "rb") && ReadHeader(*file, header);
}

// Part files "<base>.i*" in the order the platform lists them (by name); directories are left
// out.
std::vector<std::string> ListPartFiles(const char* baseName) {
    std::string pattern = std::string(baseName) + ".i*";
    std::vector<std::string> names;
    for (const platform::DirectoryEntry& entry : platform::ListDirectory(pattern.c_str())) {
        if (!entry.isDirectory) {
            names.push_back(entry.name);
        }
    }
    return names;
}

// A record is kept when its name is terminated, its data lies inside its archive file and its
// size could come out of its packed length.
bool RecordIsSound(const TolvaGD_Record& record, int64_t fileSize) {
    if (std::memchr(record.name, '\0', sizeof record.name) == nullptr) {
        return false;
    }
    const uint64_t end = uint64_t{record.offset} + record.length;
    if (end > static_cast<uint64_t>(fileSize)) {
        return false;
    }
    return record.size <= record.length * kMaxInflateRatio;
}

// Inflates one archive file's directory to `into` (room for header.count records) and keeps the
// sound records at the front. Answers the number kept; a directory that cannot be read or does
// not inflate gives none.
uint32_t InflateDirectory(platform::File& file, const ArchiveFileHeader& header, uint32_t source,
                          TolvaGD_Record* into) {
    if (header.count == 0) {
        return 0;
    }
    void* packed = mem_Alloc(kSourcePath, __LINE__, header.directoryLength, 0, "TolvaGD Init Only");
    if (packed == nullptr) {
        return 0;
    }
    uLongf inflated = uLongf{header.count} * kRecordSize;
    int result = Z_DATA_ERROR;
    if (file.Seek(header.directoryOffset, SEEK_SET) &&
        file.Read(packed, header.directoryLength) == header.directoryLength) {
        result = uncompress(reinterpret_cast<Bytef*>(into), &inflated,
                            static_cast<const Bytef*>(packed), header.directoryLength);
    }
    mem_Free(kSourcePath, __LINE__, packed);
    // A full buffer with more data behind it means the count is smaller than the directory: the
    // records it names are whole.
    if (result != Z_OK && result != Z_BUF_ERROR) {
        return 0;
    }
    const uint32_t whole = static_cast<uint32_t>(inflated / kRecordSize);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < whole; ++i) {
        if (RecordIsSound(into[i], header.fileSize)) {
            into[kept] = into[i];
            into[kept].source = source;
            ++kept;
        }
    }
    return kept;
}

// Opens the main file `fileName` and its part files into archive. False, with nothing held,
// when the main file cannot be opened or has a wrong header.
bool OpenArchive(Archive* archive, const char* fileName) {
    std::vector<platform::File> files(1);
    std::vector<ArchiveFileHeader> headers(1);
    if (!OpenArchiveFile(fileName, &files[0], &headers[0])) {
        return false;
    }
    str_SafeCopy(archive->name, fileName, sizeof archive->name);
    if (char* dot = std::strchr(archive->name, '.')) {
        *dot = '\0';
    }
    for (const std::string& partName : ListPartFiles(archive->name)) {
        if (files.size() == kMaxArchiveFiles) {
            break;
        }
        platform::File part;
        ArchiveFileHeader header;
        if (OpenArchiveFile(partName.c_str(), &part, &header)) {
            files.push_back(std::move(part));
            headers.push_back(header);
        }
    }

    char handlesTag[100];
    str_SafeSprintf(handlesTag, sizeof handlesTag, "%s.oak handles", archive->name);
    auto* handles = static_cast<platform::File*>(
        mem_Alloc(kSourcePath, __LINE__, files.size() * sizeof(platform::File), 0, handlesTag));
    if (handles == nullptr) {
        return false;
    }
    archive->fileCount = static_cast<uint32_t>(files.size());
    archive->handles = handles;
    for (uint32_t i = 0; i < archive->fileCount; ++i) {
        std::construct_at(&handles[i], std::move(files[i]));
    }

    uint64_t total = 0;
    for (const ArchiveFileHeader& header : headers) {
        total += header.count;
    }
    archive->recordCount = 0;
    archive->directory = static_cast<TolvaGD_Record*>(
        mem_Alloc(kSourcePath, __LINE__, total * kRecordSize, 0, archive->name));
    if (archive->directory == nullptr) {
        return true;  // the archive holds no records; the allocator has reported the failure
    }
    for (uint32_t i = 0; i < archive->fileCount; ++i) {
        archive->recordCount +=
            InflateDirectory(handles[i], headers[i], i, archive->directory + archive->recordCount);
    }
    return true;
}

void CloseArchive(Archive* archive) {
    if (archive->directory != nullptr) {
        mem_Free(kSourcePath, __LINE__, archive->directory);
    }
    for (uint32_t i = 0; i < archive->fileCount; ++i) {
        std::destroy_at(&archive->handles[i]);
    }
    mem_Free(kSourcePath, __LINE__, archive->handles);
}

// The opened archive whose merged directory holds record, or null (a stale or foreign entry).
Archive* ArchiveHolding(const TolvaGD_Record* record) {
    for (int i = 0; i < tolvagd_archiveCount; ++i) {
        Archive& archive = tolvagd_archives[i];
        if (record >= archive.directory && record < archive.directory + archive.recordCount) {
            return &archive;
        }
    }
    return nullptr;
}

// Inflates the packed data of record, which must inflate to exactly record.size bytes, into
// target (room for record.size bytes).
bool InflateItem(platform::File& file, const TolvaGD_Record& record, void* target) {
    if (!file.Seek(record.offset, SEEK_SET)) {
        return false;
    }
    void* packed = mem_Alloc(kSourcePath, __LINE__, record.length, 0, "TolvaGD_Read_CompBuffer");
    if (packed == nullptr) {
        return false;
    }
    bool inflated = false;
    if (file.Read(packed, record.length) == record.length) {
        uLongf length = record.size;
        inflated = uncompress(static_cast<Bytef*>(target), &length,
                              static_cast<const Bytef*>(packed), record.length) == Z_OK &&
                   length == record.size;
    }
    mem_Free(kSourcePath, __LINE__, packed);
    return inflated;
}

}  // namespace

void TolvaGD_Init() {
    // A second Init would otherwise leave the older archive's files open and its tables behind.
    TolvaGD_Shutdown();
    const std::string startDirectory = platform::GetCurrentDirectory();
    const bool changedDirectory = platform::SetCurrentDirectory(kDataDirectory);

    std::vector<std::string> found;
    for (const platform::DirectoryEntry& entry : platform::ListDirectory(kMainFileName)) {
        if (!entry.isDirectory) {
            found.push_back(entry.name);
        }
    }
    if (!found.empty()) {
        tolvagd_archives = static_cast<Archive*>(mem_Alloc(
            kSourcePath, __LINE__, found.size() * sizeof(Archive), kAllocZero, "TGDHeader"));
        if (tolvagd_archives != nullptr) {
            for (const std::string& name : found) {
                if (OpenArchive(&tolvagd_archives[tolvagd_archiveCount], name.c_str())) {
                    ++tolvagd_archiveCount;
                }
            }
            tolvagd_active = true;
        }
    }
    if (changedDirectory) {
        platform::SetCurrentDirectory(startDirectory.c_str());
    }
}

void TolvaGD_Shutdown() {
    tolvagd_active = false;
    for (int i = 0; i < tolvagd_archiveCount; ++i) {
        CloseArchive(&tolvagd_archives[i]);
    }
    if (tolvagd_archives != nullptr) {
        mem_Free(kSourcePath, __LINE__, tolvagd_archives);
        tolvagd_archives = nullptr;
    }
    tolvagd_cache = {};
    tolvagd_archiveCount = 0;
}

bool TolvaGD_IsActive() {
    return tolvagd_active;
}

bool TolvaGD_Find(const char* name, TolvaGD_OpenFile* entry) {
    if (name == nullptr || entry == nullptr) {
        return false;
    }
    // An empty cache has no item; it must not answer for an empty name.
    if (tolvagd_cache.archiveItem != nullptr && strcasecmp(name, tolvagd_cache.name) == 0) {
        *entry = tolvagd_cache;
        return true;
    }
    ++tolvagd_searches;
    for (int i = 0; i < tolvagd_archiveCount; ++i) {
        const Archive& archive = tolvagd_archives[i];
        for (uint32_t r = 0; r < archive.recordCount; ++r) {
            const TolvaGD_Record& record = archive.directory[r];
            if (strcasecmp(name, record.name) == 0) {
                str_SafeCopy(entry->name, record.name, sizeof entry->name);
                entry->archiveItem = &record;
                entry->archiveSource = record.source;
                tolvagd_cache = *entry;
                return true;
            }
        }
    }
    entry->archiveItem = nullptr;
    return false;
}

uint32_t TolvaGD_ItemSize(const TolvaGD_OpenFile* entry) {
    if (entry == nullptr || entry->archiveItem == nullptr ||
        ArchiveHolding(entry->archiveItem) == nullptr) {
        return 0;
    }
    return entry->archiveItem->size;
}

uint32_t TolvaGD_Read(const TolvaGD_OpenFile* entry, void* buffer, uint32_t size) {
    if (entry == nullptr || entry->archiveItem == nullptr) {
        return 0;
    }
    Archive* archive = ArchiveHolding(entry->archiveItem);
    if (archive == nullptr || entry->archiveSource >= archive->fileCount) {
        return 0;
    }
    const TolvaGD_Record& record = *entry->archiveItem;
    if (buffer == nullptr) {
        size = 0;
    }
    platform::File& file = archive->handles[entry->archiveSource];
    if (size >= record.size) {
        return InflateItem(file, record, buffer) ? record.size : 0;
    }
    void* whole = mem_Alloc(kSourcePath, __LINE__, record.size, 0, "TolvaGD_Read_TempBuffer");
    if (whole == nullptr) {
        return 0;
    }
    const bool inflated = InflateItem(file, record, whole);
    if (inflated && size > 0) {
        std::memcpy(buffer, whole, size);
    }
    mem_Free(kSourcePath, __LINE__, whole);
    return inflated ? record.size : 0;
}

int TolvaGD_DirectorySearchCount() {
    return tolvagd_searches;
}

int TolvaGD_RecordCount() {
    int count = 0;
    for (int i = 0; i < tolvagd_archiveCount; ++i) {
        count += static_cast<int>(tolvagd_archives[i].recordCount);
    }
    return count;
}

const TolvaGD_Record* TolvaGD_RecordAt(int index) {
    for (int i = 0; i < tolvagd_archiveCount && index >= 0; ++i) {
        const Archive& archive = tolvagd_archives[i];
        if (static_cast<uint32_t>(index) < archive.recordCount) {
            return &archive.directory[index];
        }
        index -= static_cast<int>(archive.recordCount);
    }
    return nullptr;
}
