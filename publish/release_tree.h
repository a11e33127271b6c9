// A version of the game as a directory tree on the build machine: the list of its files with
// sizes and times, and the checks that every name can live on a player's machine (the engine
// looks files up regardless of letter case, on Windows file systems, in bounded path buffers).
// Plain values; any thread. Errors come back as one text for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace publish {

// Longest relative path of a published file, backslashes counted: the engine composes paths in
// 255-character buffers, and the rest is left for the player's game directory.
constexpr size_t kMaxRelativePath = 200;

struct TreeFile {
    std::string path;      // relative, '/' separators, as stored
    std::string hostPath;  // where to read it
    uint64_t size = 0;
    int64_t lastWrite = 0;
};

struct ReleaseTree {
    std::string root;             // canonical host path
    std::vector<TreeFile> files;  // sorted by path, byte order
};

// Reads the tree below root. strictNames applies the name checks (for the version being
// published; older versions are only read). False with *error set on any problem.
bool ReadReleaseTree(const std::string& root, bool strictNames, ReleaseTree* tree,
                     std::string* error);

// Empty when name (one path component) can be a Windows file name, else why not.
std::string WindowsNameProblem(const std::string& name);

// Empty when text can stand in the manifest: valid UTF-8 made of characters XML allows, else
// why not. The manifest is UTF-8 XML; a name in another encoding would make it unreadable.
std::string ManifestTextProblem(std::string_view text);

// ASCII lower case, the engine's way of comparing names.
std::string FoldCase(std::string text);

// True when inner is outer or lies below it (canonical host paths).
bool IsSameOrInside(const std::string& inner, const std::string& outer);

}  // namespace publish
