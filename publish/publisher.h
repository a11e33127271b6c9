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

// Where the patcher asks for the manifest, relative to the served root: the patcher's
// CROWNFALL_MANIFEST_PATH build setting and the no-cache rule of publish/nginx.conf say the same.
constexpr char kDefaultManifestPath[] = "crownfall/manifest.xml.gz";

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
    std::string manifestPath = kDefaultManifestPath;
    std::vector<DistributionLayout> distributions;
    // Servers that hold the same files ("http://host[:port]"), named in the manifest for the
    // patchers to try after their own (IsMirrorUrl).
    std::vector<std::string> mirrors;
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
    // Over a live release: what is refused unless asked for.
    bool allowUnsigned = false;  // publish unsigned over a signed release (the signature goes)
    bool allowLowerVersion = false;
    bool allowOtherProduct = false;
    // Everything but writing: the summary says what the release would change.
    bool dryRun = false;
    // After the switch, remove the data that none of the last `prune` releases' manifests names
    // (the one just published counts; kept in the output's history folder), and staging folders
    // that killed publishes left beside the output directory. 0: remove nothing.
    int prune = 0;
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

// What the new version changes for the players of one older version (a --from tree).
struct VersionChanges {
    std::string version;
    uint64_t added = 0;     // files the old version does not have
    uint64_t changed = 0;   // files whose bytes differ
    uint64_t dropped = 0;   // files of the old version the new one no longer has
    uint64_t download = 0;  // bytes its players fetch: deltas where offered, else whole files
};

struct PublishSummary {
    uint64_t files = 0;
    uint64_t bytes = 0;        // of the new version
    uint64_t servedBytes = 0;  // of the files as served
    uint64_t deltasOffered = 0;
    uint64_t deltaBytes = 0;               // of the offered deltas as served
    uint64_t deltasRefused = 0;            // saving less than the threshold
    std::vector<VersionChanges> versions;  // one per --from tree, in their order
    uint64_t pruned = 0;                   // files and folders --prune removed
};

// False with *error (one line for the user) when the input is refused or something fails; the
// output directory is then untouched.
bool Publish(const PublishOptions& options, PublishProgress* progress, PublishSummary* summary,
             std::string* error);

// The served path of the staged name of a tree file (game executable, library), or empty.
std::string StagedName(const std::string& path, const std::string& patcherName);

}  // namespace publish
