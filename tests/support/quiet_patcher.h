// A Patcher that swallows every notification, for benchmarks and fuzz targets that drive the
// engine without looking at what it reports. Header-only, so that programs outside the test
// suite can use it without the test support library. Waits for the engine before it goes away.
#pragma once

#include <cstdint>

#include "patcher/core/patcher.h"

namespace testing_support {

class QuietPatcher : public Patcher {
  public:
    ~QuietPatcher() override { WaitUntilIdle(); }
    bool ResetTimeEstimate() override { return true; }
    bool OnPatchComplete() override { return true; }
    bool OnStop() override { return true; }
    bool ReportError(int, const char*) override { return true; }
    bool ReportErrorAlt(int, const char*) override { return true; }
    bool OnTimeEstimate(int64_t, int) override { return true; }
    bool OnFileStatus(const char*, int) override { return true; }
};

}  // namespace testing_support
