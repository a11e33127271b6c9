// Files and directories of the game: buffered file streams and the file-system operations the
// program needs (attributes, times, copy, rename, delete, directory listing, free space).
// Every path is a program path (see path.h). Calls are synchronous and thread-safe; a File
// object belongs to one thread at a time. Failures answer false (or -1) and set LastError().
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

struct FileTimes;

// A buffered file stream, closed when the object goes away. Modes are the stdio modes: "rb",
// "wb", "r+b", "a+", "w+", "r", "w" and the like. Opening for reading or updating ("r", "r+")
// finds an existing name regardless of letter case; "w" and "a" reuse an existing name in
// whatever case it has, else create the name as given. Text and binary modes are the same on
// this host: line ends are not translated. A directory does not open (EISDIR), nor does anything
// else that is not a regular file (ENXIO): a FIFO or a device planted under a name never blocks.
// Which file a name stands for: two names of one file, or a name and an open file, have the same
// identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool Open(const char* path, const char* mode);
    bool IsOpen() const { return stream_ != nullptr; }
    // Flushes and closes; false when buffered data could not be written.
    bool Close();

    // Counts of bytes actually moved. A short Write means the disk is full or the file failed.
    size_t Read(void* buffer, size_t size);
    // Reads at offset without using or moving the position (and without the stream's buffer):
    // several threads may read one open file at once this way.
    size_t ReadAt(int64_t offset, void* buffer, size_t size);
    size_t Write(const void* data, size_t size);
    // Reads one line with its line feed, like fgets: false at end of file or on an error.
    bool ReadLine(char* buffer, int size);
    int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int VPrintf(const char* format, va_list args);
    bool Seek(int64_t offset, int origin);  // origin: SEEK_SET, SEEK_CUR, SEEK_END
    int64_t Tell();
    int64_t Size();  // leaves the position where it was
    // Size and times of the open file in one query, without the path (file_extra.cpp).
    bool Stat(int64_t* size, FileTimes* times);
    // Which file is open (file_extra.cpp).
    bool Identity(FileIdentity* identity);
    bool Flush();
    // Flush, then asks the system to put the file's data on the disk (fsync).
    bool Sync();
    // Flush, then asks the system to start writing the file's data to the disk without waiting
    // for it, so that a later Sync or SyncVolume has less left to wait for.
    bool StartWriteback();
    bool AtEnd() const;
    bool HasError() const;

  private:
    // Opens below a root without following links (confine.cpp).
    friend bool OpenFileInside(File* file, const char* root, const char* path, const char* mode);
    friend class DirectoryInside;
    friend class FileMapping;

    std::FILE* stream_ = nullptr;
    std::string path_;  // host path, for the fault seam
};

// A read-only view of the whole of an open file's bytes (a private mapping), so that a reader
// that needs the file as one piece of memory does not copy it. The pages come from the file as
// they are read; the view stays valid after the File is closed and ends with this object. An
// empty file maps to no bytes (Data() null, Size() 0). A file cut short while mapped takes the
// pages past its new end away: reading them directly faults (SIGBUS), so a reader that cannot
// rule out another writer goes through Visit (file_mapping.cpp).
class FileMapping {
  public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    bool Map(File& file);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

    // Calls visit(bytes, length, context) on the mapped bytes [offset, offset + length), which
    // must lie inside the mapping. When the file has been cut short under the mapping, the fault
    // on the vanished pages ends the visit part-way and the call answers false (EIO); the
    // process lives on. Since the visit may be left at any instruction, it must be a plain
    // computation over the bytes: no lock, allocation or call back into the program.
    using Visitor = void (*)(const uint8_t* bytes, size_t length, void* context);
    bool Visit(size_t offset, size_t length, Visitor visit, void* context) const;

  private:
    void Unmap();

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Attribute bits, as the program tests them. 0 means "no such file".
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

uint32_t GetFileAttributes(const char* path);
bool FileExists(const char* path);
bool IsDirectory(const char* path);
// "Normal" gives the owner write permission; read-only takes every write permission away. Both
// act on the entry itself: a symbolic link (ELOOP) or a file with a second name (EMLINK) as the
// last component is refused, never changed through.
bool SetFileAttributesNormal(const char* path);
bool SetFileReadOnly(const char* path);

// Size of an existing file; -1 when it cannot be read.
int64_t GetFileSize(const char* path);

// Seconds since the epoch (UTC) and nanoseconds. Creation time is not kept by this host; the
// change time stands in for it.
struct FileTimes {
    int64_t creation = 0;
    int64_t lastAccess = 0;
    int64_t lastWrite = 0;
    uint32_t lastWriteNanos = 0;
};
bool GetFileTimes(const char* path, FileTimes* times);
// Size and times of an existing file by name, in one stat when the name is exact: what opening
// it for reading and asking the open file would answer, without the open. False for a
// directory and for a file that cannot be opened for reading by the fault seam (file_extra.cpp).
bool GetFileStatus(const char* path, int64_t* size, FileTimes* times);
// The identity of the entry path names, exactly as written (no letter case ignored) and without
// following a link: whether a name still stands for a file held open (file_extra.cpp).
bool GetEntryIdentity(const char* path, FileIdentity* identity);
// Sets the last-write time (whole seconds); the access time becomes the same. Refuses a link or a
// second name as SetFileAttributesNormal does.
bool SetFileLastWriteTime(const char* path, int64_t seconds);

bool DeleteFile(const char* path);
// Puts everything written to the volume that holds path (a file or directory) on the disk
// (syncfs): one call flushes a whole patch run.
bool SyncVolume(const char* path);
// Replaces an existing target.
bool RenameFile(const char* from, const char* to);
// A second name for an existing file (a hard link); false when the volume cannot link, e.g.
// across volumes. Consults the fault seam as a Copy.
bool LinkFile(const char* from, const char* to);
// Copies bytes, permissions and the last-write time. With failIfExists an existing target is
// an error. The target is written in place (the caller stages through temporary files).
bool CopyFile(const char* from, const char* to, bool failIfExists);
// One directory; false (with EEXIST) when it already exists.
bool CreateDirectory(const char* path);
bool RemoveDirectory(const char* path);
// Bytes available to this user on the volume that holds path (or its nearest existing parent;
// the working directory when path is null or empty).
bool GetFreeDiskSpace(const char* path, uint64_t* bytes);

struct DirectoryEntry {
    std::string name;  // as stored on disk
    bool isDirectory = false;
    int64_t size = 0;
    int64_t lastWrite = 0;
};
// Entries of the directory part of pattern whose names match its last component, where "*" and
// "?" are wildcards and letters match regardless of case ("oak\\realm.i*"). "." and ".." are left
// out. Empty when the directory does not exist.
std::vector<DirectoryEntry> ListDirectory(const char* pattern);

// Working directory and the running executable, as program paths: separators are backslashes
// ("\\home\\player\\game\\Crownfall"), so code that cuts at the last backslash works unchanged.
// The directory has no trailing separator.
std::string GetCurrentDirectory();
bool SetCurrentDirectory(const char* path);
std::string GetModulePath();

}  // namespace platform
