// Checking a published release as a player's patcher would meet it: every file and delta the
// manifest names is present with the sizes and CRCs the manifest gives, and every delta rebuilds
// its file from an old version when old trees are given. Call from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "publish/publisher.h"

namespace publish {

struct VerifyOptions {
    std::string outDirectory;
    std::string manifestPath = kDefaultManifestPath;
    std::vector<VersionTree> from;
    // The publisher's public key file (minisign's ".pub" format, or its key line): the manifest's
    // signature and release stamp are checked too. Empty: not checked.
    std::string publicKeyText;
    // Only list what the manifest names (VerifyReport::named); read none of it.
    bool namesOnly = false;
};

struct VerifyReport {
    size_t files = 0;
    size_t deltas = 0;
    size_t deltasRebuilt = 0;  // with an old version from the given trees
    size_t changes = 0;
    std::vector<std::string> problems;  // one line each; empty: the release is sound
    std::vector<std::string> named;     // every served path the manifest names
    std::string signature;              // with a key: "serial N, valid until TIME"
    std::string product;                // the Product element's Name
    int32_t version = 0;                // its Version
};

// False when the manifest itself cannot be read; problems with what it names go to the report.
bool VerifyRelease(const VerifyOptions& options, VerifyReport* report, std::string* error);

}  // namespace publish
