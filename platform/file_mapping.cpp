// Read-only mappings of open files.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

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
