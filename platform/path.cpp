#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "platform/folded_names.h"

namespace platform {

namespace {

bool HasDrivePrefix(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The name in directory that equals component regardless of case, or empty.
std::string FindIgnoringCase(const std::string& directory, const std::string& component) {
    int descriptor =
        open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    std::string found = folded_names::Find(descriptor, component);
    close(descriptor);
    return found;
}

std::string Join(const std::string& directory, std::string_view name) {
    if (directory.empty())
        return std::string(name);
    if (directory.back() == '/')
        return directory + std::string(name);
    return directory + "/" + std::string(name);
}

}  // namespace

bool IsAbsolutePath(const char* path) {
    if (!path)
        return false;
    return path[0] == '/' || path[0] == '\\' || HasDrivePrefix(path);
}

const char* DrivePrefix() {
    return "";
}

std::string ToHostPath(std::string_view path) {
    if (HasDrivePrefix(path))
        path.remove_prefix(2);
    std::string host(path);
    for (char& c : host) {
        if (c == '\\')
            c = '/';
    }
    return host;
}

std::string ResolvePath(std::string_view path) {
    std::string host = ToHostPath(path);
    if (host.empty() || Exists(host))
        return host;

    // Walk the components: each one that does not exist as written is replaced by the first
    // entry of its directory that matches it regardless of case. Once a component matches
    // nothing, the rest is kept as given (a new name).
    std::string resolved = host[0] == '/' ? "/" : "";
    size_t position = 0;
    bool matching = true;
    while (position < host.size()) {
        size_t end = host.find('/', position);
        if (end == std::string::npos)
            end = host.size();
        std::string component = host.substr(position, end - position);
        position = end + 1;
        if (component.empty())
            continue;
        if (matching && component != "." && component != "..") {
            std::string candidate = Join(resolved, component);
            if (!Exists(candidate)) {
                std::string found = FindIgnoringCase(resolved, component);
                if (found.empty()) {
                    matching = false;
                } else {
                    component = found;
                }
            }
        }
        resolved = Join(resolved, component);
    }
    if (host.back() == '/' && resolved.back() != '/')
        resolved += '/';
    return resolved;
}

}  // namespace platform
