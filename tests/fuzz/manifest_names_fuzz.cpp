// Feeds arbitrary bytes to the checks a manifest's names and local paths pass at tree build and
// checks the promise the tree relies on: a name that is accepted, joined below a directory, never
// climbs out of it (no ".." component, nothing absolute or on a drive), and a LocalPath value
// that is accepted is a macro, relative in the same way, or resolves inside the game directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "patcher/files/file_node.h"
#include "patcher/manifest/confined_names.h"
#include "patcher/manifest/path_macros.h"
#include "platform/confine.h"
#include "platform/path.h"

namespace {

bool ClimbsOut(const std::string& path, const std::string& below) {
    if (path.compare(0, below.size() + 1, below + "\\") != 0) {
        return true;
    }
    std::string component;
    for (size_t i = below.size() + 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '\\' && path[i] != '/') {
            component += path[i];
            continue;
        }
        if (component == "..") {
            return true;
        }
        component.clear();
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) {
        return 0;  // attribute values never hold one
    }
    if (NameProblem(text.c_str(), false).empty()) {
        const Text joined = ComposeFilePath(text.c_str(), nullptr, "G");
        if (!joined || ClimbsOut(*joined, "G")) {
            std::abort();
        }
    }
    // An empty value is no LocalPath at all.
    if (!text.empty() && LocalPathProblem(text.c_str(), "/nonexistent-game").empty() &&
        FindPathMacro(text.c_str()) == PathMacro::None && !platform::IsAbsolutePath(text.c_str()) &&
        platform::CheckRelativePath(text) != platform::PathProblem::None && text != ".") {
        std::abort();
    }
    return 0;
}
