// Comparisons of game directories for the tests that break a patch run off: what differs from
// an expected tree, and which files are neither of two versions. Plain functions over values.
#pragma once

#include <string>

#include "tests/support/patch_server.h"

namespace testing_support {

// What differs between two trees, one line per path ("" when they are equal).
std::string TreeDifference(const GameTree& actual, const GameTree& expected);
// The files of `actual` that are neither their version in `before` nor in `after`, and the files
// of `before` that are gone, one line per path ("" when every file is its old or its new version).
// Files that neither version knows (work files) are not looked at.
std::string OldOrNewDifference(const GameTree& actual, const GameTree& before,
                               const GameTree& after);

}  // namespace testing_support
