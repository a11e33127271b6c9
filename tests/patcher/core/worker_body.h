// Runs a test body on a driver's worker thread the way a started run does: worker running is
// set before the start and cleared as the body's last step. The WorkerBody must outlive the
// driver's worker (declare it before the patcher).
#pragma once

#include <functional>

#include "patcher/core/patch_driver.h"
#include "tests/support/patch_driver_test_peer.h"

namespace testing_support {

struct WorkerBody {
    PatchDriver* driver = nullptr;
    std::function<void()> body;
};

inline bool StartWorkerBody(PatchDriver* driver, WorkerBody* work) {
    work->driver = driver;
    driver->SetWorkerRunning(true);
    const bool started = PatchDriverTestPeer(driver).worker.Start(
        [](void* argument) -> uint32_t {
            auto* self = static_cast<WorkerBody*>(argument);
            self->body();
            self->driver->SetWorkerRunning(false);
            return 0;
        },
        work);
    if (!started) {
        driver->SetWorkerRunning(false);
    }
    return started;
}

}  // namespace testing_support
