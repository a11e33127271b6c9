#include "platform/confine.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/descriptor_local.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/folded_names.h"
#include "platform/path.h"

namespace platform {

namespace {

bool Fail(int error) {
    SetLastError(error);
    return false;
}

bool FailWithErrno() {
    return Fail(errno);
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

using descriptor::Descriptor;

std::vector<std::string> SplitHost(const std::string& host) {
    std::vector<std::string> components;
    size_t position = 0;
    while (position <= host.size()) {
        size_t end = host.find('/', position);
        if (end == std::string::npos)
            end = host.size();
        std::string component = host.substr(position, end - position);
        if (!component.empty() && component != ".")
            components.push_back(std::move(component));
        position = end + 1;
    }
    return components;
}

std::string JoinHost(const std::vector<std::string>& components, size_t from = 0) {
    std::string host;
    for (size_t i = from; i < components.size(); ++i) {
        host += '/';
        host += components[i];
    }
    return host.empty() ? "/" : host;
}

// An absolute host path, lexically: relative paths are taken from the working directory.
std::string AbsoluteHost(const std::string& host) {
    if (!host.empty() && host[0] == '/')
        return host;
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof(buffer)))
        return host;
    return host.empty() ? std::string(buffer) : std::string(buffer) + "/" + host;
}

std::string RealPath(const std::string& host) {
    char buffer[PATH_MAX];
    if (!realpath(host.c_str(), buffer))
        return {};
    return buffer;
}

// The components of path below prefix, or false when path does not start with it. A path as the
// program wrote it may differ from the root in letter case, as the layer's lookups ignore it.
bool StripPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix,
                 std::vector<std::string>* rest, bool ignoreCase = true) {
    if (path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        bool same =
            ignoreCase ? strcasecmp(path[i].c_str(), prefix[i].c_str()) == 0 : path[i] == prefix[i];
        if (!same)
            return false;
    }
    rest->assign(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
    return true;
}

// The root and the components of a path below it, after the text check.
struct Below {
    std::string rootHost;  // the root as given, for the fault seam and the File's path
    Descriptor root;
    std::vector<std::string> components;
};

bool SplitBelowRoot(const char* root, const char* path, Below* below) {
    if (path == nullptr)
        return Fail(EINVAL);
    std::string rootHost = ResolvePath(root != nullptr ? root : "");
    if (rootHost.empty())
        rootHost = ".";
    std::string relative = path;
    if (IsAbsolutePath(path)) {
        std::vector<std::string> full = SplitHost(AbsoluteHost(ToHostPath(path)));
        std::vector<std::string> rest;
        if (!StripPrefix(full, SplitHost(AbsoluteHost(rootHost)), &rest) &&
            !StripPrefix(full, SplitHost(RealPath(rootHost)), &rest)) {
            return Fail(EPERM);
        }
        relative = JoinHost(rest).substr(1);
    }
    std::string normalized;
    PathProblem problem = CheckRelativePath(relative, &normalized);
    if (problem != PathProblem::None && problem != PathProblem::Empty)
        return Fail(EPERM);
    below->root = descriptor::OpenDirectory(AT_FDCWD, rootHost.c_str(), false);
    if (below->root.get() < 0)
        return FailWithErrno();
    below->rootHost = std::move(rootHost);
    below->components = SplitHost(ToHostPath(normalized));
    return true;
}

bool IsLink(int directory, const std::string& name) {
    struct stat status;
    return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
}

// The name of an existing entry as stored: exact when it exists, else a match ignoring case,
// else the name as given (a new entry).
std::string StoredName(int directory, const std::string& name) {
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    std::string found = folded_names::Find(directory, name);
    return found.empty() ? name : found;
}

// One directory below directory, never through a link; created when create is set.
Descriptor OpenChildDirectory(int directory, const std::string& name, bool create,
                              std::string* host) {
    std::string stored = StoredName(directory, name);
    *host += "/" + stored;
    Descriptor child = descriptor::OpenDirectory(directory, stored.c_str(), true);
    if (child.get() < 0 && errno == ENOENT && create) {
        folded_names::Change change(directory);
        if (mkdirat(directory, stored.c_str(), 0777) != 0 && errno != EEXIST) {
            SetLastError(errno);
            return child;
        }
        change.Added(stored);
        child = descriptor::OpenDirectory(directory, stored.c_str(), true);
    }
    if (child.get() < 0) {
        int cause = errno;
        SetLastError(IsLink(directory, stored) ? ELOOP : cause);
    }
    return child;
}

// Walks below->components[0 .. count) from the root; answers the last directory reached.
Descriptor OpenDirectories(Below* below, size_t count, bool create, std::string* host) {
    *host = below->rootHost;
    Descriptor current(dup(below->root.get()));
    for (size_t i = 0; i < count && current.get() >= 0; ++i)
        current = OpenChildDirectory(current.get(), below->components[i], create, host);
    return current;
}

// The directory that holds the path's last component, and that component's stored name.
struct Parent {
    Descriptor directory;
    std::string name;
    std::string host;  // the whole path, with the names as stored
};

std::string ParentHost(const Parent& parent) {
    return parent.host.substr(0, parent.host.size() - parent.name.size());
}

// One entry of an open directory, as a Parent or a DirectoryInside reaches it.
struct Entry {
    int directory;
    const std::string& name;  // as stored, or as given for a new entry
    const std::string& host;  // the whole host path, for the fault seam and a File's path
};

Entry EntryOf(const Parent& parent) {
    return {parent.directory.get(), parent.name, parent.host};
}

bool OpenParent(const char* root, const char* path, Parent* parent) {
    Below below;
    if (!SplitBelowRoot(root, path, &below))
        return false;
    if (below.components.empty())
        return Fail(EISDIR);
    parent->directory = OpenDirectories(&below, below.components.size() - 1, false, &parent->host);
    if (parent->directory.get() < 0)
        return false;
    parent->name = StoredName(parent->directory.get(), below.components.back());
    parent->host += "/" + parent->name;
    return true;
}

// Opens an entry: a link there is refused with ELOOP, anything but a regular file (or a
// directory) with ENXIO, and a file with a second name, opened to be changed, with EMLINK.
Descriptor OpenLeaf(const Entry& entry, const descriptor::OpenMode& mode, mode_t permissions) {
    std::optional<folded_names::Change> change;
    if (mode.flags & O_CREAT)
        change.emplace(entry.directory);
    Descriptor leaf = descriptor::Open(entry.directory, entry.name.c_str(), mode, permissions,
                                       {.noFollow = true, .singleName = true});
    if (!leaf.valid()) {
        int cause = errno;
        SetLastError(cause == ELOOP || IsLink(entry.directory, entry.name) ? ELOOP : cause);
        return leaf;
    }
    if (change)
        change->Added(entry.name);
    return leaf;
}

}  // namespace

