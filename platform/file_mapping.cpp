// Read-only mappings of open files, and reads of them that survive the file being cut short.
//
// A page of a mapping past the file's end faults with SIGBUS, which would end the process. Visit
// guards its reads instead: one process-wide SIGBUS handler, installed on the first Visit,
// jumps back into the Visit of the faulting thread when the faulting address lies in the range
// that thread is visiting, and passes every other fault on to the handler that was there before
// (or to the default action, which ends the process as it would have). The guard is per thread
// (a thread_local pointer, safe to read in the handler), so visits on several threads at once
// each recover on their own.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

namespace {

struct GuardedRange {
    const uint8_t* begin;
    const uint8_t* end;
    sigjmp_buf jump;
};

thread_local GuardedRange* guardedRange = nullptr;
struct sigaction previousBusAction;
pthread_once_t busHandlerOnce = PTHREAD_ONCE_INIT;

void OnBusError(int signal, siginfo_t* info, void* context) {
    GuardedRange* range = guardedRange;
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    if (range != nullptr && address >= range->begin && address < range->end) {
        siglongjmp(range->jump, 1);
    }
    if ((previousBusAction.sa_flags & SA_SIGINFO) != 0) {
        previousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(signal);
        return;
    }
    // Not a guarded read: the faulting instruction runs again under the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

void InstallBusHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
}

}  // namespace

bool FileMapping::Visit(size_t offset, size_t length, Visitor visit, void* context) const {
    if (offset > size_ || length > size_ - offset) {
        SetLastError(EINVAL);
        return false;
    }
    if (length == 0) {
        return true;
    }
    pthread_once(&busHandlerOnce, InstallBusHandler);
    GuardedRange range;
    range.begin = data_;
    range.end = data_ + size_;
    // The jump leaves SIGBUS blocked, as it is while a handler runs, and a thread with it
    // blocked dies of its next fault: it is unblocked after a jump, rather than the whole mask
    // saved by every visit, which would cost a system call each.
    if (sigsetjmp(range.jump, 0) != 0) {
        guardedRange = nullptr;
        sigset_t busOnly;
        sigemptyset(&busOnly);
        sigaddset(&busOnly, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &busOnly, nullptr);
        SetLastError(EIO);
        return false;
    }
    guardedRange = &range;
    visit(data_ + offset, length, context);
    guardedRange = nullptr;
    return true;
}

FileMapping::~FileMapping() {
    Unmap();
}

void FileMapping::Unmap() {
    if (data_ != nullptr) {
        munmap(const_cast<uint8_t*>(data_), size_);
    }
    data_ = nullptr;
    size_ = 0;
}

bool FileMapping::Map(File& file) {
    Unmap();
    if (file.stream_ == nullptr) {
        SetLastError(EBADF);
        return false;
    }
    const int descriptor = fileno(file.stream_);
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        SetLastError(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        SetLastError(EINVAL);
        return false;
    }
    if (status.st_size == 0) {
        return true;
    }
    void* view =
        mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (view == MAP_FAILED) {
        SetLastError(errno);
        return false;
    }
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<size_t>(status.st_size);
    return true;
}

}  // namespace platform
