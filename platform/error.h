// The operating-system error of this layer's last failed call on the calling thread, in the
// manner of a last-error word: every call that answers false (or an invalid result) sets it to
// the errno value that caused the failure; successful calls leave it alone.
#pragma once

#include <string>

namespace platform {

int LastError();
void SetLastError(int error);
// The system's words for an errno value ("No such file or directory").
std::string ErrorText(int error);

}  // namespace platform
