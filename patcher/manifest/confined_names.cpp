/*
 * Checks the names and local paths of a manifest and answers with the reason for a refusal, or an
 * empty string when the value may be used. Relative paths go through NameProblem; absolute ones
 * must resolve inside the game directory.
 */
#include "patcher/manifest/confined_names.h"

#include <cstring>

#include "patcher/manifest/path_macros.h"
#include "platform/confine.h"
#include "platform/path.h"

std::string NameProblem(const char* name, bool allowDot) {
    // A missing name is no problem here.
    if (name == nullptr || (allowDot && std::strcmp(name, ".") == 0)) {
        return {};
    }
    const platform::PathProblem problem = platform::CheckRelativePath(name);
    return problem == platform::PathProblem::None ? std::string()
                                                  : platform::DescribePathProblem(problem);
}

std::string LocalPathProblem(const char* value, const char* gameDirectory) {
    if (value == nullptr || *value == '\0' || FindPathMacro(value) != PathMacro::None) {
        return {};
    }
    if (!platform::IsAbsolutePath(value)) {
        return NameProblem(value, true);
    }
    // Tested before resolving, so a UNC path gets its own message and is never looked up under the
    // root.
    if (platform::CheckRelativePath(value) == platform::PathProblem::Unc) {
        return platform::DescribePathProblem(platform::PathProblem::Unc);
    }
    if (!platform::ResolveInsideRoot(gameDirectory ? gameDirectory : "", value)) {
        return "outside the game directory";
    }
    return {};
}
