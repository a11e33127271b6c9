// Self-update: the command-line vocabulary that carries a restart's instructions, the
// registration of a newly downloaded patcher, the copy of the running program over the old one
// (on the copy thread, with retries for a file still in use) and the restart itself.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/core/tokenizer.h"
#include "patcher/install/install.h"
#include "patcher/signing/sha256.h"
#include "patcher/transfer/text_format.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

constexpr size_t kPathLimit = 512;  // copy-job paths, terminating zero included
constexpr size_t kRestartCommandLimit = 510;
constexpr int kOpenRetries = 25;
constexpr uint32_t kOpenRetryMillis = 500;
constexpr char kPatchPatcher[] = "PatchPatcher";
constexpr char kConnectionTypeOption[] = "inettype:";
constexpr char kVerifyToken[] = "/verify";
constexpr char kMultipleToken[] = "/multiple";

// One copy of the patcher; owned by whoever runs it.
struct PatcherCopyJob {
    char source[kPathLimit] = {};
    char destination[kPathLimit] = {};
    PatchDriver* driver = nullptr;
};

bool EqualsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// Whether one blank-separated token of arguments is token, letter case ignored.
bool HasToken(const char* arguments, const char* token) {
    std::string copy = arguments;
    Tokenizer tokens(copy.data(), " ", true);
    for (char* next = tokens.Next(); next != nullptr; next = tokens.Next()) {
        if (EqualsIgnoreCase(next, token)) {
            return true;
        }
    }
    return false;
}

// strstr with letter case ignored; needle is lower case.
const char* FindLowerCase(const char* haystack, const char* needle) {
    const size_t length = std::strlen(needle);
    for (const char* p = haystack; *p != '\0'; ++p) {
        size_t i = 0;
        while (i < length && p[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(p[i])) == needle[i]) {
            ++i;
        }
        if (i == length) {
            return p;
        }
    }
    return nullptr;
}

const char* AfterLastBackslash(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash != nullptr ? slash + 1 : path;
}

// The name from the first blank-separated token of the command line that mentions ".exe".
void ExecutableNameFromCommandLine(char* out, size_t size) {
    std::string line = platform::GetCommandLine();
    Tokenizer tokens(line.data(), " ", false);
    for (char* token = tokens.Next(); token != nullptr; token = tokens.Next()) {
        if (FindLowerCase(token, ".exe") == nullptr) {
            continue;
        }
        std::string name;
        for (const char* p = AfterLastBackslash(token); *p != '\0'; ++p) {
            if (*p != '"') {
                name += *p;
            }
        }
        CopyText(out, size, name.c_str());
        return;
    }
}

// Opens path, trying again every half second while it is in use, until the patcher is
// cancelled or the retries run out.
bool OpenWithRetries(PatchDriver& driver, platform::File& file, const char* path, const char* mode,
                     const char* retryFormat) {
    if (file.Open(path, mode)) {
        return true;
    }
    for (int attempt = 0; attempt < kOpenRetries; ++attempt) {
        if (driver.GetPatcher()->IsCancelled()) {
            return false;
        }
        platform::Sleep(kOpenRetryMillis);
        char line[kPathLimit + 64];
        std::snprintf(line, sizeof line, retryFormat, path);
        driver.Log(line, kLogChannelEngine);
        if (file.Open(path, mode)) {
            return true;
        }
    }
    return false;
}

void RunPatcherCopy(const PatcherCopyJob& job) {
    PatchDriver& driver = *job.driver;
    if (std::strcmp(job.source, job.destination) == 0) {
        return;
    }
    platform::SetFileAttributesNormal(job.destination);
    char line[kPathLimit + 64];
    std::snprintf(line, sizeof line, "File Copy: Sourcefile = %s\n", job.source);
    driver.Log(line, kLogChannelEngine);
    std::snprintf(line, sizeof line, "File Copy: Destfile = %s\n", job.destination);
    driver.Log(line, kLogChannelEngine);

    platform::File source;
    if (!OpenWithRetries(driver, source, job.source, "rb",
                         "File Copy: Couldn't open Source File %s, trying again...\n")) {
        return;
    }
    // Opened to learn that the destination may be written (a program that runs may not be);
    // appending leaves an existing file as it is.
    platform::File destination;
    if (!OpenWithRetries(driver, destination, job.destination, "ab",
                         "File Copy: Couldn't open Dest File %s, trying again...\n")) {
        return;
    }
    destination.Close();
    driver.Log("File Copy: Success, copying file...\n", kLogChannelEngine);
    // The copy is written beside the destination under a free name and renamed over it: a full
    // disk or a killed process leaves the old patcher in place, never a cut-off one.
    if (!InstallCopyOf(driver.Journal(), job.source, job.destination)) {
        std::snprintf(line, sizeof line, "File Copy: Couldn't write Dest File %s\n",
                      job.destination);
        driver.Log(line, kLogChannelEngine);
        return;
    }
    driver.Log("File Copy: Complete\n", kLogChannelEngine);
}

uint32_t PatcherCopyThreadMain(void* argument) {
    std::unique_ptr<PatcherCopyJob> job(static_cast<PatcherCopyJob*>(argument));
    RunPatcherCopy(*job);
    return 0;
}

// A path with a drive is kept; any other is taken below the base directory.
void ResolveCopyPath(char* out, const char* base, const char* path) {
    if (platform::IsAbsolutePath(path)) {
        CopyText(out, kPathLimit, path);
    } else {
        std::snprintf(out, kPathLimit, "%s\\%s", base, path);
    }
}

}  // namespace

