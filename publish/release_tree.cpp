// The walk uses std::filesystem for what the platform layer does not offer on a build machine:
// telling symbolic links and special files apart and resolving where a link leads. File bytes
// are read through the platform layer by the publisher.
#include "publish/release_tree.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/file.h"

namespace publish {
namespace fs = std::filesystem;
namespace {

constexpr const char* kReservedDeviceNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

class TreeWalk {
  public:
    TreeWalk(const std::string& root, bool strictNames, ReleaseTree* tree)
        : root_(root), strict_(strictNames), tree_(tree) {}

    bool Run(std::string* error) {
        std::error_code code;
        const fs::path root = fs::canonical(root_, code);
        if (code || !fs::is_directory(root, code)) {
            *error = root_ + ": not a readable directory";
            return false;
        }
        tree_->root = root.string();
        tree_->files.clear();
        if (!Walk(root, "", error)) {
            return false;
        }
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
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            if (!CheckName(relative, name, error)) {
                return false;
            }
            const fs::file_status link = entry.symlink_status(code);
            fs::path target = entry.path();
            if (fs::is_symlink(link)) {
                const fs::path resolved = fs::weakly_canonical(entry.path(), code);
                if (code || !IsSameOrInside(resolved.string(), tree_->root) ||
                    !fs::exists(resolved, code)) {
                    *error = entry.path().string() + ": symbolic link that leaves the tree";
                    return false;
                }
                if (fs::is_directory(resolved, code)) {
                    *error = entry.path().string() +
                             ": symbolic link to a directory (publish the directory itself)";
                    return false;
                }
                target = resolved;
            }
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
        platform::File probe;
        platform::FileTimes times;
        int64_t size = -1;
        if (!probe.Open(file.hostPath.c_str(), "rb") || !probe.Stat(&size, &times) || size < 0) {
            *error = file.hostPath + ": cannot be read";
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
        const std::string problem = WindowsNameProblem(name);
        if (!problem.empty()) {
            *error = relative + ": " + problem;
            return false;
        }
        if (relative.size() > kMaxRelativePath) {
            *error = relative + ": path longer than " + std::to_string(kMaxRelativePath) +
                     " characters, more than a player's machine can hold below its game directory";
            return false;
        }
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

std::string WindowsNameProblem(const std::string& name) {
    for (unsigned char c : name) {
        if (c < 0x20 ||
            std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
            return "name holds a character that Windows file systems refuse";
        }
    }
    if (name.back() == ' ' || name.back() == '.') {
        return "name ends in a blank or a dot, which Windows file systems drop";
    }
    const std::string stem = FoldCase(name.substr(0, name.find('.')));
    for (const char* reserved : kReservedDeviceNames) {
        if (stem == reserved) {
            return "name is a Windows device name";
        }
    }
    return "";
}

std::string FoldCase(std::string text) {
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
    return inner.size() == outer.size() || inner[outer.size()] == '/' || outer == "/";
}

bool ReadReleaseTree(const std::string& root, bool strictNames, ReleaseTree* tree,
                     std::string* error) {
    return TreeWalk(root, strictNames, tree).Run(error);
}

}  // namespace publish
