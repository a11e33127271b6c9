// The walk uses std::filesystem for what the platform layer does not offer on a build machine:
// telling symbolic links and special files apart and resolving where a link leads. File bytes
// are read through the platform layer by the publisher.
#include "publish/release_tree.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/file.h"
#include "publish/file_io.h"

namespace publish {
namespace fs = std::filesystem;
namespace {

// prefix/name, or name alone at the top.
std::string ChildPath(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) {
        return name;
    }
    std::string path = prefix;
    path += '/';
    path += name;
    return path;
}

// Kept in lower case because WindowsNameProblem compares them with a folded stem; an entry with a
// capital letter would never match.
constexpr const char* kReservedDeviceNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// A name as a terminal can show it whatever its bytes: those outside printable ASCII as \xNN.
std::string Escaped(const std::string& text) {
    // Taking the bytes as unsigned keeps those from 0x80 up from turning negative, so "é" (C3 A9)
    // comes out as \xC3\xA9. A backslash is left as it is, so the result is for display and cannot
    // be turned back reliably.
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One walk over one tree. Run resolves the root, Walk descends depth first and passes each entry
// through CheckName before looking at its type, and AddFile appends the regular files to the
// borrowed tree. An error at any depth ends the whole walk, and the tree may then hold a partial
// list.
class TreeWalk {
  public:
    TreeWalk(const std::string& root, bool strictNames, ReleaseTree* tree)
        : root_(root), strict_(strictNames), tree_(tree) {}

    bool Run(std::string* error) {
        std::error_code code;
        // Resolving the root first lets link targets, which are resolved too, be compared with it
        // as plain text.
        const fs::path root = fs::canonical(root_, code);
        if (code || !fs::is_directory(root, code)) {
            *error = root_ + ": not a readable directory";
            return false;
        }
        // Must be set before Walk, which reads it to decide whether a symbolic link stays inside
        // the tree.
        tree_->root = root.string();
        tree_->files.clear();
        if (!Walk(root, "", error)) {
            return false;
        }
        // Directory iteration has no defined order; sorting makes the list the same on every run.
        // The order is by byte, so "a.txt" comes before "a/b" because '.' (0x2E) is below '/'
        // (0x2F).
        std::sort(tree_->files.begin(), tree_->files.end(),
                  [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
        return true;
    }

  private:
    bool Walk(const fs::path& directory, const std::string& prefix, std::string* error) {
        std::error_code code;
        fs::directory_iterator entries(directory, code);
        if (code) {
            *error = directory.string() + ": cannot be listed (" + code.message() + ")";
            return false;
        }
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            const std::string relative = ChildPath(prefix, name);
            if (!CheckName(relative, name, error)) {
                return false;
            }
            // symlink_status looks at the entry itself; fs::status would follow the link and the
            // checks below would never see one.
            const fs::file_status link = entry.symlink_status(code);
            fs::path target = entry.path();
            if (fs::is_symlink(link)) {
                const fs::path resolved = fs::weakly_canonical(entry.path(), code);
                if (code == std::errc::too_many_symbolic_link_levels) {
                    *error = entry.path().string() +
                             ": symbolic link loop (the link leads back to itself)";
                    return false;
                }
                if (code) {
                    *error = entry.path().string() + ": symbolic link that cannot be followed (" +
                             code.message() + ")";
                    return false;
                }
                if (!IsSameOrInside(resolved.string(), tree_->root)) {
                    *error = entry.path().string() + ": symbolic link that leaves the tree";
                    return false;
                }
                // weakly_canonical accepts a path whose last parts do not exist, so a dangling
                // link gets this far without an error and needs its own test.
                if (!fs::exists(resolved, code)) {
                    *error = entry.path().string() + ": symbolic link to nothing (" +
                             resolved.string() + " does not exist)";
                    return false;
                }
                if (fs::is_directory(resolved, code)) {
                    *error = entry.path().string() +
                             ": symbolic link to a directory (publish the directory itself)";
                    return false;
                }
                // The file is read from the link's target but listed under the link's own path,
                // since relative is left unchanged.
                target = resolved;
            }
            // Links to directories have been refused by now, so a directory here is a real one and
            // the recursion cannot run in circles through links. Sockets, devices and pipes fall
            // through to the last branch.
            const fs::file_status status = fs::status(target, code);
            if (fs::is_directory(status)) {
                if (!Walk(target, relative, error)) {
                    return false;
                }
            } else if (fs::is_regular_file(status)) {
                if (!AddFile(target, relative, error)) {
                    return false;
                }
            } else {
                *error = entry.path().string() + ": not a regular file or directory";
                return false;
            }
        }
        return true;
    }

    bool AddFile(const fs::path& host, const std::string& relative, std::string* error) {
        TreeFile file;
        file.path = relative;
        file.hostPath = host.string();
        // Opening the file, not just asking for its size, makes one that cannot be read fail here,
        // during the walk.
        platform::File probe;
        platform::FileTimes times;
        int64_t size = -1;
        if (!probe.Open(file.hostPath.c_str(), "rb") || !probe.Stat(&size, &times) || size < 0) {
            *error = file.hostPath + ": cannot be read" + SystemReason();
            return false;
        }
        file.size = static_cast<uint64_t>(size);
        file.lastWrite = times.lastWrite;
        tree_->files.push_back(std::move(file));
        return true;
    }

    bool CheckName(const std::string& relative, const std::string& name, std::string* error) {
        if (!strict_) {
            return true;
        }
        // The encoding is checked first, and only its message escapes the path: the later messages
        // print relative as it is, which by then is valid UTF-8, its parent directories having
        // passed the same check before Walk entered them.
        const std::string encoding = ManifestTextProblem(name);
        if (!encoding.empty()) {
            *error = Escaped(relative) + ": name " + encoding;
            return false;
        }
        const std::string problem = WindowsNameProblem(name);
        if (!problem.empty()) {
            *error = relative + ": " + problem;
            return false;
        }
        // Counts bytes, not letters, over the whole relative path with its separators: 200 passes,
        // 201 is refused.
        if (relative.size() > kMaxRelativePath) {
            *error = relative + ": path longer than " + std::to_string(kMaxRelativePath) +
                     " characters, more than a player's machine can hold below its game directory";
            return false;
        }
        // Directories are entered here as well as files, so "Data" and "data" side by side are
        // refused even when their contents share no name. emplace keeps the earlier entry, whose
        // stored spelling the message then shows.
        const auto [existing, added] = seen_.emplace(FoldCase(relative), relative);
        if (!added) {
            *error = relative + " and " + existing->second +
                     ": names that differ only in letter case (the patcher cannot tell them apart)";
            return false;
        }
        return true;
    }

    std::string root_;
    bool strict_;
    ReleaseTree* tree_;
    std::map<std::string, std::string> seen_;  // folded relative path → as stored
};

}  // namespace

std::string ManifestTextProblem(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // The lead byte gives the sequence length. 0x80 to 0xBF only continue a sequence, 0xC0 and
        // 0xC1 could only start an overlong form, and 0xF5 and up would pass U+10FFFF, so all of
        // these get 0 and are refused.
        size_t length = byte < 0x80                   ? 1
                        : byte >= 0xC2 && byte < 0xE0 ? 2
                        : byte >= 0xE0 && byte < 0xF0 ? 3
                        : byte >= 0xF0 && byte < 0xF5 ? 4
                                                      : 0;
        if (length == 0 || at + length > text.size()) {
            return "not valid UTF-8 (the manifest cannot carry it; rename it in UTF-8)";
        }
        // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. Each following byte adds six more. For "é", C3 gives 3, and A9 makes it 3 << 6 |
        // 0x29 = 0xE9.
        uint32_t point = length == 1 ? byte : byte & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return "not valid UTF-8 (the manifest cannot carry it; rename it in UTF-8)";
            }
            point = point << 6 | (next & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. E0 80 80 decodes to 0,
        // below 0x800, so it is refused as overlong. Surrogates, 0xD800 to 0xDFFF, are not
        // characters in UTF-8 either.
        constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
            return "not valid UTF-8 (the manifest cannot carry it; rename it in UTF-8)";
        }
        if ((point < 0x20 && point != '\t' && point != '\n' && point != '\r') || point == 0xFFFE ||
            point == 0xFFFF) {
            return "holds a character that XML, and so the manifest, cannot carry";
        }
        at += length;
    }
    return "";
}

