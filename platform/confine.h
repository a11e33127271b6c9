// Paths confined to a root directory (the game directory, or the folder a path macro names).
// Names from a manifest are checked as text first (CheckRelativePath); writes inside the root then
// go one directory at a time from the root down and never follow a symbolic link below it, so a
// link planted in the game directory cannot send a write outside. Thread-safe, no state; the
// fault seam reaches every open, rename, delete, copy and time stamp made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace platform {

enum class PathProblem {
    None,
    Empty,     // no name at all: "", ".", "a\\.." is Parent
    Absolute,  // starts with a slash or backslash: "\\x", "/x"
    Drive,     // a drive: "C:\\x", "C:x"
    Unc,       // a network share or device path: "\\\\server\\share", "//server/share", "\\\\?\\C:"
    Parent,    // a ".." component anywhere
};

// A short English name of the problem ("absolute path").
const char* DescribePathProblem(PathProblem problem);

// Pure text check of a relative path from outside input, with backslashes or slashes as
// separators. On None, *normalized (when given) is the path with backslashes, without "."
// components or repeated and trailing separators: "maps\\.\\a//b\\" is "maps\\a\\b".
PathProblem CheckRelativePath(std::string_view path, std::string* normalized = nullptr);

// Errors left in LastError() by the calls below besides the system's own: EPERM for a path that
// leaves the root or fails CheckRelativePath, ELOOP for a symbolic link below the root, ENXIO
// for a name that is not a regular file (a FIFO, a device, a socket), EMLINK for a file with a
// second name that a call would change.

// Resolves path on disk (letter case ignored as by every lookup of the layer, symbolic links
// followed) and answers whether it stays inside root. A relative path is taken relative to root;
// a full path must lead into it. Names that do not exist yet are taken as written. *hostPath
// (when given) receives the resolved host path. root "" is the working directory.
bool ResolveInsideRoot(const char* root, const char* path, std::string* hostPath = nullptr);

// The calls below reach path from root one component at a time without following a symbolic
// link at any level below root (root itself may be one). path is relative to root, or a full
// path that starts with root; its part below root must pass CheckRelativePath. Existing names
// are found regardless of letter case; new names are created as given.

// Opens a file with a stdio mode as File::Open does ("wb", "ab", "r+b", "w+b", "rb"); the file's
// directory must exist. A symbolic link as the file itself is refused too, and so is anything
// but a regular file, without blocking on a FIFO or a device. Opened to be changed (any mode but
// "r"), an existing file with more than one name is refused before anything changes ("w" empties
// the file only then): a second name planted there never lets a write reach the file elsewhere.
bool OpenFileInside(File* file, const char* root, const char* path, const char* mode);
// Creates every missing directory of path; true when path is a directory at the end.
bool EnsureDirectoryInside(const char* root, const char* path);
// Renames within root, replacing an existing target (a link as target is replaced, not followed).
bool RenameFileInside(const char* root, const char* from, const char* to);
// A second name for an existing file, both inside root, as LinkFile does; a link as the existing
// file is refused, so the new name never stands for a file outside.
bool LinkFileInside(const char* root, const char* from, const char* to);
// Deletes a file (a link is deleted itself, never its target).
bool DeleteFileInside(const char* root, const char* path);
// Whether path names a regular file itself: false for a link (ELOOP), a directory (EISDIR),
// anything else (ENXIO) and a missing name (ENOENT).
bool IsRegularFileInside(const char* root, const char* path);
// Deletes a regular file only; what IsRegularFileInside refuses is left as it is.
bool DeleteRegularFileInside(const char* root, const char* path);
// Copies from (any readable file) over to, which lies inside root, as CopyFile does: bytes,
// permissions and last-write time; a failed copy leaves no half-written target.
bool CopyFileInside(const char* root, const char* from, const char* to, bool failIfExists);
// Sets the last-write (and access) time of a file inside root on a descriptor of the file itself:
// a link is refused (ELOOP), and so is a file with a second name (EMLINK).
bool SetFileLastWriteTimeInside(const char* root, const char* path, int64_t seconds);
// Gives the owner write permission, as SetFileAttributesNormal does, on a descriptor of the file
// itself, refusing a link or a second name as SetFileLastWriteTimeInside does.
bool SetFileAttributesNormalInside(const char* root, const char* path);

// The directory that holds a path inside a root, reached once as the calls above reach it and
// then kept open: the entries of that one directory are created, stamped, renamed and deleted
// without a walk from the root for each, and always in the directory that was reached, whatever
// is renamed on the way meanwhile. Names are single components of that directory, found
// regardless of letter case as above; the fault seam sees the same paths as above. One thread
// at a time.
class DirectoryInside {
  public:
    DirectoryInside() = default;
    ~DirectoryInside() { Close(); }
    DirectoryInside(const DirectoryInside&) = delete;
    DirectoryInside& operator=(const DirectoryInside&) = delete;

    // Opens the directory of path's last component (root and path as for OpenFileInside, the
    // directory must exist); *leaf receives that component as written.
    bool OpenParentOf(const char* root, const char* path, std::string* leaf);
    void Close();

    // Whether an entry of that name exists in any letter case (any kind, a link too).
    bool Contains(const std::string& name) const;
    // A new file under name exactly as given, opened for writing ("wbx"); EEXIST when that name
    // is taken. A name in another letter case is not looked for: Contains tells.
    bool CreateFile(File* file, const std::string& name);
    bool Rename(const std::string& from, const std::string& to);
    bool Delete(const std::string& name);
    bool SetLastWriteTime(const std::string& name, int64_t seconds);
    // Which file the entry of exactly that name is, without following a link.
    bool Identity(const std::string& name, FileIdentity* identity) const;

  private:
    int fd_ = -1;
    std::string host_;  // the directory's host path with a trailing slash
};

}  // namespace platform
