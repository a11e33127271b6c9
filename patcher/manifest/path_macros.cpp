#include "patcher/manifest/path_macros.h"

#include <strings.h>

#include "platform/shell.h"

namespace {

struct MacroWord {
    const char* word;
    PathMacro macro;
};

constexpr MacroWord kMacroWords[] = {
    {"::HomeDirectory::", PathMacro::HomeDirectory},
    {"::CurrentDirectory::", PathMacro::CurrentDirectory},
    {"::Desktop::", PathMacro::Desktop},
    {"::StartMenu::", PathMacro::StartMenu},
    {"::WindowsHome::", PathMacro::WindowsHome},
};

// A shell-folder value longer than this did not fit the lookup's buffer and counts as missing.
constexpr size_t kMaxFolderValue = 254;

}  // namespace

PathMacro FindPathMacro(const char* value) {
    if (value == nullptr) {
        return PathMacro::None;
    }
    for (const MacroWord& entry : kMacroWords) {
        if (strcasecmp(value, entry.word) == 0) {
            return entry.macro;
        }
    }
    return PathMacro::None;
}

Text MacroFolder(PathMacro macro) {
    std::optional<std::string> folder;
    switch (macro) {
        case PathMacro::Desktop:
            folder = platform::GetDesktopFolder();
            break;
        case PathMacro::StartMenu:
            folder = platform::GetStartMenuFolder();
            break;
        case PathMacro::WindowsHome:
            folder = platform::GetEnvironmentVariable("windir");
            break;
        default:
            break;
    }
    if (!folder || folder->empty() || folder->size() > kMaxFolderValue) {
        return std::nullopt;
    }
    return folder;
}

std::string JoinPath(const char* directory, const char* name) {
    std::string path(directory);
    path += '\\';
    path += name;
    return path;
}

Text ResolvePathMacro(const char* name, const char* path, const char* parentPath) {
    if (path != nullptr) {
        switch (PathMacro macro = FindPathMacro(path)) {
            case PathMacro::CurrentDirectory:
                return CopyText(parentPath);
            case PathMacro::HomeDirectory:
                return std::nullopt;
            case PathMacro::None:
                return Text(path);
            default:
                return MacroFolder(macro);
        }
    }
    if (parentPath != nullptr && name != nullptr) {
        return JoinPath(parentPath, name);
    }
    if (parentPath != nullptr) {
        return Text(parentPath);
    }
    return CopyText(name);
}
