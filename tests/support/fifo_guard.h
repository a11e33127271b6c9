// A guard for tests of FIFOs planted where the program opens files: the call under test runs on
// a thread of its own, and one still blocked after a few seconds fails the test and is let go by
// opening the FIFO's other end, so that such a test can fail but never hang.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace testing_support {

template <typename Result>
Result WithoutBlocking(const std::string& fifo, const std::function<Result()>& call) {
    std::future<Result> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "blocked on the FIFO " << fifo;
        const int release = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        Result result = done.get();
        close(release);
        return result;
    }
    return done.get();
}

}  // namespace testing_support
