// crownfall-publish: the command line around the publishing library. A progress bar on a
// terminal, one summary line otherwise; exit code 0 on success (and for --help), 1 on refused
// input or failure, 2 on a usage error.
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
#include "publish/manifest_writer.h"
#include "publish/publisher.h"
#include "publish/upload.h"
#include "publish/verify.h"

namespace {

// LoadKey looks at this variable before the password file: while it is set, even to an empty
// value, an unreadable --key-password-file is not reported.
constexpr char kPasswordVariable[] = "CROWNFALL_KEY_PASSWORD";
// Upper bound of --threads. The refusal message is built from it too, so changing it here changes
// both.
constexpr long kMostThreads = 1024;

// Goes to stdout for --help and to stderr after a usage error. The defaults in brackets are typed
// in by hand: 1024 bytes and 2 percent, for instance, repeat the initial values of DeltaThreshold,
// so a changed default has to be changed here as well.
constexpr char kUsage[] =
    "usage: crownfall-publish [options] NEW_DIR OUT_DIR\n"
    "       crownfall-publish --verify OUT_DIR [--from VERSION=DIR ...] [--manifest-path PATH]\n"
    "                         [--public-key PUBLIC_KEY_FILE]\n"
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
    "  --upload REMOTE           then upload OUT_DIR with rclone to REMOTE: the data, then\n"
    "                            the signature and the manifest (not cached)\n"
    "  --mirror URL              http://HOST[:PORT] of a server with the same files, for the\n"
    "                            patchers to try after their own (repeatable)\n"
    "  --content-addressed       file and delta names derived from their content\n"
    "  --delta-formats LIST      encodings deltas may use, comma-separated: copy, zstd,\n"
    "                            approx (all); copy alone suits patchers that know only it\n"
    "  --delta-min-bytes N       offer a delta only when it saves N bytes (1024)\n"
    "  --delta-min-percent P     ... and P percent of the file as served (2)\n"
    "  --manifest-path PATH      where the patcher asks for the manifest\n"
    "                            (crownfall/manifest.xml.gz)\n"
    "  --patcher NAME            the patcher's executable (PRODUCT.exe)\n"
    "  --timestamp SECONDS       one time for every file instead of its last-write time\n"
    "  --threads N               worker threads (every core)\n"
    "  --key SECRET_KEY_FILE     sign the release (minisign key); its password comes from\n"
    "                            CROWNFALL_KEY_PASSWORD or the file --key-password-file names\n"
    "  --key-password-file FILE  the key's password, its first line\n"
    "  --serial N                the release's serial (the previous release's + 1, or the time)\n"
    "  --expires DAYS|TIME       when the release stops being installed: days from now or a UTC\n"
    "                            time YYYY-MM-DDTHH:MM:SSZ (30 days)\n"
    "  --public-key FILE         with --verify: check the manifest's signature and stamp too\n"
    "  --dry-run                 say what would change and what each older version's players\n"
    "                            would download; write nothing\n"
    "  --prune KEEP              then remove the data none of the last KEEP releases names\n"
    "                            (2 or more lets players who are downloading finish) and the\n"
    "                            staging folders of killed publishes\n"
    "over a live release (OUT_DIR serving one):\n"
    "  --unsigned                publish unsigned over a signed release (its signature goes)\n"
    "  --allow-lower-version     publish a lower version than the one served\n"
    "  --allow-other-product     publish another product over the one served\n"
    "  -h, --help                this text\n";

// Decimal megabytes, not 2^20: 1500000 gives 1.5. The bar and SizeText share it, so their figures
// agree.
double Mega(uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// "1.5 MB", "12.0 kB", "40 bytes".
std::string SizeText(uint64_t bytes) {
    // Room to spare: the largest 64-bit size prints as 19 characters in the MB form, and the bytes
    // form has at most three digits.
    char text[32];
    // Steps of 1000: 999 stays "999 bytes", 12000 becomes "12.0 kB" and 1500000 becomes "1.5 MB".
    if (bytes >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB", Mega(bytes));
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

// Draws one frame of the bar from counters that the publishing thread is still changing, hence the
// atomic loads. The caller supplies the time since the start and ends the line when the last frame
// is drawn.
void DrawProgress(const publish::PublishProgress& progress, double seconds) {
    // Both byte counters are read once into locals, so the share, the megabytes, the rate and the
    // time left in one frame rest on the same numbers.
    const uint64_t done = progress.bytesDone.load();
    const uint64_t total = progress.bytesTotal.load();
    // A total of zero would make this 0/0, a NaN that cannot be converted to int below.
    const double share = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    // Rounded down, so the last mark appears only at the full total: 15 of 60 MB is a share of
    // 0.25, 7.5 marks, drawn as 7.
    const int filled = static_cast<int>(share * kWidth);
    for (int i = 0; i < kWidth; ++i) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[kWidth] = '\0';
    // The average since the start, including the time before the first byte was counted, so it
    // begins low and reacts slowly to changes of speed.
    const double rate = seconds > 0 ? Mega(done) / seconds : 0.0;
    // Zero until a rate is known. The test total > done also keeps the unsigned subtraction from
    // wrapping round. With 300 MB left at 20 MB/s this is 15 seconds, shown as 0:15.
    const double left = rate > 0 && total > done ? Mega(total - done) / rate : 0.0;
    // The carriage return without a newline makes the next frame overwrite this one; the space at
    // the end covers the leftover character when the text gets one shorter.
    std::fprintf(stderr, "\r[%s] %llu/%llu files  %.1f/%.1f MB  %.1f MB/s  %d:%02d left ", bar,
                 static_cast<unsigned long long>(progress.filesDone.load()),
                 static_cast<unsigned long long>(progress.filesTotal.load()), Mega(done),
                 Mega(total), rate, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
}

// Splits VERSION=VALUE at the first equals sign, so the value may hold more of them:
// "1.1.0=/old/a=b" gives "1.1.0" and "/old/a=b". Both sides must be non-empty. On false *out is
// untouched, and whether the left side is a valid version is not checked here.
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
        std::fprintf(stderr, "crownfall-publish: %s: cannot be read%s\n",
                     publish::ReadWholeFile(oldPath, &oldBytes) ? newPath : oldPath,
                     publish::SystemReason().c_str());
        return 1;
    }
    // A steady clock, so setting the system time does not disturb the figure. It covers encoding,
    // proving and compressing in all the allowed encodings, but not reading the two files.
    const auto start = std::chrono::steady_clock::now();
    publish::ChosenDelta delta;
    std::string fault;
    // ChooseDelta fills delta only when it answers kChosen and fault only when it answers kFault,
    // so the answer has to be checked before either is used.
    const publish::DeltaChoice choice =
        publish::ChooseDelta(oldBytes, newBytes, formats, &delta, &fault);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One encoding that fails its proof ends the command, even when another one produced a good
    // delta.
    if (choice == publish::DeltaChoice::kFault) {
        std::fprintf(stderr, "crownfall-publish: the %s delta does not rebuild the new file\n",
                     fault.c_str());
        return 1;
    }
    // The order matters: with kNone the delta is empty, and the short circuit keeps it from being
    // written. The file gets the raw delta data; the gzip-compressed form is only measured for the
    // line below.
    if (choice == publish::DeltaChoice::kNone || !publish::WriteWholeFile(deltaPath, delta.data)) {
        std::fprintf(stderr, "crownfall-publish: no delta written\n");
        return 1;
    }
    std::printf("%s delta %zu bytes, %zu gzip-compressed, encoded and proved in %.3f s\n",
                publish::DeltaFormatName(delta.format), delta.data.size(), delta.served.size(),
                seconds);
    return 0;
}

// Tells two failures apart: VerifyRelease returning false leaves no report to print, only an
// error, while a finished check may still list problems. Both give exit code 1.
int Verify(const publish::VerifyOptions& options) {
    publish::VerifyReport report;
    std::string error;
    if (!publish::VerifyRelease(options, &report, &error)) {
        std::fprintf(stderr, "crownfall-publish: %s\n", error.c_str());
        return 1;
    }
    // Problems go to stderr and the summary to stdout, so a script can capture the summary alone;
    // it is printed whether or not there were problems.
    for (const std::string& problem : report.problems) {
        std::fprintf(stderr, "crownfall-publish: %s\n", problem.c_str());
    }
    // The last three %s are the optional tail: the label and text of the signature, both empty for
    // an unsigned release, then the verdict.
    std::printf(
        "%s: %zu files, %zu deltas (%zu rebuilt from the given versions), %zu change "
        "texts%s%s%s\n",
        options.outDirectory.c_str(), report.files, report.deltas, report.deltasRebuilt,
        report.changes, report.signature.empty() ? "" : ", signed: ", report.signature.c_str(),
        report.problems.empty() ? ": sound" : ": PROBLEMS");
    return report.problems.empty() ? 0 : 1;
}

// Returns the exit code for a usage error, so that main can report and leave in one statement:
// return Usage(...).
int Usage(const std::string& problem) {
    std::fprintf(stderr, "crownfall-publish: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// The secret key, its password from the environment or a file, never from the command line.
bool LoadKey(const std::string& keyFile, const std::string& passwordFile, SecretKey* key) {
    // Only whether the file can be read matters here; the text is thrown away, and ReadKeyPassword
    // is given the path.
    std::string probe;
    // Without this check an unreadable password file could pass for a missing password, which is
    // tried as an empty one below, and the user would be told about the key instead of the file.
    if (!passwordFile.empty() && std::getenv(kPasswordVariable) == nullptr &&
        !publish::ReadWholeFile(passwordFile, &probe)) {
        std::fprintf(stderr, "crownfall-publish: --key-password-file %s: cannot be read%s\n",
                     passwordFile.c_str(), publish::SystemReason().c_str());
        return false;
    }
    std::optional<SecretText> password =
        ReadKeyPassword(kPasswordVariable, passwordFile.empty() ? nullptr : passwordFile.c_str());
    // The key's password derivation takes seconds by design: say what is going on.
    std::fprintf(stderr,
                 "crownfall-publish: opening the signing key %s (this takes a few "
                 "seconds)...\n",
                 keyFile.c_str());
    // A missing password is passed as empty text, and the result decides whether the key opens
    // with it. The optional outlives the call, so the view into it stays valid.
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

// Reads the arguments from left to right, then verifies or publishes. Publishing goes through
// checking the arguments, opening the key, Publish, the optional upload and the summary; a failure
// at one step returns before the next. --help and --make-delta act as soon as they are met, so
// arguments after them are not interpreted.
int main(int argc, char** argv) {
    publish::PublishOptions options;
    publish::VerifyOptions verify;
    bool verifying = false;
    std::vector<std::string> positional;
    std::string keyFile;
    std::string passwordFile;
    std::string upload;  // rclone remote the release goes up to once published
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the following argument and moves i onto it, so the loop's own ++i then steps past
        // it. At the end of the line it returns nullptr and leaves i alone. A value that itself
        // starts with "--" is accepted as a value.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* next = nullptr;
        std::string error;
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (argument == "--make-delta") {
            // True when exactly three arguments follow: with the option at index 1, argc must be
            // 5. Since the command runs at once, --delta-formats counts only when it stands before
            // --make-delta.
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
        } else if (argument == "--dry-run") {
            options.dryRun = true;
        } else if (argument == "--unsigned") {
            options.allowUnsigned = true;
        } else if (argument == "--allow-lower-version") {
            options.allowLowerVersion = true;
        } else if (argument == "--allow-other-product") {
            options.allowOtherProduct = true;
        } else if (argument.rfind("--", 0) == 0 && argument.size() > 2) {
            // The options below all take a value, so it is fetched before the name is looked up;
            // an unknown option at the end of the line is therefore reported as lacking a value. A
            // bare "--" and single-dash words other than -h do not come here but count as
            // positional.
            if ((next = value()) == nullptr) {
                return Usage(argument + " takes a value");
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
                    // Text that does not split is a plain file name, and the empty version stands
                    // for the new one. A name with an equals sign inside, such as "a=b.txt", is
                    // read as version "a" and file "b.txt".
                    tree = publish::VersionTree{"", next};
                }
                options.changes.push_back(tree);
            } else if (argument == "--upload") {
                upload = next;
            } else if (argument == "--mirror") {
                if (!publish::IsMirrorUrl(next)) {
                    return Usage("--mirror takes http://HOST[:PORT] (or https://)");
                }
                options.mirrors.push_back(next);
            } else if (argument == "--layout") {
                std::string text;
                if (!publish::ReadWholeFile(next, &text)) {
                    return Usage("--layout " + std::string(next) + ": cannot be read" +
                                 publish::SystemReason());
                }
                if (!publish::ParseLayout(text, &options.distributions, &error)) {
                    return Usage("--layout " + std::string(next) + ": " + error);
                }
            } else if (argument == "--optional" || argument == "--restricted") {
                // One branch serves both options; the flag passed here is what makes a
                // distribution restricted.
                if (!publish::AddDistributionOption(next, argument == "--restricted",
                                                    &options.distributions, &error)) {
                    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): an error exit
                    return Usage(argument + ": " + error);
                }
            } else if (argument == "--manifest-path") {
                // Stored for both modes, because --verify may still follow later on the command
                // line.
                options.manifestPath = next;
                verify.manifestPath = next;
            } else if (argument == "--patcher") {
                options.patcherName = next;
            } else if (argument == "--timestamp") {
                char* end = nullptr;
                options.timeStamp = std::strtoll(next, &end, 10);
                // An empty value has to be tested apart, since strtoll reads it as 0 with nothing
                // left over. Text such as "12x" or "abc" leaves *end on a letter. A minus sign is
                // accepted here, unlike in the numbers below.
                if (*next == '\0' || *end != '\0') {
                    return Usage("--timestamp takes seconds since 1970");
                }
            } else if (argument == "--delta-formats") {
                // On failure ParseDeltaFormats leaves the earlier choice as it was. An empty value
                // is refused as well, because the empty name matches no encoding.
                if (!publish::ParseDeltaFormats(next, &options.deltaFormats)) {
                    return Usage("--delta-formats takes copy, zstd and approx, comma-separated");
                }
            } else if (argument == "--delta-min-bytes" || argument == "--delta-min-percent") {
                char* end = nullptr;
                const unsigned long long number = std::strtoull(next, &end, 10);
                const bool percent = argument == "--delta-min-percent";
                // The first character must be a digit because strtoull also takes blanks and
                // signs: "-1" would turn into the largest 64-bit number. The limit of 100 is
                // checked on the wide number, before the cast to 32 bits below could cut it.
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
                char* end = nullptr;
                const long threads = std::strtol(next, &end, 10);
                // A number too large for long comes back from strtol as the largest long, so the
                // upper bound refuses that too, and the cast to int below cannot lose anything.
                if (*next < '0' || *next > '9' || *end != '\0' || threads < 1 ||
                    threads > kMostThreads) {
                    return Usage("--threads takes a number from 1 to " +
                                 std::to_string(kMostThreads));
                }
                options.threads = static_cast<int>(threads);
            } else if (argument == "--prune") {
                char* end = nullptr;
                const long keep = std::strtol(next, &end, 10);
                // Zero is refused, so the releases to keep number at least one. The upper bound
                // also catches values that overflow strtol.
                if (*next < '0' || *next > '9' || *end != '\0' || keep < 1 || keep > 1000) {
                    return Usage("--prune takes how many releases to keep, from 1 to 1000");
                }
                options.prune = static_cast<int>(keep);
            } else if (argument == "--public-key") {
                std::string text;
                if (!publish::ReadWholeFile(next, &text)) {
                    return Usage("--public-key " + std::string(next) + ": cannot be read" +
                                 publish::SystemReason());
                }
                // Holds the key's text, not its path. After the loop, non-empty text also shows
                // that the option was given without --verify.
                verify.publicKeyText = text;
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
                // Parsed as a number ahead of the choice below, which looks at the result only if
                // the value is not a UTC time. "2030-01-01T00:00:00Z" stops at the first dash, so
                // it cannot pass for 2030 days.
                const long long days = std::strtoll(next, &end, 10);
                if (ParseUtcTime(next, &expires)) {
                    options.expires = expires;
                } else if (*next >= '0' && *next <= '9' && *end == '\0' && days < 3000000) {
                    // Counted from the moment the arguments are read: 30 days adds 2592000
                    // seconds. The limit of 3000000 days keeps the product near 2.6e11, far inside
                    // 64 bits, and refuses values that overflowed strtoll.
                    options.expires = static_cast<int64_t>(std::time(nullptr)) + days * 86400;
                } else {
                    return Usage("--expires takes days or a UTC time");
                }
            } else {
                return Usage(argument + ": unknown option");
            }
        } else {
            positional.push_back(argument);
        }
    }
    if (verifying) {
        // Copied after the loop, so --from works on either side of --verify.
        verify.from = options.from;
        // --verify has already taken its directory as its value, so a positional argument left
        // over here is one too many.
        return positional.empty() ? Verify(verify) : Usage("--verify takes one directory");
    }
    if (!verify.publicKeyText.empty()) {
        return Usage("--public-key goes with --verify (--key signs)");
    }
    if (positional.size() != 2) {
        return Usage("NEW_DIR and OUT_DIR are needed");
    }
    if (options.version.empty()) {
        return Usage("--version is needed");
    }
    options.newDirectory = positional[0];
    options.outDirectory = positional[1];
    // Declared at this level because options.signingKey points to it: the key must live until
    // Publish has returned.
    SecretKey key;
    if (!keyFile.empty()) {
        // Done before the clock starts and the bar appears, so the seconds spent on the key do not
        // lower the rate shown and its messages do not break the bar. A key that does not open is
        // a failure, exit code 1, not a usage error.
        if (!LoadKey(keyFile, passwordFile, &key)) {
            return 1;
        }
        options.signingKey = &key;
    }

    publish::PublishProgress progress;
    publish::PublishSummary summary;
    std::string error;
    // A plain bool is enough although the worker writes it: this thread reads it only after
    // join(). Only finished, polled while the worker runs, has to be atomic.
    bool published = false;
    std::atomic<bool> finished{false};
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Asks about stderr, where the bar is drawn, so redirecting stdout into a file keeps the bar.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    if (!terminal) {
        published = publish::Publish(options, &progress, &summary, &error);
    } else {
        // The worker captures the locals by reference, so main must not leave this block before
        // the join. Until then options, summary and error belong to the worker, and this thread
        // reads only progress and finished.
        std::thread worker([&] {
            published = publish::Publish(options, &progress, &summary, &error);
            // Set last, once Publish has returned and its result is stored.
            finished.store(true);
        });
        // The bar waits for the totals, known once the trees are read.
        while (!finished.load()) {
            // Ten frames a second at most; the end of a publish may be noticed up to about a tenth
            // of a second late.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Until the number of files is known, the bar would show only zeros.
            if (progress.filesTotal.load() > 0) {
                DrawProgress(progress, elapsed());
            }
        }
        // Needed even though finished is set: a std::thread destroyed while still joinable ends
        // the program. It also makes published, summary and error readable here.
        worker.join();
        // One more frame, since the last one in the loop may be older than the final counts. It is
        // drawn after a failure too, and the newline puts the error message on a line of its own.
        DrawProgress(progress, elapsed());
        std::fputc('\n', stderr);
    }
    if (!published) {
        std::fprintf(stderr, "crownfall-publish: %s\n", error.c_str());
        return 1;
    }
    // A dry run has written nothing to send, so --upload is ignored with it.
    if (!upload.empty() && !options.dryRun) {
        std::string manifest = options.manifestPath;
        // Makes the path relative: "/crownfall/manifest.xml.gz" becomes
        // "crownfall/manifest.xml.gz". This works on a copy, so options.manifestPath keeps what
        // the user gave.
        while (!manifest.empty() && manifest.front() == '/') {
            manifest.erase(0, 1);
        }
        // Runs only after Publish succeeded, so when it fails the new release is already in
        // OUT_DIR; the exit code is 1 and the summary is not printed.
        if (!publish::UploadRelease(options.outDirectory, manifest, upload, &error)) {
            std::fprintf(stderr, "crownfall-publish: --upload %s: %s\n", upload.c_str(),
                         error.c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "crownfall-publish: uploaded to %s (data, then the signature and "
                     "the manifest)\n",
                     upload.c_str());
    }
    // One line for each older version in the summary. The casts match %llu on platforms where
    // uint64_t is unsigned long.
    for (const publish::VersionChanges& changes : summary.versions) {
        std::printf("from %s: %llu added, %llu changed, %llu dropped; its players download %s\n",
                    changes.version.c_str(), static_cast<unsigned long long>(changes.added),
                    static_cast<unsigned long long>(changes.changed),
                    static_cast<unsigned long long>(changes.dropped),
                    SizeText(changes.download).c_str());
    }
    // Printed for a dry run too, with other wording at both ends. The strings SizeText returns are
    // temporaries that live until the whole call ends, so their c_str() pointers stay valid for
    // printf.
    std::printf(
        "%s %s %s: %llu files, %s (%s served), %llu deltas (%s), "
        "%llu not offered (they would save too little), in %.2f s %s %s\n",
        options.dryRun ? "would publish" : "published", options.product.c_str(),
        options.version.c_str(), static_cast<unsigned long long>(summary.files),
        SizeText(summary.bytes).c_str(), SizeText(summary.servedBytes).c_str(),
        static_cast<unsigned long long>(summary.deltasOffered),
        SizeText(summary.deltaBytes).c_str(),
        static_cast<unsigned long long>(summary.deltasRefused), elapsed(),
        options.dryRun ? "(dry run, nothing written) for" : "to", options.outDirectory.c_str());
    // Stays silent when nothing was removed, which includes runs where --prune found nothing to
    // drop.
    if (summary.pruned > 0) {
        std::printf("pruned %llu folders and files that no kept release names\n",
                    static_cast<unsigned long long>(summary.pruned));
    }
    return 0;
}
