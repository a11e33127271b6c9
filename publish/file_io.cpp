/*
 * Reads and writes whole files, reporting success as a bool and leaving the cause in the last
 * error, which SystemReason turns into text. WriteWholeFile chains the others: EnsureDirectories
 * makes the parent, WriteOnly fills the ".part" file, and a rename puts it in place.
 */
#include "publish/file_io.h"

#include <cstring>

#include "platform/error.h"
#include "platform/file.h"

namespace publish {

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    // Cleared so that a failure without a system cause, such as a file that shrank, does not
    // report an older error.
    platform::SetLastError(0);
    platform::File file;
    if (!file.Open(path.c_str(), "rb")) {
        return false;
    }
    const int64_t size = file.Size();
    if (size < 0) {
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    if (file.Read(bytes->data(), bytes->size()) != bytes->size()) {
        return false;
    }
    // A file that grew after Size() still yields a byte here and is refused instead of being
    // returned cut short.
    char extra;
    return file.Read(&extra, 1) == 0 && !file.HasError();
}

bool EnsureDirectories(const std::string& directory) {
    if (directory.empty() || platform::IsDirectory(directory.c_str())) {
        return true;
    }
    const size_t slash = directory.rfind('/');
    // For "/a/b" the recursion stops at "/a", whose slash is at 0, so the root is never created.
    if (slash != std::string::npos && slash > 0 && !EnsureDirectories(directory.substr(0, slash))) {
        return false;
    }
    // Another worker may create the same directory at the same moment.
    return platform::CreateDirectory(directory.c_str()) || platform::IsDirectory(directory.c_str());
}

bool WriteOnly(const std::string& path, std::string_view bytes) {
    platform::SetLastError(0);
    platform::File file;
    if (!file.Open(path.c_str(), "wb")) {
        return false;
    }
    const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size() && file.Close();
    if (!written) {
        // Deleting the file may replace the last error, so the reason for the failed write is kept
        // across it.
        const int reason = platform::LastError();
        platform::DeleteFile(path.c_str());
        platform::SetLastError(reason);
    }
    return written;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && !EnsureDirectories(path.substr(0, slash))) {
        return false;
    }
    const std::string partial = path + ".part";
    return WriteOnly(partial, bytes) && platform::RenameFile(partial.c_str(), path.c_str());
}

std::string SystemReason() {
    const int reason = platform::LastError();
    return reason == 0 ? "" : std::string(" (") + std::strerror(reason) + ")";
}

}  // namespace publish
