// crownfall-publish: the command line around the publishing library. A progress bar on a
// terminal, one summary line otherwise; exit code 0 on success, 1 on refused input or failure,
// 2 on a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "patcher/signing/key_files.h"
#include "patcher/signing/release_stamp.h"
#include "publish/delta_choice.h"
#include "publish/file_io.h"
#include "publish/layout.h"
#include "publish/publisher.h"
#include "publish/verify.h"

namespace {

constexpr char kPasswordVariable[] = "CROWNFALL_KEY_PASSWORD";

constexpr char kUsage[] =
    "usage: crownfall-publish [options] NEW_DIR OUT_DIR\n"
    "       crownfall-publish --verify OUT_DIR [--from VERSION=DIR ...] [--manifest-path PATH]\n"
    "       crownfall-publish [--delta-formats LIST] --make-delta OLD_FILE NEW_FILE DELTA_FILE\n"
    "options:\n"
    "  --product NAME            product name (Crownfall)\n"
    "  --version VERSION         the new version, up to three numbers: 1.2.0 (required)\n"
    "  --from VERSION=DIR        an older version to offer deltas from (repeatable)\n"
    "  --changes [VERSION=]FILE  change text of the new (or the named) version (repeatable)\n"
    "  --layout FILE             distributions from a layout file\n"
    "  --optional NAME=PATH      PATH of the tree forms the optional distribution NAME\n"
    "  --restricted NAME=PATH:KEYFILE  PATH forms a distribution that only players with KEYFILE "
    "get\n"
    "  --content-addressed       file and delta names derived from their content\n"
    "  --delta-formats LIST      encodings deltas may use, comma-separated: copy, zstd,\n"
    "                            approx (all); copy alone suits patchers that know only it\n"
    "  --delta-min-bytes N       offer a delta only when it saves N bytes (1024)\n"
    "  --delta-min-percent P     ... and P percent of the file as served (2)\n"
    "  --manifest-path PATH      where the patcher asks for the manifest (manifest.xml.gz)\n"
    "  --patcher NAME            the patcher's executable (PRODUCT.exe)\n"
    "  --timestamp SECONDS       one time for every file instead of its last-write time\n"
    "  --threads N               worker threads (every core)\n"
    "  --key SECRET_KEY_FILE     sign the release (minisign key); its password comes from\n"
    "                            CROWNFALL_KEY_PASSWORD or the file --key-password-file names\n"
    "  --key-password-file FILE  the key's password, its first line\n"
    "  --serial N                the release's serial (the previous release's + 1, or the time)\n"
    "  --expires DAYS|TIME       when the release stops being installed: days from now or a UTC\n"
    "                            time YYYY-MM-DDTHH:MM:SSZ (30 days)\n";

double Mega(uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

void DrawProgress(const publish::PublishProgress& progress, double seconds) {
    const uint64_t done = progress.bytesDone.load();
    const uint64_t total = progress.bytesTotal.load();
    const double share = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    const int filled = static_cast<int>(share * kWidth);
    for (int i = 0; i < kWidth; ++i) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[kWidth] = '\0';
    const double rate = seconds > 0 ? Mega(done) / seconds : 0.0;
    const double left = rate > 0 && total > done ? Mega(total - done) / rate : 0.0;
    std::fprintf(stderr, "\r[%s] %llu/%llu files  %.1f/%.1f MB  %.1f MB/s  %d:%02d left ", bar,
                 static_cast<unsigned long long>(progress.filesDone.load()),
                 static_cast<unsigned long long>(progress.filesTotal.load()), Mega(done),
                 Mega(total), rate, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
}

bool SplitVersion(const std::string& value, publish::VersionTree* out) {
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
        return false;
    }
    out->version = value.substr(0, equals);
    out->directory = value.substr(equals + 1);
    return true;
}

// The delta the publisher would serve for one pair of files, in the smallest of the allowed
// encodings, proved like every published delta.
int MakeDelta(const char* oldPath, const char* newPath, const char* deltaPath,
              const publish::DeltaFormats& formats) {
    std::string oldBytes, newBytes;
    if (!publish::ReadWholeFile(oldPath, &oldBytes) ||
        !publish::ReadWholeFile(newPath, &newBytes)) {
        std::fprintf(stderr, "crownfall-publish: cannot read the two files\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    publish::ChosenDelta delta;
    std::string fault;
    const publish::DeltaChoice choice =
        publish::ChooseDelta(oldBytes, newBytes, formats, &delta, &fault);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (choice == publish::DeltaChoice::kFault) {
        std::fprintf(stderr, "crownfall-publish: the %s delta does not rebuild the new file\n",
                     fault.c_str());
        return 1;
    }
    if (choice == publish::DeltaChoice::kNone || !publish::WriteWholeFile(deltaPath, delta.data)) {
        std::fprintf(stderr, "crownfall-publish: no delta written\n");
        return 1;
    }
    std::printf("%s delta %zu bytes, %zu gzip-compressed, encoded and proved in %.3f s\n",
                publish::DeltaFormatName(delta.format), delta.data.size(), delta.served.size(),
                seconds);
    return 0;
}

int Verify(const publish::VerifyOptions& options) {
    publish::VerifyReport report;
    std::string error;
    if (!publish::VerifyRelease(options, &report, &error)) {
        std::fprintf(stderr, "crownfall-publish: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& problem : report.problems) {
        std::fprintf(stderr, "crownfall-publish: %s\n", problem.c_str());
    }
    std::printf(
        "%s: %zu files, %zu deltas (%zu rebuilt from the given versions), %zu change "
        "texts%s\n",
        options.outDirectory.c_str(), report.files, report.deltas, report.deltasRebuilt,
        report.changes, report.problems.empty() ? ": sound" : ": PROBLEMS");
    return report.problems.empty() ? 0 : 1;
}

int Usage(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "crownfall-publish: %s\n", problem);
    }
    std::fputs(kUsage, stderr);
    return 2;
}

// The secret key, its password from the environment or a file, never from the command line.
bool LoadKey(const std::string& keyFile, const std::string& passwordFile, SecretKey* key) {
    std::optional<SecretText> password =
        ReadKeyPassword(kPasswordVariable, passwordFile.empty() ? nullptr : passwordFile.c_str());
    SignatureResult result =
        LoadSecretKeyFile(keyFile.c_str(), password ? password->view() : "", key);
    if (result != SignatureResult::Ok) {
        std::fprintf(stderr, "crownfall-publish: %s: %s\n", keyFile.c_str(),
                     SignatureResultText(result));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    publish::PublishOptions options;
    publish::VerifyOptions verify;
    bool verifying = false;
    std::vector<std::string> positional;
    std::string keyFile;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* next = nullptr;
        std::string error;
        if (argument == "--make-delta") {
            return i + 4 == argc
                       ? MakeDelta(argv[i + 1], argv[i + 2], argv[i + 3], options.deltaFormats)
                       : Usage("--make-delta takes three files");
        } else if (argument == "--verify") {
            if ((next = value()) == nullptr) {
                return Usage("--verify takes a directory");
            }
            verifying = true;
            verify.outDirectory = next;
        } else if (argument == "--content-addressed") {
            options.contentAddressed = true;
        } else if (argument.rfind("--", 0) == 0 && argument.size() > 2) {
            if ((next = value()) == nullptr) {
                return Usage((argument + " takes a value").c_str());
            }
            publish::VersionTree tree;
            if (argument == "--product") {
                options.product = next;
            } else if (argument == "--version") {
                options.version = next;
            } else if (argument == "--from") {
                if (!SplitVersion(next, &tree)) {
                    return Usage("--from takes VERSION=DIR");
                }
                options.from.push_back(tree);
            } else if (argument == "--changes") {
                if (!SplitVersion(next, &tree)) {
                    tree = publish::VersionTree{"", next};
                }
                options.changes.push_back(tree);
            } else if (argument == "--layout") {
                std::string text;
                if (!publish::ReadWholeFile(next, &text)) {
                    return Usage((std::string(next) + ": cannot be read").c_str());
                }
                if (!publish::ParseLayout(text, &options.distributions, &error)) {
                    return Usage((std::string(next) + ": " + error).c_str());
                }
            } else if (argument == "--optional" || argument == "--restricted") {
                if (!publish::AddDistributionOption(next, argument == "--restricted",
                                                    &options.distributions, &error)) {
                    return Usage(error.c_str());
                }
            } else if (argument == "--manifest-path") {
                options.manifestPath = next;
                verify.manifestPath = next;
            } else if (argument == "--patcher") {
                options.patcherName = next;
            } else if (argument == "--timestamp") {
                options.timeStamp = std::strtoll(next, nullptr, 10);
            } else if (argument == "--delta-formats") {
                if (!publish::ParseDeltaFormats(next, &options.deltaFormats)) {
                    return Usage("--delta-formats takes copy, zstd and approx, comma-separated");
                }
            } else if (argument == "--delta-min-bytes" || argument == "--delta-min-percent") {
                char* end = nullptr;
                const unsigned long long number = std::strtoull(next, &end, 10);
                const bool percent = argument == "--delta-min-percent";
                if (*next < '0' || *next > '9' || *end != '\0' || (percent && number > 100)) {
                    return Usage(
                        (argument + (percent ? " takes 0 to 100" : " takes a number")).c_str());
                }
                if (percent) {
                    options.deltaThreshold.minimumPercent = static_cast<uint32_t>(number);
                } else {
                    options.deltaThreshold.minimumBytes = number;
                }
            } else if (argument == "--threads") {
                options.threads = std::atoi(next);
            } else if (argument == "--key") {
                keyFile = next;
            } else if (argument == "--key-password-file") {
                passwordFile = next;
            } else if (argument == "--serial") {
                char* end = nullptr;
                const unsigned long long serial = std::strtoull(next, &end, 10);
                if (*next < '0' || *next > '9' || *end != '\0') {
                    return Usage("--serial takes a number");
                }
                options.serial = serial;
            } else if (argument == "--expires") {
                int64_t expires = 0;
                char* end = nullptr;
                const long long days = std::strtoll(next, &end, 10);
                if (ParseUtcTime(next, &expires)) {
                    options.expires = expires;
                } else if (*next >= '0' && *next <= '9' && *end == '\0' && days < 3000000) {
                    options.expires = static_cast<int64_t>(std::time(nullptr)) + days * 86400;
                } else {
                    return Usage("--expires takes days or a UTC time");
                }
            } else {
                return Usage((argument + ": unknown option").c_str());
            }
        } else {
            positional.push_back(argument);
        }
    }
    if (verifying) {
        verify.from = options.from;
        return positional.empty() ? Verify(verify) : Usage("--verify takes one directory");
    }
    if (positional.size() != 2) {
        return Usage("NEW_DIR and OUT_DIR are needed");
    }
    if (options.version.empty()) {
        return Usage("--version is needed");
    }
    options.newDirectory = positional[0];
    options.outDirectory = positional[1];
    SecretKey key;
    if (!keyFile.empty()) {
        if (!LoadKey(keyFile, passwordFile, &key)) {
            return 1;
        }
        options.signingKey = &key;
    }

    publish::PublishProgress progress;
    publish::PublishSummary summary;
    std::string error;
    bool published = false;
    std::atomic<bool> finished{false};
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const bool terminal = isatty(STDERR_FILENO) == 1;
    if (!terminal) {
        published = publish::Publish(options, &progress, &summary, &error);
    } else {
        std::thread worker([&] {
            published = publish::Publish(options, &progress, &summary, &error);
            finished.store(true);
        });
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            DrawProgress(progress, elapsed());
        }
        worker.join();
        DrawProgress(progress, elapsed());
        std::fputc('\n', stderr);
    }
    if (!published) {
        std::fprintf(stderr, "crownfall-publish: %s\n", error.c_str());
        return 1;
    }
    std::printf(
        "published %s %s: %llu files, %.1f MB (%.1f MB served), %llu deltas (%.1f MB), "
        "%llu saving too little, in %.2f s to %s\n",
        options.product.c_str(), options.version.c_str(),
        static_cast<unsigned long long>(summary.files), Mega(summary.bytes),
        Mega(summary.servedBytes), static_cast<unsigned long long>(summary.deltasOffered),
        Mega(summary.deltaBytes), static_cast<unsigned long long>(summary.deltasRefused), elapsed(),
        options.outDirectory.c_str());
    return 0;
}
