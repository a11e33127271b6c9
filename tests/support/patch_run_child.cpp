// patch_run_child: one real patch run of the engine in a game directory, for the crash-point
// tests, which kill it with the fault seam's crash points and look at what it left behind:
//
//   patch_run_child --dir GAME_DIR --port PORT [--host HOST] [--manifest PATH] [--log FILE]
//                   [--crash OPERATION NTH PATH]... [--crash-after-bytes BYTES PATH]...
//                   [--launch] [-- PROGRAM_ARGUMENTS...]
//
// OPERATION: open-read, open-write, write, rename, after-rename, delete, copy, set-time. The
// PROGRAM_ARGUMENTS are the engine's command line, as a restarted patcher gets it
// ("PatchPatcher" and a path, for instance). The run: Initialize, scan, patch, wait, all through
// Patcher; with --launch the front end's launch follows a run that succeeded (the staged files
// swapped in; the game, looked for beside this program, is not there to start). Exit code 0: the
// tree is current (patched or nothing to do) and the launch, if asked for, came back; 1: the run
// failed; 2: bad command line. A crash point that is reached ends the process with SIGKILL
// instead.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Source/dialogs.h"
#include "Source/launch.h"
#include "patcher/core/patcher.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using platform::fault::Operation;

struct Options {
    std::string directory;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string manifest = "/crownfall/manifest.xml.gz";
    std::string log;
    bool launch = false;
    std::vector<std::string> programArguments;
    // Armed once the game directory is the working directory, so that relative paths are taken
    // from there.
    std::vector<std::function<void()>> crashPoints;
};

// Like the window front end: a restart is remembered for the end of the run, never started here.
class ChildPatcher : public testing_support::RecordingPatcher {
  public:
    ChildPatcher() : RecordingPatcher(testing_support::Notation::Quiet) {}
    ~ChildPatcher() override { WaitUntilIdle(); }
    bool OnPatchComplete() override {
        completed_ = true;
        return true;
    }
    bool ReportError(int code, const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        errors_ += std::to_string(code) + ": " + (text != nullptr ? text : "") + "\n";
        return true;
    }
    bool RequestRestart(const char*, int) override { return false; }

    bool Completed() const { return completed_; }
    std::string Errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }

  private:
    std::atomic<bool> completed_{false};
    std::mutex lock_;  // guards errors_
    std::string errors_;
};

bool ParseOperation(const std::string& name, Operation* operation) {
    static const std::map<std::string, Operation> kNames = {
        {"open-read", Operation::OpenRead},
        {"open-write", Operation::OpenWrite},
        {"write", Operation::Write},
        {"rename", Operation::Rename},
        {"after-rename", Operation::AfterRename},
        {"delete", Operation::Delete},
        {"copy", Operation::Copy},
        {"set-time", Operation::SetTime},
        {"sync", Operation::Sync},
    };
    const auto found = kNames.find(name);
    if (found == kNames.end()) {
        return false;
    }
    *operation = found->second;
    return true;
}

// False on a bad command line.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const int left = argc - i - 1;
        if (option == "--") {
            options->programArguments.assign(argv + i + 1, argv + argc);
            break;
        }
        if (option == "--crash" && left >= 3) {
            Operation operation;
            if (!ParseOperation(argv[i + 1], &operation)) {
                return false;
            }
            options->crashPoints.push_back(
                [operation, nth = std::atoi(argv[i + 2]), path = std::string(argv[i + 3])] {
                    platform::fault::ArmCrash(operation, path, nth);
                });
            i += 3;
        } else if (option == "--crash-after-bytes" && left >= 2) {
            options->crashPoints.push_back(
                [bytes = std::atoll(argv[i + 1]), path = std::string(argv[i + 2])] {
                    platform::fault::ArmCrashAfterBytes(path, bytes);
                });
            i += 2;
        } else if (option == "--launch") {
            options->launch = true;
        } else if (left >= 1 && option == "--dir") {
            options->directory = argv[++i];
        } else if (left >= 1 && option == "--host") {
            options->host = argv[++i];
        } else if (left >= 1 && option == "--port") {
            options->port = std::atoi(argv[++i]);
        } else if (left >= 1 && option == "--manifest") {
            options->manifest = argv[++i];
        } else if (left >= 1 && option == "--log") {
            options->log = argv[++i];
        } else {
            return false;
        }
    }
    return !options->directory.empty() && options->port > 0;
}

int Run(const Options& options) {
    auto patcher = std::make_unique<ChildPatcher>();
    if (!options.log.empty()) {
        DriverOf(*patcher)->OpenLogChannel(0, options.log.c_str(), "w");
    }
    patcher->SetAutoScan(false);
    if (!patcher->Initialize(options.host.c_str(), options.port, options.manifest.c_str(),
                             kFlagWait) ||
        !patcher->StartScan(nullptr, kFlagWait)) {
        std::fprintf(stderr, "patch_run_child: retrieval or scan failed\n%s",
                     patcher->Errors().c_str());
        return 1;
    }
    if (patcher->NeedsPatch() && (!patcher->StartPatch(kFlagWait) || !patcher->Completed())) {
        std::fprintf(stderr, "patch_run_child: the patch run did not complete\n%s",
                     patcher->Errors().c_str());
        return 1;
    }
    const std::string errors = patcher->Errors();
    // Leaving the scope waits for the engine, the patcher copy included.
    patcher.reset();
    if (!errors.empty()) {
        std::fprintf(stderr, "patch_run_child: errors reported\n%s", errors.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: patch_run_child --dir GAME_DIR --port PORT [--host HOST] "
                     "[--manifest PATH] [--log FILE] [--crash OPERATION NTH PATH]... "
                     "[--crash-after-bytes BYTES PATH]... [--launch] [-- PROGRAM_ARGUMENTS...]\n");
        return 2;
    }
    // The engine reads its own command line from the process, as a started patcher does.
    std::vector<char*> programArgv = {argv[0]};
    for (const std::string& argument : options.programArguments) {
        programArgv.push_back(const_cast<char*>(argument.c_str()));
    }
    programArgv.push_back(nullptr);
    platform::InitProcess(static_cast<int>(programArgv.size()) - 1, programArgv.data());
    // The patcher runs in its game directory, where it keeps its work files.
    if (!platform::SetCurrentDirectory(options.directory.c_str())) {
        std::fprintf(stderr, "patch_run_child: cannot enter %s\n", options.directory.c_str());
        return 2;
    }
    for (const auto& arm : options.crashPoints) {
        arm();
    }
    const int result = Run(options);
    if (result != 0 || !options.launch) {
        return result;
    }
    // What the launch tells the player goes to the output, never to a window.
    SetRenderer(platform::ui::CreateHeadlessRenderer(stdout, nullptr));
    LaunchGame();
    return 0;
}
