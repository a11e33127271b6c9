// The delta encoder against the engine's own reader: every delta rebuilds its new file exactly,
// and data that was inserted or moved costs about its own bytes.
#include "publish/delta_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "publish/engine_rebuild.h"
#include "tests/publish/release_fixture.h"

namespace {

using publish_testing::Noise;

TEST(DeltaEncoder, RebuildsTheNewFileAndPaysOnlyForWhatChanged) {
    const std::string base = Noise(100000, 1);
    const std::string insert = Noise(700, 2);
    // The limits follow the delta's layout: 8 bytes of header, 8 for a copy, and 4 plus the data
    // for an insert. In the last row the old file has a run of only 300 a's, so 9000 of them take
    // 30 copies.
    const struct {
        const char* name;
        std::string oldBytes;
        std::string newBytes;
        size_t largestDelta;
    } cases[] = {
        {"both empty", "", "", 8},
        {"from nothing", "", "new bytes", 8 + 4 + 9},
        {"to nothing", base, "", 8},
        {"tiny files", "abc", "abd", 8 + 4 + 3},
        {"unchanged", base, base, 8 + 8},
        {"insert in the middle", base, base.substr(0, 40000) + insert + base.substr(40000),
         700 + 64},
        {"blocks swapped", base, base.substr(60000) + base.substr(0, 60000), 64},
        {"changed bytes at one displacement", base,
         [&] {
             // Edits at 1000, 6000 and so on up to 96000 make 20 changed bytes. Each is allowed 24
             // bytes, where a copy and a one-byte insert take 8 + 5 = 13.
             std::string changed = base;
             for (size_t at = 1000; at < changed.size(); at += 5000) {
                 changed[at] ^= 0x21;
             }
             return changed;
         }(),
         20 * 24 + 64},
        {"unrelated", Noise(5000, 3), Noise(6000, 4), 6000 + 64},
        {"runs of zeros", std::string(50000, '\0'), std::string(80000, '\0') + "end", 200},
        {"repeat of a short period", std::string(300, 'a') + "xyz", std::string(9000, 'a'),
         8 + 30 * 8},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string delta = publish::EncodeDelta(test.oldBytes, test.newBytes);
        const std::optional<std::string> rebuilt = publish::RebuildWithEngine(test.oldBytes, delta);
        ASSERT_TRUE(rebuilt.has_value());
        // Comparing to a bool keeps up to 100 KB of binary data out of a failure message.
        EXPECT_EQ(*rebuilt == test.newBytes, true);
        EXPECT_LE(delta.size(), test.largestDelta);
    }
}

TEST(EngineRebuild, RefusesACopyOutsideTheReference) {
    // Header, then "copy 4 bytes from offset 8" against a 10-byte reference.
    const std::string delta("\0\0\0\0\0\0\0\4\0\0\0\4\0\0\0\x08", 16);
    // The copy would end at 8 + 4 = 12, past the 10 bytes there are. With a 12-byte reference it
    // ends exactly at the limit and is allowed.
    EXPECT_FALSE(publish::RebuildWithEngine("0123456789", delta).has_value());
    EXPECT_EQ(publish::RebuildWithEngine("0123456789ab", delta),
              std::optional<std::string>("89ab"));
}

}  // namespace
