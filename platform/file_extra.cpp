// Queries on an open File that the file checks need beyond file.cpp.
#include <sys/stat.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

bool File::Stat(int64_t* size, FileTimes* times) {
    struct stat status;
    if (!stream_) {
        SetLastError(EBADF);
        return false;
    }
    if (fstat(fileno(stream_), &status) != 0) {
        SetLastError(errno);
        return false;
    }
    *size = status.st_size;
    times->creation = status.st_ctim.tv_sec;
    times->lastAccess = status.st_atim.tv_sec;
    times->lastWrite = status.st_mtim.tv_sec;
    times->lastWriteNanos = static_cast<uint32_t>(status.st_mtim.tv_nsec);
    return true;
}

}  // namespace platform
