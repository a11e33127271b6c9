// Checking a published release as a player's patcher would meet it: every file and delta the
// manifest names is present with the sizes and CRCs the manifest gives, and every delta rebuilds
// its file from an old version when old trees are given. Call from one thread.
#pragma once

#include <string>
#include <vector>

#include "publish/publisher.h"

namespace publish {

struct VerifyOptions {
    std::string outDirectory;
    std::string manifestPath = "manifest.xml.gz";
    std::vector<VersionTree> from;
};

struct VerifyReport {
    size_t files = 0;
    size_t deltas = 0;
    size_t deltasRebuilt = 0;  // with an old version from the given trees
    size_t changes = 0;
    std::vector<std::string> problems;  // one line each; empty: the release is sound
};

// False when the manifest itself cannot be read; problems with what it names go to the report.
bool VerifyRelease(const VerifyOptions& options, VerifyReport* report, std::string* error);

}  // namespace publish