const char* DescribePathProblem(PathProblem problem) {
    switch (problem) {
        case PathProblem::None:
            return "no problem";
        case PathProblem::Empty:
            return "empty path";
        case PathProblem::Absolute:
            return "absolute path";
        case PathProblem::Drive:
            return "drive path";
        case PathProblem::Unc:
            return "network path";
        case PathProblem::Parent:
            return "path leads to a parent directory";
    }
    return "bad path";
}

PathProblem CheckRelativePath(std::string_view path, std::string* normalized) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        return PathProblem::Unc;
    if (!path.empty() && IsSeparator(path[0]))
        return PathProblem::Absolute;
    std::string result;
    size_t position = 0;
    while (position <= path.size()) {
        size_t end = position;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::string_view component = path.substr(position, end - position);
        position = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return PathProblem::Parent;
        if (!result.empty())
            result += '\\';
        result += component;
    }
    if (result.empty())
        return PathProblem::Empty;
    // Checked once the "." components are gone: a drive after them is still a drive to the layer.
    if (result.size() >= 2 && std::isalpha(static_cast<unsigned char>(result[0])) &&
        result[1] == ':')
        return PathProblem::Drive;
    if (normalized != nullptr)
        *normalized = std::move(result);
    return PathProblem::None;
}

bool ResolveInsideRoot(const char* root, const char* path, std::string* hostPath) {
    if (path == nullptr)
        return Fail(EINVAL);
    std::string rootHost = ResolvePath(root != nullptr ? root : "");
    std::string rootReal = RealPath(rootHost.empty() ? "." : rootHost);
    if (rootReal.empty())
        return FailWithErrno();
    std::string host =
        IsAbsolutePath(path)
            ? ResolvePath(path)
            : ResolvePath((rootHost.empty() ? "." : rootHost) + "/" + ToHostPath(path));
    // The longest prefix that exists is resolved with its links; the names below it do not
    // exist yet and are taken as written.
    std::vector<std::string> components = SplitHost(AbsoluteHost(host));
    size_t existing = components.size();
    std::string resolved;
    for (;; --existing) {
        std::vector<std::string> prefix(components.begin(),
                                        components.begin() + static_cast<std::ptrdiff_t>(existing));
        resolved = RealPath(JoinHost(prefix));
        if (!resolved.empty() || existing == 0)
            break;
    }
    std::vector<std::string> result = SplitHost(resolved);
    for (size_t i = existing; i < components.size(); ++i) {
        if (components[i] == "..") {
            if (!result.empty())
                result.pop_back();
        } else {
            result.push_back(components[i]);
        }
    }
    // Resolved names are the stored ones: a sibling of the root in another letter case is
    // another directory.
    std::vector<std::string> rest;
    if (!StripPrefix(result, SplitHost(rootReal), &rest, false))
        return Fail(EPERM);
    if (hostPath != nullptr)
        *hostPath = JoinHost(result);
    return true;
}

