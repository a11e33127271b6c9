// Crc32: the values of zlib's crc32 for any data and any split of it into updates.
#include "patcher/install/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

// Checks Crc32 against zlib on the same pseudo-random bytes by three routes: one Extend from 0,
// Update over random pieces, and Combine of two parts computed apart. ZlibCrc supplies the
// reference, starting from the initial value zlib returns for a null buffer. A second test pins a
// known value and shows that empty updates change nothing.
uint32_t ZlibCrc(const std::vector<unsigned char>& data) {
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

TEST(Crc32Test, RandomBuffersMatchZlibWholeAndInRandomPieces) {
    // Lengths around the widths the fast paths fold at, and up to 1 MiB + 17.
    const size_t lengths[] = {0,
                              1,
                              2,
                              3,
                              7,
                              15,
                              16,
                              17,
                              31,
                              32,
                              33,
                              63,
                              64,
                              65,
                              127,
                              128,
                              255,
                              256,
                              257,
                              1023,
                              1024,
                              4095,
                              4096,
                              4097,
                              32768,
                              65537,
                              262143,
                              1 << 20,
                              (1 << 20) + 17};
    // The fixed seed gives the same bytes, pieces and cuts in each run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261218);
    for (size_t length : lengths) {
        std::vector<unsigned char> data(length);
        for (unsigned char& byte : data) {
            byte = static_cast<unsigned char>(random());
        }
        const uint32_t expected = ZlibCrc(data);
        EXPECT_EQ(expected, Crc32::Extend(0, data.data(), data.size())) << "length " << length;

        Crc32 pieces;
        size_t done = 0;
        while (done < length) {
            // A draw of 0 leaves done unchanged and the loop simply draws again; the minimum makes
            // the last piece end exactly at length.
            const size_t piece = std::min<size_t>(length - done, random() % 70000);
            pieces.Update(data.data() + done, piece);  // pieces of 0 bytes included
            done += piece;
        }
        EXPECT_EQ(expected, pieces.Value()) << "length " << length;

        // The cut may fall on 0 or on length itself, so either part can be empty.
        const size_t cut = length == 0 ? 0 : random() % (length + 1);
        // Both parts start from 0, as if unrelated. Combine therefore needs the length of the
        // second part to carry the first CRC past it.
        EXPECT_EQ(expected,
                  Crc32::Combine(Crc32::Extend(0, data.data(), cut),
                                 Crc32::Extend(0, data.data() + cut, length - cut), length - cut))
            << "length " << length << " cut at " << cut;
    }
}

TEST(Crc32Test, EmptyUpdatesKeepTheValue) {
    const unsigned char text[] = "123456789";
    Crc32 crc;
    // A null pointer is allowed with length 0, both before the first byte and after data.
    crc.Update(nullptr, 0);
    EXPECT_EQ(0u, crc.Value());
    crc.Update(text, 9);
    EXPECT_EQ(0xCBF43926u, crc.Value());  // the check value of CRC-32
    crc.Update(nullptr, 0);
    EXPECT_EQ(0xCBF43926u, crc.Value());
}

}  // namespace
