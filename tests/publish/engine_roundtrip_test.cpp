// A published release read back by the engine itself, from a real nginx: each older version is
// patched to the new one (deltas where offered, whole files elsewhere; the optional distribution
// its players have; the files the release dropped removed through its Delete entries, the
// player's own files kept), and the updated game directory then scans as current, in UTC and in
// Los Angeles (standard and daylight-saving time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "patcher/core/patcher.h"
#include "publish/delta_choice.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using namespace publish_testing;
using testing_support::RecordingPatcher;

constexpr char kManifestPath[] = "/crownfall/manifest.xml.gz";

class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* previous = std::getenv("TZ");
        previous_ = previous != nullptr ? previous : "";
        hadPrevious_ = previous != nullptr;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadPrevious_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string previous_;
    bool hadPrevious_ = false;
};

bool HasFileUnder(const GameTree& files, const std::string& folder) {
    for (const auto& [path, bytes] : files) {
        if (path.rfind(folder, 0) == 0) {
            return true;
        }
    }
    return false;
}

// What a game directory holds after the update from `from`: the new version at its installed
// names for every distribution the player has (the optional one when its files are there; the
// restricted one with its key); the swapped-in executable and library stay, and the files the
// release dropped (its Delete entries) are gone.
GameTree ExpectedAfterUpdate(const Version& from, const Version& to, bool withKey) {
    GameTree expected = Installed(from.files);
    for (const auto& [path, bytes] : from.files) {
        if (to.files.count(path) == 0) {
            expected.erase(path);
        }
    }
    const bool hasAddons = HasFileUnder(from.files, "addons/");
    for (const auto& [path, bytes] : to.files) {
        if ((!hasAddons && path.rfind("addons/", 0) == 0) ||
            (!withKey && path.rfind("beta/", 0) == 0)) {
            continue;
        }
        const std::string local = path == "Crownfall.ree" ? "_rownfall.ree"
                                  : path == "granny2.dll" ? "granny2.new"
                                                          : path;
        expected[local] = bytes;
    }
    if (withKey) {
        expected["beta.key"] = "key\n";
    }
    return expected;
}

class EngineRoundTripTest : public ::testing::Test {
  protected:
    void Publish(bool contentAddressed, const publish::DeltaFormats& formats = {}) {
        publish::PublishOptions options = releases_.Options(out_.path() + "/root");
        options.contentAddressed = contentAddressed;
        options.deltaFormats = formats;
        std::string error;
        ASSERT_TRUE(publish::Publish(options, nullptr, nullptr, &error)) << error;
        nginx_ = std::make_unique<testing_support::NginxServer>(out_.path() + "/root");
    }

    // Retrieval, scan and (when needed) the patch run in the game directory; answers whether
    // the scan found something to patch.
    bool Update(const std::string& game, bool patch) {
        testing_support::CurrentDirectory inGame(game);
        RecordingPatcher patcher;
        patcher.SetAutoScan(false);
        EXPECT_TRUE(patcher.Initialize("127.0.0.1", nginx_->port(), kManifestPath, kFlagWait));
        EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
        const bool needed = patcher.NeedsPatch();
        if (needed && patch) {
            EXPECT_TRUE(patcher.StartPatch(kFlagWait));
            EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
        }
        EXPECT_EQ(patcher.EventsStartingWith("ReportError"), std::vector<std::string>{});
        return needed;
    }

    // Installs version `from` as a player has it and updates it in the zone.
    void UpdateAndRescan(size_t from, const char* zone, bool withKey) {
        SCOPED_TRACE(std::string("from ") + releases_.version(from).name + " in " + zone);
        ZoneScope inZone(zone);
        TempDir game;
        WriteTree(game.path(), InstalledVersion(releases_.version(from)));
        if (withKey) {
            testing_support::WriteFile(game / "beta.key", "key\n");
        }
        // The player's own files, which no manifest names, beside those the release dropped.
        const GameTree own = {{"saves/slot1.sav", "a saved game\n"},
                              {"screenshots/shot1.png", "a screenshot\n"},
                              {"data/mod.txt", "a player's own file among the game's\n"}};
        for (const auto& [path, bytes] : own) {
            testing_support::WriteFile(game / path, bytes);
        }
        EXPECT_TRUE(Update(game.path(), true));
        GameTree expected =
            ExpectedAfterUpdate(releases_.version(from), releases_.version(2), withKey);
        expected.insert(own.begin(), own.end());
        EXPECT_EQ(testing_support::ReadTree(game.path()), expected);
        EXPECT_FALSE(Update(game.path(), false)) << "the updated tree does not scan as current";
    }

