// Path translation between the program's Windows-style paths and the host file system.
// The program builds paths with backslashes and may prefix a drive ("C:\Games\X"); every call of
// this layer translates at the boundary: backslashes become slashes and a drive prefix is
// dropped. Existing names are looked up exactly first, then letter case is ignored per
// component. Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True for a drive path ("X:..."), and for a path starting with a slash or backslash.
bool IsAbsolutePath(const char* path);

// What "%c:" of the current drive stands for: empty on this host.
const char* DrivePrefix();

// Backslashes to slashes, drive prefix dropped. Pure text, no file system access.
std::string ToHostPath(std::string_view path);

// The host path of an existing file or directory: the exact name when it exists (one stat),
// else the first case-insensitive match of each component in turn. A name that matches nothing
// is returned as translated, so a new file keeps the name it was given; its existing parent
// directories are still matched case-insensitively.
std::string ResolvePath(std::string_view path);

}  // namespace platform
