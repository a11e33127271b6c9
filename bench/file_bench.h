// Shared pieces of the file-entry benchmarks: a scratch directory removed afterwards, a patcher
// that ignores every notification, wall-clock timing of the engine and of a peer command, and
// the ratio line each benchmark prints. Benchmark data lives only in the scratch directory.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "tests/support/recording_patcher.h"

namespace bench {

class ScratchDir {
  public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/crownfall-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

using testing_support::Notation;
using testing_support::RecordingPatcher;

inline double SecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Registers name as a manually timed benchmark of `iterations` runs of work and keeps the
// fastest run in *best.
inline void Register(const char* name, int iterations, double* best, std::function<void()> work) {
    *best = std::numeric_limits<double>::max();
    benchmark::RegisterBenchmark(name,
                                 [best, work](benchmark::State& state) {
                                     for (auto _ : state) {
                                         const double seconds = SecondsOf(work);
                                         *best = std::min(*best, seconds);
                                         state.SetIterationTime(seconds);
                                     }
                                 })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
}

// Runs a shell command; exits the benchmark when it fails, since the ratio would be meaningless.
inline void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

inline std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// Directory of this benchmark program, where its peer programs are built.
inline std::string ProgramDirectory() {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().string();
}

inline void RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

inline void PrintRatio(const char* what, double engine, double peer, const char* peerName,
                       double target) {
    const double ratio = engine / peer;
    std::printf("%s: engine %.1f ms, %s %.1f ms, ratio %.2f (target at most %.2f) %s\n", what,
                engine * 1000, peerName, peer * 1000, ratio, target,
                ratio <= target ? "OK" : "ABOVE TARGET");
}

}  // namespace bench