std::string WindowsNameProblem(const std::string& name) {
    // Stricter than ManifestTextProblem, which lets tab and line breaks through. The name must be
    // a single component, since both separators are refused, and not empty, since its last
    // character is read below.
    for (unsigned char c : name) {
        if (c < 0x20 ||
            std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return "name holds a character that Windows file systems refuse";
        }
    }
    if (name.back() == ' ' || name.back() == '.') {
        return "name ends in a blank or a dot, which Windows file systems drop";
    }
    // The stem ends at the first dot, because Windows reserves device names whatever extension
    // follows: "CON.tar.gz" gives "con" and is refused, "console.txt" gives "console" and passes.
    // Without a dot the whole name is the stem.
    const std::string stem = FoldCase(name.substr(0, name.find('.')));
    for (const char* reserved : kReservedDeviceNames) {
        if (stem == reserved) {
            return "name is a Windows device name";
        }
    }
    return "";
}

std::string FoldCase(std::string text) {
    // Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters stay as they
    // are, so "Ä" and "ä" remain different names.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsSameOrInside(const std::string& inner, const std::string& outer) {
    if (inner.compare(0, outer.size(), outer) != 0) {
        return false;
    }
    // A shared prefix is not enough: "/srv/game2" starts with "/srv/game", but its next character
    // is '2', not '/'. The root "/" is a case of its own because it already ends in the separator.
    return inner.size() == outer.size() || inner[outer.size()] == '/' || outer == "/";
}

bool ReadReleaseTree(const std::string& root, bool strictNames, ReleaseTree* tree,
                     std::string* error) {
    return TreeWalk(root, strictNames, tree).Run(error);
}

}  // namespace publish
