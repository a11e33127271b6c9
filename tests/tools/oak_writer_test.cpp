/*
 * Checks the archive writer from two sides: one test takes the bytes apart with zlib and fixed
 * offsets, another packs a directory on disk and looks its files up through the TolvaGD reader.
 * The other tests cover how items are split by size and which inputs are refused. Tests that touch
 * the disk work in a TempDir of their own.
 */
#include "tools/lib/oak_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/TolvaGD.h"
#include "shared/mem.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// Builds the value from the highest byte down, so the bytes 02 00 00 00 give 2 whatever the host's
// byte order. An offset too near the end makes at() throw.
uint32_t Get32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    }
    return value;
}

// size must be the exact unpacked size: uncompress fails when the buffer is too small, and the
// length check catches a stream that yields less.
std::string Inflate(const std::string& packed, size_t size) {
    std::string bytes(size, '\0');
    uLongf length = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(length, size);
    return bytes;
}

// Decodes the file with zlib alone, so that the writer and the reader cannot agree on a wrong
// layout.
TEST(OakWriterTest, WritesTheArchiveLayout) {
    oak::ArchiveFile file;
    std::string error;
    ASSERT_TRUE(oak::PackItems({{"a\\one.txt", "first item"}, {"two", ""}}, &file, &error));
    const std::string bytes = oak::ArchiveFileBytes(file);

    EXPECT_EQ(bytes.substr(0, 8), "OAK 0002");
    ASSERT_EQ(Get32(bytes, 8), 2u);
    const uint32_t directoryOffset = Get32(bytes, 12);
    const uint32_t directoryLength = Get32(bytes, 16);
    // The directory is the last thing in the file, with nothing after it.
    EXPECT_EQ(directoryOffset + directoryLength, bytes.size());
    const std::string directory =
        Inflate(bytes.substr(directoryOffset, directoryLength), 2 * oak::kRecordSize);

    const char* names[] = {"a\\one.txt", "two"};
    const std::string contents[] = {"first item", ""};
    for (int i = 0; i < 2; ++i) {
        const size_t record = i * oak::kRecordSize;
        EXPECT_EQ(Get32(directory, record + 4), contents[i].size());
        const std::string name = directory.substr(record + 20, oak::kNameSize);
        EXPECT_STREQ(name.c_str(), names[i]);
        // Every byte after the name must be zero, up to the full width of the field.
        EXPECT_EQ(name.find_first_not_of('\0', std::strlen(names[i])), std::string::npos);
        const std::string packed =
            bytes.substr(Get32(directory, record + 12), Get32(directory, record + 16));
        EXPECT_EQ(Inflate(packed, contents[i].size()), contents[i]);
    }
}

TEST(OakWriterTest, PacksADirectoryOverPartFilesThatTheReaderOpens) {
    TempDir game;
    testing_support::WriteFile(game / "source/globaltext.txt", std::string(300, 't'));
    testing_support::WriteFile(game / "source/Menu/Title.tga", std::string(300, 'm'));
    testing_support::WriteFile(game / "source/Menu/Deep/x.bin", "x");
    std::string error;

    // With a limit of 400, globaltext.txt goes into realm.oak; Title.tga would make 600 and so
    // opens realm.i01, which x.bin brings to 301. No second part file is needed.
    ASSERT_TRUE(oak::PackDirectory(game / "source", game / "oak", 400, &error)) << error;

    EXPECT_TRUE(testing_support::Exists(game / "oak/realm.oak"));
    EXPECT_TRUE(testing_support::Exists(game / "oak/realm.i01"));
    EXPECT_FALSE(testing_support::Exists(game / "oak/realm.i02"));
    mem_Init(0, 0, 0, nullptr);
    // TolvaGD_Init takes no path, so the process first moves to the directory that holds oak.
    ASSERT_EQ(chdir(game.path().c_str()), 0);
    TolvaGD_Init();
    for (const auto& [name, size] : {std::pair{"globaltext.txt", 300u},
                                     {"Menu\\Title.tga", 300u},
                                     {"Menu\\Deep\\x.bin", 1u}}) {
        TolvaGD_OpenFile entry;
        ASSERT_TRUE(TolvaGD_Find(name, &entry)) << name;
        // With no buffer and a size of 0, the call is expected to answer the item's unpacked size.
        EXPECT_EQ(TolvaGD_Read(&entry, nullptr, 0), size) << name;
    }
    TolvaGD_Shutdown();
}

TEST(OakWriterTest, SplitsItemsByTheirBytes) {
    const std::vector<oak::Item> items = {
        {"a", "12345"}, {"b", "123"}, {"c", "1234567890"}, {"d", "1"}};
    std::vector<size_t> sizes;
    // a and b make exactly 8 and share a file, c would make 18 and opens the second, and d would
    // make 11 and opens the third.
    for (const auto& file : oak::SplitItems(items, 8)) {
        sizes.push_back(file.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 1, 1}));  // c alone exceeds the limit
    EXPECT_EQ(oak::SplitItems(items, 0).size(), 1u);
}

TEST(OakWriterTest, RefusesWhatTheFormatCannotHold) {
    TempDir out;
    std::string error;
    // A name of kNameSize characters leaves no room for the terminator; one character less is the
    // longest that fits.
    EXPECT_FALSE(oak::WriteArchive(out.path(), {{{std::string(oak::kNameSize, 'n'), ""}}}, &error));
    EXPECT_NE(error.find("does not fit"), std::string::npos);
    EXPECT_TRUE(
        oak::WriteArchive(out.path(), {{{std::string(oak::kNameSize - 1, 'n'), ""}}}, &error));
    // 101 entries would be realm.oak and 100 part files, one more than allowed.
    EXPECT_FALSE(oak::WriteArchive(out.path(), std::vector<std::vector<oak::Item>>(101), &error));
    EXPECT_FALSE(oak::PackDirectory(out / "missing", out.path(), 0, &error));
}

}  // namespace
