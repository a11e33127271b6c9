#include "platform/error.h"

#include <cstring>

namespace platform {

namespace {
thread_local int lastError = 0;
}

int LastError() {
    return lastError;
}
void SetLastError(int error) {
    lastError = error;
}

std::string ErrorText(int error) {
    char buffer[256] = {};
    // The GNU form answers the text, which may or may not be the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
