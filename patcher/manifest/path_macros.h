// The manifest's path macros ("::HomeDirectory::", "::CurrentDirectory::", "::Desktop::",
// "::StartMenu::", "::WindowsHome::") and the path composition of directories and
// distribution roots. A macro is recognised only as the whole value, in any letter case. The
// shell folders and the environment are read through the platform layer on every call;
// thread-safe.
#pragma once

#include <string>

#include "patcher/manifest/attributes.h"

// Longest directory path the walks work with (they keep paths in 256-byte buffers).
constexpr size_t kMaxDirectoryPath = 255;

enum class PathMacro { None, HomeDirectory, CurrentDirectory, Desktop, StartMenu, WindowsHome };

// Which macro the whole value is; None for any other text and for null.
PathMacro FindPathMacro(const char* value);
// The folder a location macro stands for: the user's desktop or start-menu folder, or the
// environment variable "windir". Absent when it cannot be read, is empty or is longer than
// 254 characters; also absent for the macros that name no folder.
Text MacroFolder(PathMacro macro);

// With path given: "::CurrentDirectory::" gives a copy of parentPath, "::HomeDirectory::"
// nothing, the location macros their folder, any other text a copy of path. Without path:
// parentPath\name, or whichever of the two is given, or nothing.
Text ResolvePathMacro(const char* name, const char* path, const char* parentPath);

// "%s\%s" of two texts.
std::string JoinPath(const char* directory, const char* name);
