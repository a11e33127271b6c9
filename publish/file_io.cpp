#include "publish/file_io.h"

#include "platform/file.h"

namespace publish {

bool ReadWholeFile(const std::string& path, std::string* bytes) {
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
    char extra;
    return file.Read(&extra, 1) == 0 && !file.HasError();
}

bool EnsureDirectories(const std::string& directory) {
    if (directory.empty() || platform::IsDirectory(directory.c_str())) {
        return true;
    }
    const size_t slash = directory.rfind('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectories(directory.substr(0, slash))) {
        return false;
    }
    // Another worker may create the same directory at the same moment.
    return platform::CreateDirectory(directory.c_str()) || platform::IsDirectory(directory.c_str());
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && !EnsureDirectories(path.substr(0, slash))) {
        return false;
    }
    const std::string partial = path + ".part";
    platform::File file;
    if (!file.Open(partial.c_str(), "wb")) {
        return false;
    }
    const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size() && file.Close();
    if (!written) {
        platform::DeleteFile(partial.c_str());
        return false;
    }
    return platform::RenameFile(partial.c_str(), path.c_str());
}

}  // namespace publish
