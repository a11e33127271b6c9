/*
 * Keeps four kinds of armed test settings behind one mutex, with an atomic flag that lets calls
 * return before locking while nothing is armed. The arming functions normalize a path once and
 * store it. The query functions normalize the caller's path and scan the rules in the order they
 * were armed, spending call counts or byte budgets as they match. CrashPoint kills the process
 * itself, while BytesBeforeCrash only answers how much to write and leaves the kill to its caller.
 */
#include "platform/fault.h"

#include <fnmatch.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mutex.h"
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

struct CrashRule {
    Operation operation;
    std::string pattern;  // normalized host path with wildcards; empty matches every path
    int callsLeft;        // the call that brings it to 0 kills; unused for byte rules
    int64_t bytesLeft;    // -1: a rule counting calls
};

// One relaxed load on every call of the layer; the lock is taken only once a test armed a rule.
std::atomic<bool> armed{false};

Mutex lock;
std::vector<Rule> rules GUARDED_BY(lock);
std::vector<DiskFull> disksFull GUARDED_BY(lock);
std::optional<uint64_t> freeDiskSpace GUARDED_BY(lock);
std::vector<CrashRule> crashes GUARDED_BY(lock);

// Absolute, without empty or "." components, so "dir//a" and "./dir/a" name the same file.
std::string Normalize(const std::string& hostPath) {
    // Empty stays empty, because an empty rule path means every path; it must not turn into the
    // working directory.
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
    // With working directory "/g", "./a//b" first becomes "/g/./a//b" and then "/g/a/b". A ".."
    // component is kept as it is.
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
    // Compares the whole path, with no wildcards, unlike MatchesPattern.
    return rulePath.empty() || strcasecmp(rulePath.c_str(), normalizedPath.c_str()) == 0;
}

bool MatchesPattern(const std::string& pattern, const std::string& normalizedPath) {
    return pattern.empty() ||
           fnmatch(pattern.c_str(), normalizedPath.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

int DefaultError(Operation operation) {
    switch (operation) {
        case Operation::Write:
            return ENOSPC;
        case Operation::Sync:
            return EIO;
        default:
            return EACCES;
    }
}

}  // namespace

void Arm(Operation operation, const std::string& path, int count, int error) {
    MutexLock guard(lock);
    // A count of 0 makes a rule that never fires, since Check skips rules with nothing remaining.
    rules.push_back(
        {operation, Normalize(ToHostPath(path)), count, error ? error : DefaultError(operation)});
    // Relaxed order is enough: the flag only says whether to look, and the rules themselves are
    // read under the lock.
    armed.store(true, std::memory_order_relaxed);
}

void ArmDiskFull(const std::string& path, int64_t bytesAllowed) {
    MutexLock guard(lock);
    // A negative allowance becomes 0, so AllowedWrite never sees a budget below zero.
    disksFull.push_back({Normalize(ToHostPath(path)), std::max<int64_t>(bytesAllowed, 0)});
    armed.store(true, std::memory_order_relaxed);
}

void SetFreeDiskSpace(uint64_t bytes) {
    MutexLock guard(lock);
    freeDiskSpace = bytes;
    armed.store(true, std::memory_order_relaxed);
}

void ArmCrash(Operation operation, const std::string& path, int nth) {
    MutexLock guard(lock);
    // The -1 marks a rule that counts calls; an nth below 1 is taken as 1.
    crashes.push_back({operation, Normalize(ToHostPath(path)), std::max(nth, 1), -1});
    armed.store(true, std::memory_order_relaxed);
}

void ArmCrashAfterBytes(const std::string& path, int64_t bytesAllowed) {
    MutexLock guard(lock);
    crashes.push_back(
        {Operation::Write, Normalize(ToHostPath(path)), 0, std::max<int64_t>(bytesAllowed, 0)});
    armed.store(true, std::memory_order_relaxed);
}

void Reset() {
    MutexLock guard(lock);
    rules.clear();
    disksFull.clear();
    freeDiskSpace.reset();
    crashes.clear();
    armed.store(false, std::memory_order_relaxed);
}

int Check(Operation operation, const std::string& hostPath) {
    if (!armed.load(std::memory_order_relaxed))
        return 0;
    std::string normalized = Normalize(hostPath);
    MutexLock guard(lock);
    // The first matching rule with calls left decides. Two rules of count 1 on one path, EIO then
    // EACCES, give EIO, then EACCES, then 0.
    for (Rule& rule : rules) {
        if (rule.operation != operation || rule.remaining == 0)
            continue;
        if (!Matches(rule.path, normalized))
            continue;
        // A count of -1 is left alone and so never runs out.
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
    MutexLock guard(lock);
    for (DiskFull& disk : disksFull) {
        if (!Matches(disk.path, normalized))
            continue;
        // With 10 bytes left, a write of 4 gets 4 and leaves 6; a following write of 8 gets only 6
        // and leaves 0.
        size_t allowed = static_cast<size_t>(std::min<int64_t>(disk.bytesLeft, size));
        disk.bytesLeft -= static_cast<int64_t>(allowed);
        return allowed;
    }
    return size;
}

bool FakedFreeDiskSpace(uint64_t* bytes) {
    if (!armed.load(std::memory_order_relaxed))
        return false;
    MutexLock guard(lock);
    if (!freeDiskSpace)
        return false;
    *bytes = *freeDiskSpace;
    return true;
}

void CrashPoint(Operation operation, const std::string& hostPath,
                const std::string& otherHostPath) {
    if (!armed.load(std::memory_order_relaxed))
        return;
    const std::string normalized = Normalize(hostPath);
    const std::string other = otherHostPath.empty() ? std::string() : Normalize(otherHostPath);
    MutexLock guard(lock);
    for (CrashRule& rule : crashes) {
        // Byte rules are left to BytesBeforeCrash, which also counts calls for Write. One write
        // must not consult both functions, or it would count twice.
        if (rule.operation != operation || rule.bytesLeft >= 0)
            continue;
        if (!MatchesPattern(rule.pattern, normalized) &&
            (other.empty() || !MatchesPattern(rule.pattern, other))) {
            continue;
        }
        if (--rule.callsLeft == 0)
            Crash();
    }
}

int64_t BytesBeforeCrash(const std::string& hostPath, size_t size) {
    if (!armed.load(std::memory_order_relaxed))
        return -1;
    const std::string normalized = Normalize(hostPath);
    MutexLock guard(lock);
    for (CrashRule& rule : crashes) {
        if (rule.operation != Operation::Write || !MatchesPattern(rule.pattern, normalized))
            continue;
        // A call-counting rule on Write kills before any byte of the nth write, hence 0.
        if (rule.bytesLeft < 0) {
            if (--rule.callsLeft == 0)
                return 0;
            continue;
        }
        // With 10 bytes allowed, a write of 6 passes and leaves 4, and the next write of 6 returns
        // 4. A write that uses the budget exactly still passes; the one after it returns 0, even
        // when its size is 0.
        if (static_cast<uint64_t>(rule.bytesLeft) < size || rule.bytesLeft == 0)
            return rule.bytesLeft;
        rule.bytesLeft -= static_cast<int64_t>(size);
    }
    return -1;
}

void Crash() {
    // SIGKILL cannot be caught: nothing of this process runs after it, as with a real kill -9.
    kill(getpid(), SIGKILL);
    // Keeps the function from returning should the signal not have been delivered yet.
    for (;;)
        pause();
}

}  // namespace platform::fault
