/*
 * Waits by polling a caller's condition against a steady clock, and collects a child shell's
 * output through a pipe.
 */
#include "tests/support/wait_and_shell.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace testing_support {

bool WaitFor(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts; with seconds at 0 this is the only call.
    return condition();
}

std::string Shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, read);
        }
        ::pclose(pipe);
    }
    return output;
}

}  // namespace testing_support
