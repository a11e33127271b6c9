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

// Needs a release already published under root with its manifest at the default path; at() throws
// when there is none.
std::string ManifestText(const std::string& root) {
    return *publish::Gunzip(testing_support::ReadTree(root).at(publish::kDefaultManifestPath), 0);
}

TEST(DeltaChoice, FormatsNamedOnTheCommandLine) {
    // The flags stand in the order copyInsert, zstd, approx. Names may come in any order, but an
    // empty text, a trailing comma, an unknown name and a capital letter are each refused.
    const struct {
        const char* text;
        bool parsed;
        DeltaFormats formats;
    } cases[] = {
        {"copy", true, {true, false, false}},
        {"zstd", true, {false, true, false}},
        {"approx", true, {false, false, true}},
        {"copy,zstd", true, {true, true, false}},
        {"zstd,approx,copy", true, {true, true, true}},
        {"", false, {}},
        {"copy,", false, {}},
        {"future", false, {}},
        {"Copy", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeltaFormats formats;
        ASSERT_EQ(c.parsed, publish::ParseDeltaFormats(c.text, &formats));
        // After a refusal the contents of formats are left unchecked, so callers should not rely
        // on them.
        if (c.parsed) {
            EXPECT_EQ(c.formats.copyInsert, formats.copyInsert);
            EXPECT_EQ(c.formats.zstd, formats.zstd);
            EXPECT_EQ(c.formats.approx, formats.approx);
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
    // Overwrites single bytes in place, 100 of them, so the length stays the same and unchanged
    // stretches are at most 996 bytes long.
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
        // The three results are kept apart because the last checks compare the free choice with
        // the two forced ones.
        publish::ChosenDelta copy, zstd, best;
        std::string fault;
        ASSERT_EQ(publish::DeltaChoice::kChosen,
                  publish::ChooseDelta(pair.oldBytes, pair.newBytes, {true, false, false}, &copy,
                                       &fault));
        EXPECT_EQ(DeltaFormat::kCopyInsert, copy.format);
        // data holds the raw delta as the encoder wrote it, and served holds its gzip form, the
        // bytes a player downloads.
        EXPECT_EQ(publish::EncodeDelta(pair.oldBytes, pair.newBytes), copy.data);
        EXPECT_EQ(*publish::Gzip(copy.data, publish::kSmallCompressionLevel), copy.served);

        const publish::DeltaChoice zstdChoice =
            publish::ChooseDelta(pair.oldBytes, pair.newBytes, {false, true, false}, &zstd, &fault);
        // For an empty new file zstd alone yields no delta, while copy/insert above still did. The
        // remaining checks need a zstd delta, so this pair ends here.
        if (pair.newBytes.empty()) {
            EXPECT_EQ(publish::DeltaChoice::kNone, zstdChoice);
            continue;
        }
        ASSERT_EQ(publish::DeltaChoice::kChosen, zstdChoice);
        EXPECT_EQ(DeltaFormat::kZstd, zstd.format);
        // Rebuilding takes the raw data, not the served form, together with the format and the
        // exact size of the new file.
        EXPECT_EQ(pair.newBytes,
                  *publish::RebuildWithEngine(pair.oldBytes, zstd.data, DeltaFormat::kZstd,
                                              pair.newBytes.size()));

        // Empty braces leave the default formats, which let copy/insert and zstd compete here.
        ASSERT_EQ(publish::DeltaChoice::kChosen,
                  publish::ChooseDelta(pair.oldBytes, pair.newBytes, {}, &best, &fault));
        // The contest is decided on compressed size, not on raw delta size. The strict comparison
        // below means a tie goes to copy/insert.
        EXPECT_EQ(std::min(copy.served.size(), zstd.served.size()), best.served.size());
        EXPECT_EQ(
            zstd.served.size() < copy.served.size() ? DeltaFormat::kZstd : DeltaFormat::kCopyInsert,
            best.format);
    }
}

// Code-like data: 4-byte words, many of them addresses into the file itself.
std::string Executable(size_t words, uint32_t seed, uint32_t shift) {
    // The literal is split because E is a hex digit: written in one piece, the escape would
    // swallow it and no longer be the single byte 0x7f.
    std::string bytes =
        "\x7f"
        "ELF";
    // Unsigned arithmetic wraps, so a seed gives the same sequence on each run. Two calls with one
    // seed and different shifts differ only in the address words.
    uint32_t state = seed;
    for (size_t i = 0; i < words; ++i) {
        state = state * 1103515245 + 12345;
        // About one word in four becomes an address, 0x400000 plus a multiple of 4 plus shift. The
        // others are 0x90909090 with only the low byte varied, and they ignore shift.
        const uint32_t word = (state >> 16) % 4 == 0 ? 0x400000 + (state % 60000) * 4 + shift
                                                     : 0x90909090 ^ (state >> 24);
        bytes.append(reinterpret_cast<const char*>(&word), 4);
    }
    return bytes;
}

TEST(DeltaChoice, ApproximateMatchesWinOnMovedCodeAndAreTriedOnlyForExecutables) {
    // 60,000 words and the magic make 240,004 bytes. The new file keeps one magic, adds 500 words
    // (2,000 bytes) and repeats the old words with a shift of 2000, so the old addresses are off
    // by exactly the inserted size. substr(4) drops the magic of the added pieces.
    const std::string oldCode = Executable(60000, 1, 0);
    // Code inserted at the front shifts every address by its size.
    const std::string newCode = oldCode.substr(0, 4) + Executable(500, 2, 0).substr(4) +
                                Executable(60000, 1, 2000).substr(4);
    publish::ChosenDelta approx, best;
    std::string fault;
    ASSERT_EQ(publish::DeltaChoice::kChosen,
              publish::ChooseDelta(oldCode, newCode, {false, false, true}, &approx, &fault));
    EXPECT_EQ(DeltaFormat::kApprox, approx.format);
    EXPECT_EQ(newCode, *publish::RebuildWithEngine(oldCode, approx.data, DeltaFormat::kApprox,
                                                   newCode.size()));
    // With the other encodings allowed as well, approx has to win on served size, not merely work.
    ASSERT_EQ(publish::DeltaChoice::kChosen,
              publish::ChooseDelta(oldCode, newCode, {}, &best, &fault));
    EXPECT_EQ(DeltaFormat::kApprox, best.format);

    // The same bytes without the executable's magic: never tried.
    EXPECT_EQ(publish::DeltaChoice::kNone,
              publish::ChooseDelta(oldCode.substr(4), newCode.substr(4), {false, false, true},
                                   &approx, &fault));
}

TEST(DeltaChoice, ZstdDeltaOnlyRebuildsForTheSizeItDeclares) {
    const std::string oldBytes = Noise(50000, 3);
    const std::string newBytes = Inserted(oldBytes, 1000, "new");
    const std::string delta = *publish::EncodeZstdDelta(oldBytes, newBytes);
    EXPECT_TRUE(publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kZstd, newBytes.size()));
    // One byte less than the true size is enough for the same delta to be refused.
    EXPECT_FALSE(
        publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kZstd, newBytes.size() - 1));
    EXPECT_FALSE(publish::RebuildWithEngine(oldBytes, delta));  // not copy/insert commands
    // An unknown format is refused even though the delta and the size are right.
    EXPECT_FALSE(
        publish::RebuildWithEngine(oldBytes, delta, DeltaFormat::kUnknown, newBytes.size()));
}

