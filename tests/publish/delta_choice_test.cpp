// Choosing a delta's encoding: each allowed encoding proved through the engine and the smallest
// served one kept; copy/insert alone gives exactly the copy/insert encoder's delta, and a
// release published that way names no Format at all.
#include "publish/delta_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "publish/delta_encoder.h"
#include "publish/delta_encoder_zstd.h"
#include "publish/engine_rebuild.h"
#include "publish/gzip_writer.h"
#include "publish/publisher.h"
#include "publish/verify.h"
#include "tests/publish/release_fixture.h"

namespace {

using namespace publish_testing;
using publish::DeltaFormats;

std::string ManifestText(const std::string& root) {
    return *publish::Gunzip(testing_support::ReadTree(root).at("manifest.xml.gz"), 0);
}

TEST(DeltaChoice, FormatsNamedOnTheCommandLine) {
    const struct {
        const char* text;
        bool parsed;
        bool copyInsert;
        bool zstd;
    } cases[] = {
        {"copy", true, true, false},     {"zstd", true, false, true},
        {"copy,zstd", true, true, true}, {"zstd,copy", true, true, true},
        {"", false, false, false},       {"copy,", false, false, false},
        {"bsdiff", false, false, false}, {"Copy", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeltaFormats formats;
        ASSERT_EQ(c.parsed, publish::ParseDeltaFormats(c.text, &formats));
        if (c.parsed) {
            EXPECT_EQ(c.copyInsert, formats.copyInsert);
            EXPECT_EQ(c.zstd, formats.zstd);
        }
    }
}

TEST(DeltaChoice, KeepsTheSmallestProvedEncoding) {
    const std::string base = Noise(200000, 1);
    // Shifted text-like data, where the copy/insert commands' absolute offsets cost the most.
    std::string text;
    for (int line = 0; line < 4000; ++line) {
        text += "line " + std::to_string(line * 7 % 1000) + " of the old text\n";
    }
    std::string edited = text;
    for (size_t at = 100; at < edited.size(); at += 997) {
        edited[at] = '#';
    }
    const struct {
        const char* what;
        std::string oldBytes;
        std::string newBytes;
    } pairs[] = {
        {"an insert in noise", base, Inserted(base, 70000, Noise(900, 2))},
        {"scattered edits of text", text, edited},
        {"an empty new version", base, ""},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.what);
        publish::ChosenDelta copy, zstd, best;
        std::string fault;
        ASSERT_EQ(publish::DeltaChoice::kChosen,
                  publish::ChooseDelta(pair.oldBytes, pair.newBytes, {true, false}, &copy, &fault));
        EXPECT_EQ(DeltaFormat::kCopyInsert, copy.format);
        EXPECT_EQ(publish::EncodeDelta(pair.oldBytes, pair.newBytes), copy.data);
        EXPECT_EQ(*publish::Gzip(copy.data, publish::kSmallCompressionLevel), copy.served);

        const publish::DeltaChoice zstdChoice =
            publish::ChooseDelta(pair.oldBytes, pair.newBytes, {false, true}, &zstd, &fault);
        if (pair.newBytes.empty()) {
            EXPECT_EQ(publish::DeltaChoice::kNone, zstdChoice);
            continue;
        }
        ASSERT_EQ(publish::DeltaChoice::kChosen, zstdChoice);
        EXPECT_EQ(DeltaFormat::kZstd, zstd.format);
        EXPECT_EQ(pair.newBytes,
                  *publish::RebuildWithEngine(pair.oldBytes, zstd.data, DeltaFormat::kZstd,
                                              pair.newBytes.size()));

        ASSERT_EQ(publish::DeltaChoice::kChosen,
                  publish::ChooseDelta(pair.oldBytes, pair.newBytes, {}, &best, &fault));
        EXPECT_EQ(std::min(copy.served.size(), zstd.served.size()), best.served.size());
        EXPECT_EQ(
            zstd.served.size() < copy.served.size() ? DeltaFormat::kZstd : DeltaFormat::kCopyInsert,
            best.format);
    }
}

TEST(DeltaChoice, ZstdDeltaOnlyRebuildsForTheSizeItDeclares) {
    const std::string oldBytes = Noise(50000, 3);
    const std::string newBytes = Inserted(oldBytes, 1000, "new");
    const std::string delta = *publish::EncodeZstdDelta(oldBytes, newBytes);
    EXPECT_TRUE(publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kZstd, newBytes.size()));
    EXPECT_FALSE(
        publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kZstd, newBytes.size() - 1));
    EXPECT_FALSE(publish::RebuildWithEngine(oldBytes, delta));  // not copy/insert commands
    EXPECT_FALSE(
        publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kUnknown, newBytes.size()));
}

class DeltaFormatPublishTest : public ::testing::Test {
  protected:
    std::string Out(const char* name) const { return out_.path() + "/" + name; }
    void Publish(const DeltaFormats& formats, const std::string& out) {
        publish::PublishOptions options = releases_.Options(out);
        options.deltaFormats = formats;
        publish::PublishSummary summary;
        std::string error;
        ASSERT_TRUE(publish::Publish(options, nullptr, &summary, &error)) << error;
        EXPECT_EQ(4u, summary.deltasOffered);
    }

    Releases releases_;
    TempDir out_;
};

TEST_F(DeltaFormatPublishTest, CopyAloneServesTheCopyInsertDeltasAndNamesNoFormat) {
    Publish({.copyInsert = true, .zstd = false}, Out("copy"));
    EXPECT_EQ(std::string::npos, ManifestText(Out("copy")).find("Format="));
    const GameTree served = testing_support::ReadTree(Out("copy"));
    for (size_t from = 0; from < 2; ++from) {
        for (const char* path : {"data/big.pak", "Crownfall.ree"}) {
            const Version& old = releases_.version(from);
            SCOPED_TRACE(std::string(path) + " from " + old.name);
            const std::string delta =
                publish::EncodeDelta(old.files.at(path), releases_.version(2).files.at(path));
            EXPECT_EQ(*publish::Gzip(delta, publish::kSmallCompressionLevel),
                      served.at(std::string(path) + ".from-" + old.name + ".delta"));
        }
    }
}

TEST_F(DeltaFormatPublishTest, ZstdDeltasAreNamedInTheManifestAndVerify) {
    Publish({.copyInsert = false, .zstd = true}, Out("zstd"));
    const std::string xml = ManifestText(Out("zstd"));
    size_t named = 0;
    for (size_t at = xml.find("Format=\"zstd\""); at != std::string::npos;
         at = xml.find("Format=\"zstd\"", at + 1)) {
        ++named;
    }
    EXPECT_EQ(4u, named) << xml;
    publish::VerifyOptions verify;
    verify.outDirectory = Out("zstd");
    verify.from = releases_.Options(Out("zstd")).from;
    publish::VerifyReport report;
    std::string error;
    ASSERT_TRUE(publish::VerifyRelease(verify, &report, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{}, report.problems);
    EXPECT_EQ(4u, report.deltasRebuilt);
}

}  // namespace
