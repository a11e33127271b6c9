// One file download through GetToFile from a local server, for bench/download.sh: the script
// serves the file with nginx and passes where it is in the environment. Prints the time and the
// process's peak resident memory on a line of its own for the script to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/install/install.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"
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

// Many small files one after another, as a patch run fetches them: CROWNFALL_BENCH_LIST names a
// file of "<name> <gzip size> <size>" lines; each is fetched from /small/<name>.gz into
// CROWNFALL_BENCH_TARGET_DIR/<name>.
void BM_GetToFileMany(benchmark::State& state) {
    const char* port = Setting("CROWNFALL_BENCH_PORT");
    const char* list = Setting("CROWNFALL_BENCH_LIST");
    const char* targetDirectory = Setting("CROWNFALL_BENCH_TARGET_DIR");
    if (!port || !list || !targetDirectory) {
        state.SkipWithError("run bench/download.sh, which serves the files");
        return;
    }
    struct Entry {
        std::string name;
        int downloadSize;
        int fileSize;
    };
    std::vector<Entry> entries;
    platform::File listing;
    if (!listing.Open(list, "r")) {
        state.SkipWithError("cannot read the list");
        return;
    }
    char line[512];
    while (listing.ReadLine(line, sizeof line)) {
        char name[256];
        int downloadSize = 0;
        int fileSize = 0;
        if (std::sscanf(line, "%255s %d %d", name, &downloadSize, &fileSize) == 3) {
            entries.push_back({name, downloadSize, fileSize});
        }
    }
    testing_support::RecordingPatcher patcher(testing_support::Notation::Quiet);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const Entry& entry : entries) {
            const std::string remote = "/small/" + entry.name + ".gz";
            const std::string local = std::string(targetDirectory) + "/" + entry.name;
            if (patcher.GetToFile("127.0.0.1", std::atoi(port), remote.c_str(), local.c_str(), 1,
                                  entry.downloadSize, entry.fileSize, true, false) != 0) {
                state.SkipWithError("GetToFile failed");
                return;
            }
        }
        // The patch run's one flush before it reports completion, timed on its own: the price of
        // surviving a power cut.
        const auto downloaded = std::chrono::steady_clock::now();
        if (!DriverOf(patcher)->Journal().FlushRun()) {
            state.SkipWithError("the flush failed");
            return;
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        const double flush = std::chrono::duration<double>(end - downloaded).count();
        state.SetIterationTime(seconds);
        std::printf("engine_many_seconds=%.3f flush_seconds=%.3f files=%zu\n", seconds, flush,
                    entries.size());
    }
}

BENCHMARK(BM_GetToFileMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A whole patch run as the front end drives it, in the working directory: retrieval of the
// manifest at CROWNFALL_BENCH_MANIFEST, the scan, then the patch run, which alone is timed (its
// downloads, their installs and the run's one flush). CROWNFALL_PARALLEL_DOWNLOADS sets how many
// files are in flight at once.
void BM_PatchRun(benchmark::State& state) {
    const char* port = Setting("CROWNFALL_BENCH_PORT");
    const char* manifest = Setting("CROWNFALL_BENCH_MANIFEST");
    if (!port || !manifest) {
        state.SkipWithError("run bench/download.sh parallel, which serves the release");
        return;
    }
    for (auto _ : state) {
        testing_support::RecordingPatcher patcher(testing_support::Notation::Quiet);
        patcher.SetAutoScan(false);
        if (!patcher.Initialize("127.0.0.1", std::atoi(port), manifest, kFlagWait) ||
            !patcher.StartScan(nullptr, kFlagWait) || !patcher.NeedsPatch()) {
            state.SkipWithError("the release did not load, or nothing needs patching");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        patcher.StartPatch(kFlagWait);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const std::string& error : patcher.Events()) {
            std::fprintf(stderr, "error %s", error.c_str());
        }
        if (!patcher.Events().empty() || patcher.NeedsPatch()) {
            state.SkipWithError("the patch run failed");
            return;
        }
        state.SetIterationTime(seconds);
        std::printf("engine_patch_seconds=%.3f\n", seconds);
    }
}

BENCHMARK(BM_PatchRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