namespace {

// The entry opened with a stdio mode, or null.
std::FILE* OpenEntry(const Entry& entry, const char* mode, const descriptor::OpenMode& parsed) {
    const fault::Operation operation = descriptor::OpenOperation(parsed);
    fault::CrashPoint(operation, entry.host);
    if (int error = fault::Check(operation, entry.host)) {
        SetLastError(error);
        return nullptr;
    }
    Descriptor leaf = OpenLeaf(entry, parsed, 0666);
    if (!leaf.valid())
        return nullptr;
    std::FILE* stream = descriptor::StreamOf(&leaf, mode);
    if (stream == nullptr)
        SetLastError(errno);
    return stream;
}

}  // namespace

bool OpenFileInside(File* file, const char* root, const char* path, const char* mode) {
    file->Close();
    descriptor::OpenMode parsed;
    if (!descriptor::ParseOpenMode(mode, &parsed))
        return Fail(EINVAL);
    Parent parent;
    if (!OpenParent(root, path, &parent))
        return false;
    file->stream_ = OpenEntry(EntryOf(parent), mode, parsed);
    if (file->stream_ == nullptr)
        return false;
    file->path_ = std::move(parent.host);
    return true;
}

bool EnsureDirectoryInside(const char* root, const char* path) {
    Below below;
    if (!SplitBelowRoot(root, path, &below))
        return false;
    std::string host;
    return OpenDirectories(&below, below.components.size(), true, &host).get() >= 0;
}

namespace {

bool RenameEntries(const Entry& source, const Entry& target, bool sameDirectory) {
    fault::CrashPoint(fault::Operation::Rename, source.host, target.host);
    int error = fault::Check(fault::Operation::Rename, source.host);
    if (!error)
        error = fault::Check(fault::Operation::Rename, target.host);
    if (error)
        return Fail(error);
    // A rename within one directory is one change to it.
    folded_names::Change sourceChange(source.directory);
    std::optional<folded_names::Change> targetChange;
    if (!sameDirectory)
        targetChange.emplace(target.directory);
    if (renameat(source.directory, source.name.c_str(), target.directory, target.name.c_str()) !=
        0) {
        return FailWithErrno();
    }
    sourceChange.Removed(source.name);
    (sameDirectory ? sourceChange : *targetChange).Added(target.name);
    fault::CrashPoint(fault::Operation::AfterRename, source.host, target.host);
    return true;
}

}  // namespace

