// Helpers of the end-to-end tests that drive the built program from outside: waiting for a
// condition with a deadline, and running a shell command for its output. Any thread; no state.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Asks condition every 50 ms until it holds or seconds have passed; its last answer.
bool WaitFor(const std::function<bool()>& condition, int seconds);
// Runs command with /bin/sh and answers what it wrote to its standard output (empty when the
// shell cannot be started). The exit status is not looked at.
std::string Shell(const std::string& command);

}  // namespace testing_support