    size_t Requests(const std::string& needle) const {
        const std::string log = nginx_->AccessLog();
        size_t count = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    Releases releases_;
    TempDir out_;
    std::unique_ptr<testing_support::NginxServer> nginx_;
};

TEST_F(EngineRoundTripTest, EveryOlderVersionUpdatesByDeltaAndThenScansCurrentInAnyZone) {
    Publish(false);
    UpdateAndRescan(0, "UTC", true);
    UpdateAndRescan(1, "America/Los_Angeles", false);
    UpdateAndRescan(0, "America/Los_Angeles", false);

    // The changed pack and executable came as deltas from each old version, never whole.
    EXPECT_EQ(Requests("/data/big.pak "), 0u);
    EXPECT_EQ(Requests("/Crownfall.ree "), 0u);
    EXPECT_EQ(Requests("/data/big.pak.from-1.0.0.delta "), 2u);
    EXPECT_EQ(Requests("/data/big.pak.from-1.1.0.delta "), 1u);
    EXPECT_EQ(Requests("/Crownfall.ree.from-1.0.0.delta "), 2u);
}

TEST_F(EngineRoundTripTest, ZstdDeltasUpdateEveryOlderVersionByteForByte) {
    Publish(false, {.copyInsert = false, .zstd = true, .approx = false});
    UpdateAndRescan(0, "UTC", true);
    UpdateAndRescan(1, "UTC", false);
    EXPECT_EQ(Requests("/data/big.pak "), 0u);
    EXPECT_EQ(Requests("/Crownfall.ree "), 0u);
    EXPECT_EQ(Requests("/data/big.pak.from-1.0.0.delta "), 1u);
    EXPECT_EQ(Requests("/data/big.pak.from-1.1.0.delta "), 1u);
}

TEST_F(EngineRoundTripTest, FreshInstallFromTheContentAddressedLayoutScansCurrent) {
    Publish(true);
    ZoneScope inZone("America/Los_Angeles");
    TempDir game;
    EXPECT_TRUE(Update(game.path(), true));
    EXPECT_EQ(testing_support::ReadTree(game.path()),
              ExpectedAfterUpdate(Version{}, releases_.version(2), false));
    EXPECT_FALSE(Update(game.path(), false));
    // Data lives only under names derived from its content.
    EXPECT_EQ(Requests("GET /data/"), 0u);
    EXPECT_GT(Requests("GET /c/"), 5u);
}

TEST_F(EngineRoundTripTest, ContentAddressedDeltasUpdateAnOldVersion) {
    Publish(true);
    UpdateAndRescan(1, "UTC", false);
    EXPECT_EQ(Requests(".delta "), 2u);  // the pack and the executable
}

// Three releases published in turn over one output with --prune 2, after a killed publish
// left its staging folder: only the data of the last two releases stays, the staging folder
// goes, and the players of each older version still update byte for byte from nginx.
TEST_F(EngineRoundTripTest, PruneKeepsTheLastReleasesDataAndOlderVersionsStillUpdate) {
    for (const bool contentAddressed : {false, true}) {
        SCOPED_TRACE(contentAddressed ? "content-addressed" : "plain");
        TempDir out;
        const std::string root = out.path() + "/root";
        testing_support::WriteFile(root + ".staging-999999/leftover", "from a killed publish");
        for (size_t version = 0; version < 3; ++version) {
            publish::PublishOptions options = releases_.Options(root);
            options.version = releases_.version(version).name;
            options.newDirectory = releases_.dir(version);
            options.from.resize(version);
            options.changes.clear();
            options.contentAddressed = contentAddressed;
            options.prune = 2;
            if (version < 2) {
                options.distributions.clear();
            }
            std::string error;
            ASSERT_TRUE(publish::Publish(options, nullptr, nullptr, &error)) << error;
        }
        EXPECT_FALSE(std::filesystem::exists(root + ".staging-999999"));
        size_t folders = 0;
        std::error_code code;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/r", code)) {
            EXPECT_EQ(entry.path().filename().string().rfind("1.0.0-", 0), std::string::npos);
            ++folders;
        }
        EXPECT_EQ(folders, contentAddressed ? 0u : 2u);
        // No content-named file of 1.0.0 alone survives: the dropped file was only in it.
        const GameTree served = testing_support::ReadTree(root);
        for (const auto& [path, bytes] : served) {
            EXPECT_EQ(path.find("old_only.txt"), std::string::npos) << path;
        }
        nginx_ = std::make_unique<testing_support::NginxServer>(root);
        UpdateAndRescan(0, "UTC", true);
        UpdateAndRescan(1, "UTC", false);
    }
}

}  // namespace
