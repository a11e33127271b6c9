// One file download through GetToFile from a local server, for bench/download.sh: the script
// serves the file with nginx and passes where it is in the environment. Prints the time and the
// process's peak resident memory on a line of its own for the script to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patcher/core/patcher.h"
#include "platform/file.h"
#include "tests/support/recording_patcher.h"

namespace {

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// VmHWM of /proc/self/status, in KiB.
long PeakResidentKib() {
    platform::File status;
    if (!status.Open("/proc/self/status", "r")) {
        return -1;
    }
    char line[256];
    while (status.ReadLine(line, sizeof line)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            return std::strtol(line + 6, nullptr, 10);
        }
    }
    return -1;
}

void BM_GetToFile(benchmark::State& state) {
    const char* port = Setting("CROWNFALL_BENCH_PORT");
    const char* path = Setting("CROWNFALL_BENCH_PATH");
    const char* target = Setting("CROWNFALL_BENCH_TARGET");
    const char* downloadSize = Setting("CROWNFALL_BENCH_DOWNLOAD_SIZE");
    const char* fileSize = Setting("CROWNFALL_BENCH_FILE_SIZE");
    if (!port || !path || !target || !downloadSize || !fileSize) {
        state.SkipWithError("run bench/download.sh, which serves the file");
        return;
    }
    testing_support::RecordingPatcher patcher(testing_support::Notation::Quiet);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int result =
            patcher.GetToFile("127.0.0.1", std::atoi(port), path, target, 1,
                              std::atoi(downloadSize), std::atoi(fileSize), true, false);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const std::string& error : patcher.Events()) {
            std::fprintf(stderr, "error %s", error.c_str());
        }
        patcher.ClearEvents();
        if (result != 0) {
            state.SkipWithError("GetToFile failed");
            return;
        }
        state.SetIterationTime(seconds);
        std::printf("engine_seconds=%.3f peak_kib=%ld\n", seconds, PeakResidentKib());
    }
    state.SetBytesProcessed(state.iterations() * std::atoll(fileSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakResidentKib()) / 1024.0;
}

BENCHMARK(BM_GetToFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
