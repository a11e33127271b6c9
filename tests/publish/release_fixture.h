// Game versions for the publishing tests: three releases of a small game tree written to
// temporary directories with fixed file times, a player's game directory as the patcher leaves
// it, and helpers to publish them. Header-only; use from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "platform/file.h"
#include "publish/publisher.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"

namespace publish_testing {

using publish::AddDistributionOption;
using publish::PublishOptions;

using testing_support::GameTree;
using testing_support::TempDir;

// 2020-01-01 and 2020-01-11 (standard time in Los Angeles), 2020-07-15 (daylight-saving time).
constexpr int64_t kTime10 = 1577836800;
constexpr int64_t kTime11 = kTime10 + 10 * 86400;
constexpr int64_t kTime12 = 1594771200;

// The plain layout's folder of the release served from root ("r/1.2.0-<hash>"): the one folder
// below "r", or empty when there is none.
inline std::string ReleaseFolder(const std::string& root) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/r", error)) {
        return "r/" + entry.path().filename().string();
    }
    return "";
}

inline std::string Noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

inline std::string Inserted(std::string bytes, size_t at, const std::string& insert) {
    return bytes.insert(at, insert);
}

// Path → bytes and the time each file was written.
struct Version {
    std::string name;
    GameTree files;
    std::map<std::string, int64_t> times;
    int64_t time = 0;
};

inline void WriteTree(const std::string& root, const Version& version) {
    for (const auto& [path, bytes] : version.files) {
        testing_support::WriteFile(root + "/" + path, bytes);
        const auto pinned = version.times.find(path);
        platform::SetFileLastWriteTime((root + "/" + path).c_str(), pinned != version.times.end()
                                                                        ? pinned->second
                                                                        : version.time);
    }
}

// Three releases: 1.0.0, 1.1.0 and 1.2.0. A pack file grows by inserts and shifts (a delta
// case), the game executable and the library change, one file never changes, one is new in
// 1.2.0 (one with '#' and '%' in its path), one is dropped after 1.0.0; an optional and a
// restricted distribution.
inline std::vector<Version> ThreeReleases() {
    Version v10{"1.0.0", {}, {}, kTime10};
    const std::string pack = Noise(200000, 3);
    v10.files = {
        {"Crownfall.ree", Noise(20000, 1)},
        {"granny2.dll", Noise(3000, 2)},
        {"data/big.pak", pack},
        {"data/readme.txt", "Crownfall 1.0\n"},
        {"data/same.bin", Noise(1000, 4)},
        {"addons/extra.bin", Noise(1500, 5)},
        {"beta/beta.bin", Noise(2000, 6)},
        {"old_only.txt", "only in the first release\n"},
    };
    v10.times["data/same.bin"] = kTime10;
    Version v11 = v10;
    v11.name = "1.1.0";
    v11.time = kTime11;
    v11.files.erase("old_only.txt");
    v11.files["data/big.pak"] = Inserted(pack, 50000, Noise(500, 7));
    v11.files["Crownfall.ree"][100] ^= 0x55;
    Version v12 = v11;
    v12.name = "1.2.0";
    v12.time = kTime12;
    const std::string& previous = v11.files["data/big.pak"];
    v12.files["data/big.pak"] =
        previous.substr(120000) + Noise(1000, 8) + previous.substr(0, 120000);
    v12.files["Crownfall.ree"] = Inserted(v11.files["Crownfall.ree"], 10000, Noise(100, 9));
    v12.files["granny2.dll"] = Noise(3100, 10);
    v12.files["data/readme.txt"] = "Crownfall 1.2: the third release\n";
    v12.files["data/maps/level1.map"] = Noise(2500, 11);
    // Characters a URL gives a meaning of its own.
    v12.files["data/extras #2/100% done.txt"] = "a name to escape\n";
    v12.files["addons/extra.bin"] = Noise(1600, 12);
    v12.files["beta/beta.bin"] = Noise(2100, 13);
    return {v10, v11, v12};
}

// What the patcher leaves in a game directory: the game executable and the library also under
// their staged names, from which they were swapped in.
inline GameTree Installed(const GameTree& files) {
    GameTree installed = files;
    if (files.count("Crownfall.ree")) {
        installed["_rownfall.ree"] = files.at("Crownfall.ree");
    }
    if (files.count("granny2.dll")) {
        installed["granny2.new"] = files.at("granny2.dll");
    }
    return installed;
}

inline Version InstalledVersion(const Version& version) {
    Version installed = version;
    installed.files = Installed(version.files);
    installed.times["_rownfall.ree"] = version.time;
    installed.times["granny2.new"] = version.time;
    return installed;
}

// The written trees of ThreeReleases, and options that publish 1.2.0 with deltas from both.
class Releases {
  public:
    Releases() : versions_(ThreeReleases()) {
        for (size_t i = 0; i < versions_.size(); ++i) {
            WriteTree(dirs_[i].path(), versions_[i]);
        }
        testing_support::WriteFile(changes_ / "changes.txt", "1.2.0\n- a new map\n");
    }
    const Version& version(size_t i) const { return versions_[i]; }
    const std::string& dir(size_t i) const { return dirs_[i].path(); }

    PublishOptions Options(const std::string& out) const {
        PublishOptions options;
        options.version = "1.2.0";
        options.from = {{"1.0.0", dir(0)}, {"1.1.0", dir(1)}};
        options.changes = {{"", changes_ / "changes.txt"}};
        options.newDirectory = dir(2);
        options.outDirectory = out;
        std::string error;
        AddDistributionOption("Addons=addons", false, &options.distributions, &error);
        AddDistributionOption("Beta=beta:beta.key", true, &options.distributions, &error);
        options.distributions[1].title = "Beta Test";
        return options;
    }

  private:
    std::vector<Version> versions_;
    TempDir dirs_[3];
    TempDir changes_;
};

}  // namespace publish_testing