TEST(DeltaChoice, OfferedOnlyWhenItSavesBothTheBytesAndTheShare) {
    // A threshold is a minimum saving in bytes and a minimum percentage, and both must be met. The
    // defaults are 1024 bytes and 2%: 100000 to 98001 saves 1999 bytes, enough in bytes but short
    // of 2%. In the last row a percentage calculation reaches UINT32_MAX * 100, which needs 64
    // bits.
    const struct {
        uint64_t servedFile;
        uint64_t servedDelta;
        publish::DeltaThreshold threshold;
        bool offered;
    } cases[] = {
        {100000, 95000, {}, true},                 // a same-size rebuild saving 5%
        {100000, 98000, {}, true},                 // exactly 2%
        {100000, 98001, {}, false},                // just under 2%
        {3000, 1976, {}, true},                    // exactly 1 KiB
        {3000, 1976, {1024, 50}, false},           // 34% of a small file
        {3000, 1977, {}, false},                   // 1 byte short of 1 KiB
        {1000, 1000, {0, 0}, false},               // no saving never pays
        {1000, 1200, {0, 0}, false},               // a delta larger than the file
        {1000, 999, {0, 0}, true},                 // everything allowed
        {UINT32_MAX, 0, {UINT32_MAX, 100}, true},  // no overflow at the largest sizes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.servedFile) + " vs " + std::to_string(c.servedDelta));
        EXPECT_EQ(c.offered, publish::SavesEnough(c.servedFile, c.servedDelta, c.threshold));
    }
}

