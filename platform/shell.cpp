/*
 * Finds the user's folders from environment variables first, and from files or the account
 * database after them. The desktop and start menu lookups share HomeFolder for the home directory
 * and BaseFolder for the XDG variables; the desktop lookup also runs the lines of user-dirs.dirs
 * through ParseUserDir. An empty variable counts as unset for these lookups, though
 * GetEnvironmentVariable itself returns it as an empty string.
 */
#include "platform/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> HomeFolder() {
    if (auto home = GetEnvironmentVariable("HOME"); home && !home->empty())
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The call returns 0 with found null when the user has no entry, so both are tested. The
    // strings of entry live in buffer, hence the copy.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// An XDG base directory from its variable; relative values are invalid and ignored.
std::optional<std::string> BaseFolder(const char* variable) {
    auto value = GetEnvironmentVariable(variable);
    if (value && !value->empty() && (*value)[0] == '/')
        return value;
    return std::nullopt;
}

// The value of `NAME="..."` in user-dirs.dirs: quoted, "$HOME" expanded at its start,
// backslash escapes undone. Empty when the line is not that assignment.
std::string ParseUserDir(const std::string& line, const std::string& name,
                         const std::string& home) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, name.size(), name) != 0)
        return {};
    // Only blanks may stand between the name and the equals sign, so a longer name that merely
    // starts with this one is refused here.
    size_t position = line.find_first_not_of(" \t", start + name.size());
    if (position == std::string::npos || line[position] != '=')
        return {};
    position = line.find_first_not_of(" \t", position + 1);
    if (position == std::string::npos || line[position] != '"')
        return {};
    std::string raw;
    for (++position; position < line.size() && line[position] != '"'; ++position) {
        if (line[position] == '\\' && position + 1 < line.size())
            ++position;
        raw += line[position];
    }
    // With home /home/u, "$HOME/Desk" gives /home/u/Desk, while "$HOMER/Desk" is not expanded and,
    // being relative, is dropped below.
    if (raw.compare(0, 5, "$HOME") == 0 && (raw.size() == 5 || raw[5] == '/')) {
        return home + raw.substr(5);
    }
    if (!raw.empty() && raw[0] == '/')
        return raw;
    return {};
}

}  // namespace

std::optional<std::string> GetDesktopFolder() {
    auto home = HomeFolder();
    if (!home)
        return std::nullopt;
    std::string config = BaseFolder("XDG_CONFIG_HOME").value_or(*home + "/.config");
    // A missing file leaves the stream failed, so the loop reads nothing and the default is used.
    std::ifstream dirs(config + "/user-dirs.dirs");
    std::string line;
    std::string desktop;
    // The last assignment wins, as when the file is sourced by a shell.
    while (std::getline(dirs, line)) {
        std::string value = ParseUserDir(line, "XDG_DESKTOP_DIR", *home);
        if (!value.empty())
            desktop = value;
    }
    if (desktop.empty())
        desktop = *home + "/Desktop";
    // Trailing slashes go, but a lone "/" stays.
    while (desktop.size() > 1 && desktop.back() == '/')
        desktop.pop_back();
    return desktop;
}

std::optional<std::string> GetStartMenuFolder() {
    if (auto data = BaseFolder("XDG_DATA_HOME"))
        return *data + "/applications";
    auto home = HomeFolder();
    if (!home)
        return std::nullopt;
    return *home + "/.local/share/applications";
}

std::optional<std::string> GetEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace platform