void PatchDriver::GetOwnExecutableName(char* out, size_t size) {
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    std::string module = platform::GetModulePath();
    if (module.empty()) {
        ExecutableNameFromCommandLine(out, size);
        return;
    }
    if (module.size() > 2047) {
        module.resize(2047);
    }
    for (char& c : module) {
        if (c == '/') {
            c = '\\';
        }
    }
    CopyText(out, size, AfterLastBackslash(module.c_str()));
}

void PatchDriver::ParseCommandLine() {
    GetOwnExecutableName(ownExecutable_, sizeof ownExecutable_);
    CopyText(patcherExecutable_, sizeof patcherExecutable_, ownExecutable_);
    // Every retrieval parses the command line again; the arguments are rebuilt rather than
    // appended a second time.
    relaunchArguments_[0] = '\0';
    verifyEveryFile_ = false;

    std::string line = platform::GetCommandLine();
    char* rest = line.data();
    if (ownExecutable_[0] != '\0') {
        if (char* found = std::strstr(rest, ownExecutable_)) {
            rest = found + std::strlen(ownExecutable_);
            if (*rest == '"') {
                ++rest;
            }
            while (*rest == ' ') {
                ++rest;
            }
        }
    }

    Tokenizer tokens(rest, " ", true);
    for (char* token = tokens.Next(); token != nullptr; token = tokens.Next()) {
        if (EqualsIgnoreCase(token, kPatchPatcher)) {
            CopyPatcherFile(patcherExecutable_, tokens.Next(), false);
            continue;
        }
        if (EqualsIgnoreCase(token, kVerifyToken)) {
            verifyEveryFile_ = true;
        }
        // The start-up lower-cases the command line before it gets here, so the option is
        // recognised whatever its letter case.
        if (const char* option = FindLowerCase(token, kConnectionTypeOption)) {
            const char* number = option + std::strlen(kConnectionTypeOption);
            if (*number != '\0') {
                SetConnectionType(std::atoi(number));
            }
        }
        AppendArgument(token);
    }
}

void PatchDriver::AppendArgument(const char* token) {
    if (token == nullptr) {
        return;
    }
    std::string argument =
        std::strchr(token, ' ') != nullptr ? std::string("\"") + token + "\"" : std::string(token);
    if (relaunchArguments_[0] == '\0') {
        CopyText(relaunchArguments_, sizeof relaunchArguments_, argument.c_str());
        return;
    }
    std::string joined = std::string(relaunchArguments_) + " " + argument;
    CopyText(relaunchArguments_, sizeof relaunchArguments_, joined.c_str());
}

void PatchDriver::RegisterPatcherUpdate(const char* newExecutable, const char* target) {
    if (newExecutable == nullptr || updateRegistered_) {
        return;
    }
    updateRegistered_ = true;
    CopyText(patcherExecutable_, sizeof patcherExecutable_, newExecutable);
    if (target != nullptr && std::strstr(newExecutable, target) == nullptr) {
        AppendArgument(kPatchPatcher);
        AppendArgument(target);
    }
}

void PatchDriver::CopyPatcherFile(const char* source, const char* destination, bool wait) {
    if (source == nullptr || destination == nullptr || copyStarted_.exchange(true)) {
        return;
    }
    std::string base = productRoot_[0] != '\0' ? std::string(productRoot_)
                                               : platform::GetCurrentDirectory().substr(0, 256);
    auto job = std::make_unique<PatcherCopyJob>();
    job->driver = this;
    ResolveCopyPath(job->source, base.c_str(), source);
    ResolveCopyPath(job->destination, base.c_str(), destination);
    if (wait) {
        RunPatcherCopy(*job);
        return;
    }
    if (copyThread_.Start(&PatcherCopyThreadMain, job.get())) {
        static_cast<void>(job.release());  // the copy thread owns and frees it now
    }
}

void PatchDriver::SetPatcherDigest(const char* sha256) {
    patcherExecutableDigest_ = sha256 != nullptr ? sha256 : "";
}

bool PatchDriver::NewPatcherMatchesDigest() {
    if (!updateRegistered_) {
        return true;
    }
    Sha256Digest expected{};
    const bool hasDigest = ParseSha256Hex(patcherExecutableDigest_, &expected);
    if (!hasDigest && !releaseVerified_) {
        return true;  // an unverified build: the size and CRC checks are all there is
    }
    Sha256Digest actual{};
    if (hasDigest && Sha256OfFile(patcherExecutable_, &actual) && actual == expected) {
        return true;
    }
    const std::string text =
        Format(hasDigest ? "The new patcher %s does not match its SHA-256 in the signed "
                           "manifest; it was not started.\n"
                         : "The signed manifest gives no SHA-256 for the new patcher %s; it "
                           "was not started.\n",
               patcherExecutable_);
    Log(text.c_str(), kLogChannelEngine);
    patcher_->ReportError(kResultDigest, text.c_str());
    return false;
}

void PatchDriver::RestartNow(bool exitFlag) {
    RequestAbort();
    // Downloaded code runs only once its bytes are the ones the manifest names.
    if (!NewPatcherMatchesDigest()) {
        if (exitFlag) {
            exitRequested_.store(true);
        }
        return;
    }
    // A patcher restarted before carries "/multiple" among its arguments already; the game
    // must receive it once however many restarts came before.
    const bool carried = HasToken(relaunchArguments_, kMultipleToken);
    std::string commandLine = std::string("\"") + patcherExecutable_ + "\" " + relaunchArguments_ +
                              (carried ? "" : " /multiple");
    commandLine.resize(std::min(commandLine.size(), kRestartCommandLimit));
    platform::StartProcess(commandLine.c_str());
    if (exitFlag) {
        exitRequested_.store(true);
    }
}