class DeltaFormatPublishTest : public ::testing::Test {
  protected:
    // Each release in a test gets its own folder, so one publish never runs over another's output.
    std::string Out(const char* name) const { return out_.path() + "/" + name; }
    publish::PublishSummary Publish(const DeltaFormats& formats, const std::string& out,
                                    const publish::DeltaThreshold& threshold = {}) {
        // Starts from the fixture's options and replaces only formats and threshold, so
        // differences between releases come from those two.
        publish::PublishOptions options = releases_.Options(out);
        options.deltaFormats = formats;
        options.deltaThreshold = threshold;
        publish::PublishSummary summary;
        std::string error;
        // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(publish::Publish(options, nullptr, &summary, &error)) << error;
        return summary;
    }

    Releases releases_;
    TempDir out_;
};

TEST_F(DeltaFormatPublishTest, CopyAloneServesTheCopyInsertDeltasAndNamesNoFormat) {
    EXPECT_EQ(
        4u,
        Publish({.copyInsert = true, .zstd = false, .approx = false}, Out("copy")).deltasOffered);
    EXPECT_EQ(std::string::npos, ManifestText(Out("copy")).find("Format="));
    const GameTree served = testing_support::ReadTree(Out("copy"));
    // Two files from two older versions make the four deltas counted above. Each is encoded again
    // here and must match the served file byte for byte.
    for (size_t from = 0; from < 2; ++from) {
        for (const char* path : {"data/big.pak", "Crownfall.ree"}) {
            const Version& old = releases_.version(from);
            SCOPED_TRACE(std::string(path) + " from " + old.name);
            const std::string delta =
                publish::EncodeDelta(old.files.at(path), releases_.version(2).files.at(path));
            EXPECT_EQ(*publish::Gzip(delta, publish::kSmallCompressionLevel),
                      served.at(ReleaseFolder(Out("copy")) + "/" + path + ".from-" + old.name +
                                ".delta"));
        }
    }
}

TEST_F(DeltaFormatPublishTest, ZstdDeltasAreNamedInTheManifestAndVerify) {
    EXPECT_EQ(
        4u,
        Publish({.copyInsert = false, .zstd = true, .approx = false}, Out("zstd")).deltasOffered);
    const std::string xml = ManifestText(Out("zstd"));
    size_t named = 0;
    // Counts the attribute by searching again just past each hit; all four deltas must carry it,
    // not just one.
    for (size_t at = xml.find("Format=\"zstd\""); at != std::string::npos;
         at = xml.find("Format=\"zstd\"", at + 1)) {
        ++named;
    }
    EXPECT_EQ(4u, named) << xml;
    publish::VerifyOptions verify;
    verify.outDirectory = Out("zstd");
    // Verification needs the older versions' directories to rebuild from, so it gets the same list
    // the release was published with.
    verify.from = releases_.Options(Out("zstd")).from;
    publish::VerifyReport report;
    std::string error;
    ASSERT_TRUE(publish::VerifyRelease(verify, &report, &error)) << error;
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // problems.
    EXPECT_EQ(std::vector<std::string>{}, report.problems);
    EXPECT_EQ(4u, report.deltasRebuilt);
}

TEST_F(DeltaFormatPublishTest, ThresholdRefusesDeltasThatSaveTooLittle) {
    // The executable's deltas save about 19 KB of 20 KB, the pack's about 200 KB.
    const publish::PublishSummary usual = Publish({}, Out("usual"));
    // Asks for 100,000 bytes saved and no minimum share: the pack's deltas pass and the
    // executable's fall short, although they save most of that file.
    const publish::PublishSummary strict = Publish({}, Out("strict"), {100000, 0});
    EXPECT_EQ(4u, usual.deltasOffered);
    EXPECT_EQ(2u, strict.deltasOffered);
    // The two deltas no longer offered must be counted as refused. The comparison is relative, so
    // the test does not fix how many the usual threshold refuses.
    EXPECT_EQ(usual.deltasRefused + 2, strict.deltasRefused);
    const std::string xml = ManifestText(Out("strict"));
    EXPECT_NE(std::string::npos, xml.find("<DeltaFile FilePath=\"big.pak.from-1.0.0.delta\""));
    // The search stops before the version name, so a delta from either older version would be
    // caught.
    EXPECT_EQ(std::string::npos, xml.find("Crownfall.ree.from-"));
}

}  // namespace
