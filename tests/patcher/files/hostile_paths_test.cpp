// A hostile manifest served by a real nginx names places outside the game directory in every
// way a path can come from it. Each row must be refused with its own error while the rest of
// the run goes on: the file outside keeps its bytes, nothing new appears outside, and the one
// honest file of the manifest is installed.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/manifest/distribution.h"
#include "tests/support/nginx.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

constexpr char kPrecious[] = "the player's own bytes";
constexpr char kServed[] = "served by the hostile server";

std::string FileAttributes(const std::string& bytes) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return " TotalSize='" + std::to_string(bytes.size()) + "' CRC='" +
           std::to_string(static_cast<int32_t>(crc)) + "'";
}

std::vector<std::string> Listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        names.push_back(entry.path().string());
    }
    return names;
}

TEST(HostilePathsTest, EveryPathLeavingTheGameIsRefusedAndTheRunGoesOn) {
    TempDir top;
    const std::string game = top / "game";
    const std::string outside = top / "outside";
    std::filesystem::create_directories(game);
    std::filesystem::create_directories(outside);
    WriteFile(outside + "/victim", kPrecious);
    const std::vector<std::string> outsideBefore = Listing(outside);
    ASSERT_EQ(0, chdir(game.c_str()));

    NginxServer nginx;
    const std::string served = FileAttributes(kServed);
    const std::string good = "the honest file";
    WriteFile(nginx.file("x"), Gzip(kServed));
    WriteFile(nginx.file("victim"), Gzip(kServed));
    WriteFile(nginx.file("good.txt"), Gzip(good));
    // Each row: one element whose path leads out of the game directory.
    const std::vector<std::string> rows = {
        "<File Name='..\\..\\outside\\victim'" + served + "/>",
        "<File Name='x' LocalName='../outside/victim'" + served + "/>",
        "<File Name='x' LocalName='" + outside + "/victim'" + served + "/>",
        "<File Name='x' LocalName='C:" + outside + "\\victim'" + served + "/>",
        "<File Name='x' LocalName='\\\\server\\share\\victim'" + served + "/>",
        "<File Name='x' TempFilename='..\\outside\\victim'" + served + "/>",
        "<File Name='victim' LocalPath='" + outside + "'" + served + "/>",
        "<File Name='victim' LocalPath='..\\outside'" + served + "/>",
        "<Directory Name='..'><File Name='outside\\victim'" + served + "/></Directory>",
        "<Directory Name='d' LocalName='..\\outside'><File Name='victim'" + served +
            "/></Directory>",
        "<Directory Name='d' LocalPath='" + outside + "'><File Name='victim'" + served +
            "/></Directory>",
        "<Distribution Name='root' Root='" + outside + "'><File Name='victim'" + served +
            "/></Distribution>",
        "<Directory Name='desk' LocalPath='::Desktop::'><File Name='..\\victim'" + served +
            "/></Directory>",
        "<Distribution Name='locked' Restricted='yes' RestrictedFile='..\\outside\\victim'>"
        "<File Name='x'" +
            served + "/></Distribution>",
    };
    std::string manifest = "<HaldenPatcher><Product Name='Crownfall'>";
    for (const std::string& row : rows) {
        manifest += row;
    }
    manifest += "<File Name='good.txt'" + FileAttributes(good) + "/></Product></HaldenPatcher>";
    WriteFile(nginx.file("manifest.xml"), Gzip(manifest));

    RecordingPatcher patcher(Notation::Tree);
    patcher.SetAutoScan(false);
    ASSERT_TRUE(patcher.Initialize("127.0.0.1", nginx.port(), "/manifest.xml", kFlagWait));
    EXPECT_EQ(std::vector<int>(rows.size(), kResultUnsafePath), patcher.ErrorCodes());
    ASSERT_TRUE(patcher.StartScan(nullptr, kFlagWait));
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));

    EXPECT_EQ(kPrecious, ReadFile(outside + "/victim"));
    EXPECT_EQ(outsideBefore, Listing(outside));
    EXPECT_EQ(good, ReadFile(game + "/good.txt"));
    // The restricted distribution stays locked: its file was never looked for.
    Distribution* locked = patcher.FindDistribution("locked");
    ASSERT_NE(nullptr, locked);
    EXPECT_FALSE(locked->IsRestrictedFileFound());
    EXPECT_EQ(std::vector<int>(rows.size(), kResultUnsafePath), patcher.ErrorCodes());
}

}  // namespace
