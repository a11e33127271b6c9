#include "platform/fault.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/path.h"

namespace platform::fault {

namespace {

struct Rule {
    Operation operation;
    std::string path;  // normalized host path; empty matches every path
    int remaining;     // -1: forever
    int error;
};

struct DiskFull {
    std::string path;
    int64_t bytesLeft;
};

// One relaxed load on every call of the layer; the lock is taken only once a test armed a rule.
std::atomic<bool> armed{false};

std::mutex lock;  // guards everything below
std::vector<Rule> rules;
std::vector<DiskFull> disksFull;
std::optional<uint64_t> freeDiskSpace;

// Absolute, without empty or "." components, so "dir//a" and "./dir/a" name the same file.
std::string Normalize(const std::string& hostPath) {
    if (hostPath.empty())
        return {};
    std::string absolute = hostPath;
    if (absolute[0] != '/') {
        char buffer[4096];
        if (getcwd(buffer, sizeof(buffer)))
            absolute = std::string(buffer) + "/" + absolute;
    }
    std::string normalized;
    size_t position = 0;
    while (position <= absolute.size()) {
        size_t end = absolute.find('/', position);
        if (end == std::string::npos)
            end = absolute.size();
        std::string_view component(absolute.data() + position, end - position);
        if (!component.empty() && component != ".") {
            normalized += '/';
            normalized += component;
        }
        position = end + 1;
    }
    return normalized.empty() ? "/" : normalized;
}

bool Matches(const std::string& rulePath, const std::string& normalizedPath) {
    return rulePath.empty() || strcasecmp(rulePath.c_str(), normalizedPath.c_str()) == 0;
}

int DefaultError(Operation operation) {
    return operation == Operation::Write ? ENOSPC : EACCES;
}

}  // namespace

void Arm(Operation operation, const std::string& path, int count, int error) {
    std::lock_guard<std::mutex> guard(lock);
    rules.push_back(
        {operation, Normalize(ToHostPath(path)), count, error ? error : DefaultError(operation)});
    armed.store(true, std::memory_order_relaxed);
}

void ArmDiskFull(const std::string& path, int64_t bytesAllowed) {
    std::lock_guard<std::mutex> guard(lock);
    disksFull.push_back({Normalize(ToHostPath(path)), std::max<int64_t>(bytesAllowed, 0)});
    armed.store(true, std::memory_order_relaxed);
}

void SetFreeDiskSpace(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    freeDiskSpace = bytes;
    armed.store(true, std::memory_order_relaxed);
}

void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    rules.clear();
    disksFull.clear();
    freeDiskSpace.reset();
    armed.store(false, std::memory_order_relaxed);
}

int Check(Operation operation, const std::string& hostPath) {
    if (!armed.load(std::memory_order_relaxed))
        return 0;
    std::string normalized = Normalize(hostPath);
    std::lock_guard<std::mutex> guard(lock);
    for (Rule& rule : rules) {
        if (rule.operation != operation || rule.remaining == 0)
            continue;
        if (!Matches(rule.path, normalized))
            continue;
        if (rule.remaining > 0)
            --rule.remaining;
        return rule.error;
    }
    return 0;
}

size_t AllowedWrite(const std::string& hostPath, size_t size) {
    if (!armed.load(std::memory_order_relaxed))
        return size;
    std::string normalized = Normalize(hostPath);
    std::lock_guard<std::mutex> guard(lock);
    for (DiskFull& disk : disksFull) {
        if (!Matches(disk.path, normalized))
            continue;
        size_t allowed = static_cast<size_t>(std::min<int64_t>(disk.bytesLeft, size));
        disk.bytesLeft -= static_cast<int64_t>(allowed);
        return allowed;
    }
    return size;
}

bool FakedFreeDiskSpace(uint64_t* bytes) {
    if (!armed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!freeDiskSpace)
        return false;
    *bytes = *freeDiskSpace;
    return true;
}

}  // namespace platform::fault