bool RenameFileInside(const char* root, const char* from, const char* to) {
    Parent source;
    Parent target;
    if (!OpenParent(root, from, &source) || !OpenParent(root, to, &target))
        return false;
    return RenameEntries(EntryOf(source), EntryOf(target),
                         ParentHost(source) == ParentHost(target));
}

bool LinkFileInside(const char* root, const char* from, const char* to) {
    Parent source;
    Parent target;
    if (!OpenParent(root, from, &source) || !OpenParent(root, to, &target))
        return false;
    int error = fault::Check(fault::Operation::Copy, source.host);
    if (!error)
        error = fault::Check(fault::Operation::Copy, target.host);
    if (error)
        return Fail(error);
    if (IsLink(source.directory.get(), source.name))
        return Fail(ELOOP);
    folded_names::Change change(target.directory.get());
    if (linkat(source.directory.get(), source.name.c_str(), target.directory.get(),
               target.name.c_str(), 0) != 0) {
        return FailWithErrno();
    }
    change.Added(target.name);
    return true;
}

namespace {

bool DeleteEntry(const Entry& entry) {
    fault::CrashPoint(fault::Operation::Delete, entry.host);
    if (int error = fault::Check(fault::Operation::Delete, entry.host))
        return Fail(error);
    folded_names::Change change(entry.directory);
    if (unlinkat(entry.directory, entry.name.c_str(), 0) != 0)
        return FailWithErrno();
    change.Removed(entry.name);
    return true;
}

}  // namespace

bool DeleteFileInside(const char* root, const char* path) {
    Parent parent;
    return OpenParent(root, path, &parent) && DeleteEntry(EntryOf(parent));
}

