// Shell folders and the environment, for the manifest's path macros.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The user's desktop folder: XDG_DESKTOP_DIR from ~/.config/user-dirs.dirs (or
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Desktop. Empty optional when no home is known.
std::optional<std::string> GetDesktopFolder();
// The user's start menu: $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::optional<std::string> GetStartMenuFolder();
// An environment variable; empty optional when unset.
std::optional<std::string> GetEnvironmentVariable(const char* name);

}  // namespace platform
