/*
 * Compares file trees path by path and describes the mismatches as text, one line each, so that an
 * empty string means the trees are acceptable and a test can print the rest as it is.
 */
#include "tests/support/tree_difference.h"

namespace testing_support {

std::string TreeDifference(const GameTree& actual, const GameTree& expected) {
    std::string difference;
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            difference += path + ": missing\n";
        } else if (found->second != bytes) {
            // Sizes may be equal while the contents differ, as in "a.bin: 5 bytes, want 5 other
            // bytes".
            difference += path + ": " + std::to_string(found->second.size()) + " bytes, want " +
                          std::to_string(bytes.size()) + " other bytes\n";
        }
    }
    for (const auto& [path, bytes] : actual) {
        if (!expected.count(path)) {
            difference += path + ": not expected (" + std::to_string(bytes.size()) + " bytes)\n";
        }
    }
    return difference;
}

std::string OldOrNewDifference(const GameTree& actual, const GameTree& before,
                               const GameTree& after) {
    // Only the paths of this union are used; insert keeps the existing entry for a path in both
    // trees.
    GameTree paths = before;
    paths.insert(after.begin(), after.end());
    std::string difference;
    for (const auto& [path, ignored] : paths) {
        const auto found = actual.find(path);
        const auto old = before.find(path);
        const auto wanted = after.find(path);
        if (found == actual.end()) {
            // A missing file counts only if it was there before; one that only the new tree has
            // may still be absent.
            if (old != before.end()) {
                difference += path + ": gone\n";
            }
            continue;
        }
        const bool isOld = old != before.end() && old->second == found->second;
        const bool isNew = wanted != after.end() && wanted->second == found->second;
        if (!isOld && !isNew) {
            difference +=
                path + ": neither version (" + std::to_string(found->second.size()) + " bytes)\n";
        }
    }
    return difference;
}

}  // namespace testing_support
