/*
 * Keeps one errno value per thread, zero until something sets it.
 */
#include "platform/error.h"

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

}  // namespace platform
