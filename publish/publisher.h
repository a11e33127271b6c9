// Publishing a release: turns the tree of a new game version (and the trees of older versions)
// into the directory a static HTTP server serves to the patcher: the gzip-compressed manifest,
// every file gzip-compressed, verified deltas from each older version, the change texts.
// Everything is written to a staging directory first and the manifest last. Call from one
// thread; the work runs on worker threads of its own. Progress counters may be read by another
// thread while Publish runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher/signing/minisign.h"
#include "publish/delta_choice.h"
#include "publish/layout.h"

namespace publish {

struct VersionTree {
    std::string version;  // "1.0.0"
    std::string directory;
};

struct PublishOptions {
    std::string product = "Crownfall";
    std::string version;
    std::vector<VersionTree> from;
    // Change texts: version (empty: the new one) and the text file.
    std::vector<VersionTree> changes;
    std::string newDirectory;
    std::string outDirectory;
    // Where the patcher asks for the manifest, relative to the served root.
    std::string manifestPath = "manifest.xml.gz";
    std::vector<DistributionLayout> distributions;
    // File and delta names derived from their content, so that data can be cached for ever.
    bool contentAddressed = false;
    // The patcher's own executable; the game executable and its staged name follow from it.
    std::string patcherName;  // empty: product + ".exe"
    int threads = 0;          // 0: every core
    // One time for every file in place of its last-write time.
    std::optional<int64_t> timeStamp;
    // Signing (borrowed; null publishes an unsigned release). The serial must grow from release
    // to release: absent, it is the previous signed release's + 1, or the time for the first.
    const SecretKey* signingKey = nullptr;
    std::optional<uint64_t> serial;
    // When the release stops being installed; absent: kDefaultValidSeconds from now.
    std::optional<int64_t> expires;
    // The encodings deltas may be made in; of those, each delta keeps the smallest.
    DeltaFormats deltaFormats;
    // What a delta must save to be offered.
    DeltaThreshold deltaThreshold;
};

constexpr int64_t kDefaultValidSeconds = 30 * 86400;

// Live counters, written by the workers.
struct PublishProgress {
    std::atomic<uint64_t> filesDone{0};
    std::atomic<uint64_t> filesTotal{0};
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> bytesTotal{0};
};

struct PublishSummary {
    uint64_t files = 0;
    uint64_t bytes = 0;        // of the new version
    uint64_t servedBytes = 0;  // of the files as served
    uint64_t deltasOffered = 0;
    uint64_t deltaBytes = 0;     // of the offered deltas as served
    uint64_t deltasRefused = 0;  // saving less than the threshold
};

// False with *error (one line for the user) when the input is refused or something fails; the
// output directory is then untouched.
bool Publish(const PublishOptions& options, PublishProgress* progress, PublishSummary* summary,
             std::string* error);

// The served path of the staged name of a tree file (game executable, library), or empty.
std::string StagedName(const std::string& path, const std::string& patcherName);

}  // namespace publish