namespace {

// Whether the entry parent reaches is a regular file, the entry itself (a link is not).
bool IsRegularEntry(const Parent& parent) {
    struct stat status;
    if (fstatat(parent.directory.get(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return FailWithErrno();
    if (S_ISLNK(status.st_mode))
        return Fail(ELOOP);
    if (S_ISDIR(status.st_mode))
        return Fail(EISDIR);
    if (!S_ISREG(status.st_mode))
        return Fail(ENXIO);
    return true;
}

}  // namespace

bool IsRegularFileInside(const char* root, const char* path) {
    Parent parent;
    return OpenParent(root, path, &parent) && IsRegularEntry(parent);
}

bool DeleteRegularFileInside(const char* root, const char* path) {
    Parent parent;
    return OpenParent(root, path, &parent) && IsRegularEntry(parent) &&
           DeleteEntry(EntryOf(parent));
}

bool CopyFileInside(const char* root, const char* from, const char* to, bool failIfExists) {
    if (from == nullptr)
        return Fail(EINVAL);
    Parent target;
    if (!OpenParent(root, to, &target))
        return false;
    std::string source = ResolvePath(from);
    int error = fault::Check(fault::Operation::Copy, source);
    if (!error)
        error = fault::Check(fault::Operation::Copy, target.host);
    if (error)
        return Fail(error);

    struct stat status;
    Descriptor in = descriptor::OpenCopySource(source, &status);
    if (!in.valid())
        return FailWithErrno();
    // Emptying the target would destroy a source that is the same file.
    struct stat existing;
    if (fstatat(target.directory.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        existing.st_dev == status.st_dev && existing.st_ino == status.st_ino) {
        return Fail(failIfExists ? EEXIST : EINVAL);
    }
    const descriptor::OpenMode targetMode = descriptor::CopyTargetMode(failIfExists);
    Descriptor out = OpenLeaf(EntryOf(target), targetMode, status.st_mode & 07777);
    if (!out.valid())
        return false;
    // A half-written copy is removed so that nothing mistakes it for the whole file.
    if (!descriptor::CopyAndClose(in.get(), status, &out, target.host)) {
        int cause = errno;
        folded_names::Change change(target.directory.get());
        if (unlinkat(target.directory.get(), target.name.c_str(), 0) == 0)
            change.Removed(target.name);
        return Fail(cause);
    }
    return true;
}

namespace {

// An entry opened to change its mode or times; a link is refused with ELOOP.
Descriptor OpenEntryToChange(const Entry& entry) {
    Descriptor opened = descriptor::OpenToChange(entry.directory, entry.name.c_str());
    if (!opened.valid())
        SetLastError(errno);
    return opened;
}

bool SetEntryTime(const Entry& entry, int64_t seconds) {
    fault::CrashPoint(fault::Operation::SetTime, entry.host);
    if (int error = fault::Check(fault::Operation::SetTime, entry.host))
        return Fail(error);
    Descriptor opened = OpenEntryToChange(entry);
    struct timespec stamps[2] = {{static_cast<time_t>(seconds), 0},
                                 {static_cast<time_t>(seconds), 0}};
    if (!opened.valid())
        return false;
    if (futimens(opened.get(), stamps) != 0)
        return FailWithErrno();
    return true;
}

bool MakeEntryWritable(const Entry& entry) {
    Descriptor opened = OpenEntryToChange(entry);
    struct stat status;
    if (!opened.valid())
        return false;
    if (fstat(opened.get(), &status) != 0 ||
        fchmod(opened.get(), (status.st_mode & 07777) | S_IWUSR) != 0)
        return FailWithErrno();
    return true;
}

}  // namespace

bool SetFileLastWriteTimeInside(const char* root, const char* path, int64_t seconds) {
    Parent parent;
    return OpenParent(root, path, &parent) && SetEntryTime(EntryOf(parent), seconds);
}

bool SetFileAttributesNormalInside(const char* root, const char* path) {
    Parent parent;
    return OpenParent(root, path, &parent) && MakeEntryWritable(EntryOf(parent));
}

bool DirectoryInside::OpenParentOf(const char* root, const char* path, std::string* leaf) {
    Close();
    Below below;
    if (!SplitBelowRoot(root, path, &below))
        return false;
    if (below.components.empty())
        return Fail(EISDIR);
    std::string host;
    Descriptor directory = OpenDirectories(&below, below.components.size() - 1, false, &host);
    if (directory.get() < 0)
        return false;
    fd_ = directory.release();
    host_ = std::move(host) + "/";
    *leaf = below.components.back();
    return true;
}

void DirectoryInside::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    host_.clear();
}

bool DirectoryInside::Contains(const std::string& name) const {
    struct stat status;
    return fd_ >= 0 && (fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
                        !folded_names::Find(fd_, name).empty());
}

bool DirectoryInside::CreateFile(File* file, const std::string& name) {
    file->Close();
    if (fd_ < 0)
        return Fail(EINVAL);
    const std::string host = host_ + name;
    descriptor::OpenMode parsed;
    descriptor::ParseOpenMode("wbx", &parsed);
    file->stream_ = OpenEntry({fd_, name, host}, "wbx", parsed);
    if (file->stream_ == nullptr)
        return false;
    file->path_ = host;
    return true;
}

bool DirectoryInside::Rename(const std::string& from, const std::string& to) {
    if (fd_ < 0)
        return Fail(EINVAL);
    const std::string source = StoredName(fd_, from);
    const std::string target = StoredName(fd_, to);
    return RenameEntries({fd_, source, host_ + source}, {fd_, target, host_ + target}, true);
}

bool DirectoryInside::Delete(const std::string& name) {
    if (fd_ < 0)
        return Fail(EINVAL);
    const std::string stored = StoredName(fd_, name);
    return DeleteEntry({fd_, stored, host_ + stored});
}

bool DirectoryInside::SetLastWriteTime(const std::string& name, int64_t seconds) {
    if (fd_ < 0)
        return Fail(EINVAL);
    const std::string stored = StoredName(fd_, name);
    return SetEntryTime({fd_, stored, host_ + stored}, seconds);
}

bool DirectoryInside::Identity(const std::string& name, FileIdentity* identity) const {
    if (fd_ < 0)
        return Fail(EINVAL);
    struct stat status;
    if (fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return FailWithErrno();
    *identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

}  // namespace platform
