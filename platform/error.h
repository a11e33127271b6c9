// The operating-system error of this layer's last failed call on the calling thread, in the
// manner of a last-error word: every call that answers false (or an invalid result) sets it to
// the errno value that caused the failure; successful calls leave it alone.
#pragma once

namespace platform {

int LastError();
void SetLastError(int error);

}  // namespace platform
