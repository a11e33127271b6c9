// The staged library: a new "granny2.dll" is installed as "granny2.new" (the launch swaps it in).
// A delta offered from the old library applies when either name holds that version, through the
// staged name and proved like every file; the library in use is only read. Served by nginx.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "patcher/core/patcher.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testing_support;

constexpr char kManifestPath[] = "/crownfall/manifest.xml.gz";

uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void PutWord(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>(value >> shift);
    }
}

std::string Noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

const std::string kOld = Noise(20000, 1);
// The old library with a few bytes changed in the middle.
const std::string kNew = kOld.substr(0, 9000) + "a new export table" + kOld.substr(9000);

// Copies the old library's two halves around the inserted text; with wrong, the text differs
// from the new version's, so the result fails its proof.
std::string Delta(bool wrong) {
    std::string delta;
    PutWord(delta, 0);
    PutWord(delta, static_cast<uint32_t>(kNew.size()));
    PutWord(delta, 9000);
    PutWord(delta, 0);
    const std::string text = wrong ? "a bad export table" : "a new export table";
    PutWord(delta, static_cast<uint32_t>(-static_cast<int32_t>(text.size())));
    delta += text;
    PutWord(delta, static_cast<uint32_t>(kOld.size() - 9000));
    PutWord(delta, 9000);
    return delta;
}

struct Case {
    const char* name;
    std::optional<std::string> staged;  // "granny2.new" before the run; none: missing
    std::string installed;              // "granny2.dll"
    bool wrongDelta;
    bool byDelta;  // the delta, not the whole file, is fetched
};

TEST(StagedLibraryTest, DeltaAppliesThroughTheStagedNameWhenEitherNameHoldsItsBase) {
    const Case cases[] = {
        {"staged copy is the base", kOld, kOld, false, true},
        {"staged copy missing, library in use is the base", std::nullopt, kOld, false, true},
        {"staged copy stale, library in use is the base", "a stale staged copy", kOld, false, true},
        {"neither is the base", std::nullopt, "a library of some other version", false, false},
        {"delta result fails its proof", std::nullopt, kOld, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxServer nginx;
        const std::string delta = Delta(c.wrongDelta);
        const std::string gzDelta = Gzip(delta);
        const std::string gzNew = Gzip(kNew);
        WriteFile(nginx.file("granny2.dll"), gzNew);
        WriteFile(nginx.file("granny2.dll.delta"), gzDelta);
        WriteFile(
            nginx.file("crownfall/manifest.xml.gz"),
            Gzip("<HaldenPatcher Version='1'><Product Name='Crownfall'>"
                 "<File Name='granny2.dll' LocalName='granny2.new' TotalSize='" +
                 std::to_string(kNew.size()) + "' DownloadSize='" + std::to_string(gzNew.size()) +
                 "' CRC='" + std::to_string(Crc(kNew)) +
                 "' UseCRC='1'><DeltaFile FilePath='granny2.dll.delta' DownloadSize='" +
                 std::to_string(gzDelta.size()) + "' TotalSize='" + std::to_string(delta.size()) +
                 "' CRC='" + std::to_string(Crc(kOld)) + "'/></File></Product></HaldenPatcher>"));
        TempDir game;
        WriteFile(game / "granny2.dll", c.installed);
        if (c.staged) {
            WriteFile(game / "granny2.new", *c.staged);
        }
        CurrentDirectory inGame(game.path());
        {
            RecordingPatcher patcher;
            patcher.SetAutoScan(false);
            ASSERT_TRUE(patcher.Initialize("127.0.0.1", nginx.port(), kManifestPath, kFlagWait));
            ASSERT_TRUE(patcher.StartScan(nullptr, kFlagWait));
            ASSERT_TRUE(patcher.NeedsPatch());
            ASSERT_TRUE(patcher.StartPatch(kFlagWait));
            EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
            EXPECT_TRUE(patcher.EventsStartingWith("ReportError").empty());
        }
        EXPECT_EQ(ReadFile(game / "granny2.new"), kNew);
        EXPECT_EQ(ReadFile(game / "granny2.dll"), c.installed) << "the library in use is only read";
        const std::string log = nginx.AccessLog();
        EXPECT_EQ(log.find("GET /granny2.dll.delta ") != std::string::npos,
                  c.byDelta || c.wrongDelta)
            << log;
        EXPECT_EQ(log.find("GET /granny2.dll ") != std::string::npos, !c.byDelta) << log;

        RecordingPatcher again;
        again.SetAutoScan(false);
        ASSERT_TRUE(again.Initialize("127.0.0.1", nginx.port(), kManifestPath, kFlagWait));
        ASSERT_TRUE(again.StartScan(nullptr, kFlagWait));
        EXPECT_FALSE(again.NeedsPatch());
    }
}

}  // namespace
