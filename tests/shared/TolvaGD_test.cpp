/*
 * Checks the archive reader against archives made by the oak writer, both intact and deliberately
 * damaged. A test writes oak/realm.oak and its part files into a temporary game directory, calls
 * TolvaGD_Init, and then looks names up with TolvaGD_Find and unpacks them with TolvaGD_Read. The
 * reader keeps its state in the process and finds its files through the current directory, so the
 * archive has to be complete before TolvaGD_Init. The second half drives one parameterised test
 * from a table of damages, each listing which items must still be readable.
 */
#include "shared/TolvaGD.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared/TolvaGD_local.h"
#include "shared/mem.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/oak_writer.h"

namespace {

using testing_support::TempDir;

// Each test runs in its own process, in a fresh game directory with an "oak" data directory.
class TolvaGDTest : public ::testing::Test {
  protected:
    // The memory manager comes up first because the reader's tables are allocated from it. The
    // current directory is not restored afterwards, which is fine while each test has its own
    // process.
    void SetUp() override {
        mem_Init(0, 0, 0, nullptr);
        ASSERT_EQ(chdir(game_.path().c_str()), 0);
        WriteFile("oak/.keep", "");
    }
    // Also runs after tests that have shut the reader down themselves or never opened it, so a
    // repeated shutdown must do no harm.
    void TearDown() override { TolvaGD_Shutdown(); }

    void WriteFile(const std::string& relative, const std::string& bytes) {
        testing_support::WriteFile(game_ / relative, bytes);
    }

    // The first list becomes the main file realm.oak, the following ones the part files realm.i01,
    // realm.i02 and so on. Call it before TolvaGD_Init.
    void WriteArchive(const std::vector<std::vector<oak::Item>>& files) {
        std::string error;
        ASSERT_TRUE(oak::WriteArchive(game_ / "oak", files, &error)) << error;
    }

    // The item's bytes, or "<missing>" when the archive does not hold the name, or "<unreadable>"
    // when its data does not inflate.
    static std::string Read(const char* name) {
        TolvaGD_OpenFile entry;
        if (!TolvaGD_Find(name, &entry)) {
            return "<missing>";
        }
        // The buffer is sized from the directory record, so a record with an absurd size has to be
        // turned down by TolvaGD_Find before it gets here.
        std::string bytes(entry.archiveItem->size, '\0');
        if (TolvaGD_Read(&entry, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
            bytes.size()) {
            return "<unreadable>";
        }
        return bytes;
    }

    // Tags of the memory blocks in use, from the memory manager's table dump.
    std::vector<std::string> TagsInUse() {
        // The dump lands in the current directory, which SetUp made the game directory.
        mem_DumpTable("blocks.tab");
        std::istringstream lines(testing_support::ReadFile(game_ / "blocks.tab"));
        std::vector<std::string> tags;
        std::string line;
        std::getline(lines, line);  // column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            // The tag is the fifth column: each pass overwrites field, and the last one leaves the
            // tag in it.
            for (int column = 0; column < 5; ++column) {
                std::getline(fields, field, '\t');
            }
            tags.push_back(field);
        }
        return tags;
    }

    TempDir game_;
};

TEST_F(TolvaGDTest, ReadsItemsOfMainAndPartFilesIgnoringCase) {
    WriteArchive({{{"data\\globaltext.txt", "1\thello\n"}, {"empty.bin", ""}},
                  {{"Profile00.ppr", std::string(5000, 'p')}}});
    const auto before = std::filesystem::current_path();

    TolvaGD_Init();

    EXPECT_TRUE(TolvaGD_IsActive());
    // TolvaGD_Init must leave the current directory as it found it, since the game opens other
    // files relative to it.
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_EQ(Read("DATA\\GlobalText.TXT"), "1\thello\n");
    EXPECT_EQ(Read("empty.bin"), "");
    EXPECT_EQ(Read("profile00.ppr"), std::string(5000, 'p'));
    EXPECT_EQ(Read("data\\missing.txt"), "<missing>");
    // "data" is the beginning of a stored name; a lookup has to match whole names, not prefixes.
    EXPECT_EQ(Read("data"), "<missing>");
}

TEST_F(TolvaGDTest, FillsTheEntryFromTheRecord) {
    WriteArchive({{{"a.txt", "aaa"}}, {{"Menu\\Title.tga", "tga bytes"}}});
    TolvaGD_Init();

    TolvaGD_OpenFile entry;
    ASSERT_TRUE(TolvaGD_Find("menu\\title.TGA", &entry));
    // The entry carries the spelling stored in the archive, not the one asked for.
    EXPECT_STREQ(entry.name, "Menu\\Title.tga");
    EXPECT_EQ(entry.archiveSource, 1u);  // the first part file
    EXPECT_EQ(entry.archiveItem->size, 9u);
}

TEST_F(TolvaGDTest, SecondLookupOfTheSameNameIsAnsweredFromTheCache) {
    WriteArchive({{{"a.txt", "aaa"}, {"b.txt", "bbb"}}});
    TolvaGD_Init();
    const int searches = TolvaGD_DirectorySearchCount();

    TolvaGD_OpenFile first, second;
    ASSERT_TRUE(TolvaGD_Find("b.txt", &first));
    ASSERT_TRUE(TolvaGD_Find("B.TXT", &second));
    // Two lookups that differ in case cost one directory search, so the cache ignores case as
    // well.
    EXPECT_EQ(TolvaGD_DirectorySearchCount(), searches + 1);
    EXPECT_EQ(second.archiveItem, first.archiveItem);
    EXPECT_STREQ(second.name, "b.txt");

    // A name not seen before raises the count again, which proves that the counter works and that
    // the cache does not answer for other names.
    ASSERT_TRUE(TolvaGD_Find("a.txt", &second));
    EXPECT_EQ(TolvaGD_DirectorySearchCount(), searches + 2);
}

TEST_F(TolvaGDTest, EmptyNameIsNotFoundInAnEmptyCache) {
    WriteArchive({{{"a.txt", "aaa"}}});
    TolvaGD_Init();
    TolvaGD_OpenFile entry;
    // This is the first lookup after opening: a cache slot still unused must not pass for an entry
    // with an empty name.
    EXPECT_FALSE(TolvaGD_Find("", &entry));
}

TEST_F(TolvaGDTest, ShortBufferGetsTheFirstBytesAndTheFullSize) {
    WriteArchive({{{"text.txt", "0123456789"}}});
    TolvaGD_Init();
    TolvaGD_OpenFile entry;
    ASSERT_TRUE(TolvaGD_Find("text.txt", &entry));

    // Seven filler characters and a terminator show how far the read writes: 4 bytes of the 10
    // give "0123###", while the result is still the full 10.
    char buffer[8] = "#######";
    EXPECT_EQ(TolvaGD_Read(&entry, buffer, 4), 10u);
    EXPECT_EQ(std::string(buffer, 7), "0123###");
    // A null buffer of length 0 is a valid way to ask for the size.
    EXPECT_EQ(TolvaGD_Read(&entry, nullptr, 0), 10u);
}

TEST_F(TolvaGDTest, FirstRecordOfADuplicateNameWins) {
    WriteArchive({{{"same.txt", "from main"}}, {{"SAME.txt", "from part"}}});
    TolvaGD_Init();
    // The main file is searched ahead of the part files, and names that differ only in case count
    // as duplicates.
    EXPECT_EQ(Read("same.txt"), "from main");
}

TEST_F(TolvaGDTest, PartFileWithAWrongHeaderIsSkipped) {
    WriteArchive({{{"main.txt", "m"}}, {{"one.txt", "1"}}, {{"two.txt", "2"}}});
    // Twenty bytes cover the header text and the three 32-bit fields at 8, 12 and 16, so the file
    // is turned down for its content and not for being short.
    WriteFile("oak/realm.i01", "OAK 0001" + std::string(12, '\0'));
    TolvaGD_Init();

    EXPECT_EQ(Read("main.txt"), "m");
    EXPECT_EQ(Read("one.txt"), "<missing>");
    // A skipped part file does not end the loading: the one after it is still read.
    EXPECT_EQ(Read("two.txt"), "2");
}

// Unlike a missing realm.oak, a present but unusable one leaves the reader active, yet the sound
// part file is not loaded either.
TEST_F(TolvaGDTest, MainFileWithAWrongMagicLeavesTheReaderActiveWithoutArchive) {
    WriteArchive({{{"main.txt", "m"}}, {{"one.txt", "1"}}});
    WriteFile("oak/realm.oak", "KAO 0002" + std::string(12, '\0'));
    TolvaGD_Init();

    EXPECT_TRUE(TolvaGD_IsActive());
    EXPECT_EQ(Read("main.txt"), "<missing>");
    EXPECT_EQ(Read("one.txt"), "<missing>");
}

TEST_F(TolvaGDTest, WithoutRealmOakTheReaderStaysInactive) {
    WriteArchive({{}, {{"one.txt", "1"}}});
    // The part file stays behind intact, which shows that part files are not opened without the
    // main file.
    ASSERT_EQ(unlink((game_ / "oak/realm.oak").c_str()), 0);
    TolvaGD_Init();

    EXPECT_FALSE(TolvaGD_IsActive());
    EXPECT_EQ(Read("one.txt"), "<missing>");
}

TEST_F(TolvaGDTest, WithoutOakDirectoryTheArchiveIsLookedForInTheCurrentDirectory) {
    std::string error;
    ASSERT_TRUE(oak::WriteArchive(game_.path(), {{{"loose.txt", "here"}}}, &error)) << error;
    // SetUp created the directory, and the fallback applies just when it is absent.
    std::filesystem::remove_all(game_ / "oak");
    TolvaGD_Init();
    EXPECT_EQ(Read("loose.txt"), "here");
}

TEST_F(TolvaGDTest, AfterShutdownNothingIsFoundAndOldEntriesReadNothing) {
    WriteArchive({{{"a.txt", "aaa"}}});
    TolvaGD_Init();
    TolvaGD_OpenFile entry;
    ASSERT_TRUE(TolvaGD_Find("a.txt", &entry));

    TolvaGD_Shutdown();

    EXPECT_FALSE(TolvaGD_IsActive());
    TolvaGD_OpenFile again;
    EXPECT_FALSE(TolvaGD_Find("a.txt", &again));
    char buffer[4];
    // The entry still holds a pointer into tables that the shutdown has released, so the read must
    // notice the closed archive and return 0 without following it.
    EXPECT_EQ(TolvaGD_Read(&entry, buffer, sizeof buffer), 0u);
}

TEST_F(TolvaGDTest, TablesAreTaggedAndShutdownGivesEveryBlockBack) {
    WriteArchive({{{"a.txt", "aaa"}}, {{"b.txt", "bbb"}}});
    TolvaGD_Init();
    // Compared in the order and spelling of the dump, so a new table or a changed tag has to be
    // entered here too.
    EXPECT_EQ(TagsInUse(), (std::vector<std::string>{"TGDHeader", "realm.oak handl", "realm"}));

    TolvaGD_Init();  // opening again replaces the first archive
    // Still three blocks: the second opening released those of the first.
    EXPECT_EQ(TagsInUse().size(), 3u);
    EXPECT_EQ(Read("b.txt"), "bbb");

    TolvaGD_Shutdown();
    EXPECT_TRUE(TagsInUse().empty());
}

TEST_F(TolvaGDTest, PartFilesBeyondTheNinetyNinthAreIgnored) {
    // Index 0 is the main file and stays empty; 1 to 99 fill the permitted number of part files.
    std::vector<std::vector<oak::Item>> files(100);
    for (int part = 1; part < 100; ++part) {
        files[part] = {{"item" + std::to_string(part), "x"}};
    }
    WriteArchive(files);
    // The writer refuses a hundredth part file; make one by hand. It is listed after realm.i99.
    oak::ArchiveFile extra;
    std::string error;
    ASSERT_TRUE(oak::PackItems({{"item100", "x"}}, &extra, &error));
    WriteFile("oak/realm.i99x", oak::ArchiveFileBytes(extra));
    TolvaGD_Init();

    EXPECT_EQ(Read("item1"), "x");
    EXPECT_EQ(Read("item99"), "x");
    EXPECT_EQ(Read("item100"), "<missing>");
}

// Damaged archives: the main file holds "keep", the part file "victim" and "other". Each case
// damages one of them and names what is still found and read.
struct Damage {
    const char* name;
    // Changes records before the files are turned into bytes, so the packed directory stays intact
    // and just the values in it are wrong. May be empty.
    std::function<void(oak::ArchiveFile& main, oak::ArchiveFile& part)> records;
    // Changes the finished bytes, for damage to headers and packed data. May be empty.
    std::function<void(std::string& main, std::string& part)> bytes;
    std::map<std::string, std::string> expected;  // item name to Read's answer
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

// Little-endian, lowest byte first: the value 7 is stored as 07 00 00 00.
void Put32(std::string& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>(value >> (8 * i));
    }
}

uint32_t Get32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // higher bytes.
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

// Flips a byte in the middle of the packed directory, which then fails its checksum.
void DamageDirectory(std::string& bytes) {
    // The header holds the directory's offset at 12 and its packed length at 16: with offset 100
    // and length 40, byte 120 is flipped.
    bytes[Get32(bytes, 12) + Get32(bytes, 16) / 2] ^= 0x55;
}

// These strings and the maps below are copied into kDamages during static initialisation, which
// runs from top to bottom, so they must stay above it.
const std::string kKeep = "kept in the main file";
const std::string kVictim(3000, 'v');
const std::string kOther = "another item of the part file";

const std::map<std::string, std::string> kAllRead = {
    {"keep", kKeep}, {"victim", kVictim}, {"other", kOther}};
const std::map<std::string, std::string> kPartLost = {
    {"keep", kKeep}, {"victim", "<missing>"}, {"other", "<missing>"}};
const std::map<std::string, std::string> kVictimLost = {
    {"keep", kKeep}, {"victim", "<missing>"}, {"other", kOther}};
const std::map<std::string, std::string> kVictimUnreadable = {
    {"keep", kKeep}, {"victim", "<unreadable>"}, {"other", kOther}};

// Record 0 of the part file is "victim". Values near 2^32 catch sums that wrap: offset 20 plus
// length 0xFFFFFFFF is 19 in 32 bits and would look valid. A count of 7 for two records is cut to
// what the directory holds, while a count of 1 hides "other". Impossible records make the item
// missing; a size wrong by one shows up when the data is inflated, so the item is found but
// unreadable.
const Damage kDamages[] = {
    {"Undamaged", {}, {}, kAllRead},
    {"ShortPartHeader", {}, [](auto&, auto& part) { part.resize(12); }, kPartLost},
    {"PartDirectoryDoesNotInflate",
     {},
     [](auto&, auto& part) { DamageDirectory(part); },
     kPartLost},
    {"MainDirectoryDoesNotInflate",
     {},
     [](auto& main, auto&) { DamageDirectory(main); },
     {{"keep", "<missing>"}, {"victim", kVictim}, {"other", kOther}}},
    {"HugeRecordCount", {}, [](auto&, auto& part) { Put32(part, 8, 0xFFFFFFFF); }, kPartLost},
    {"RecordCountBeyondTheDirectory", {}, [](auto&, auto& part) { Put32(part, 8, 7); }, kAllRead},
    {"RecordCountBelowTheDirectory",
     {},
     [](auto&, auto& part) { Put32(part, 8, 1); },
     {{"keep", kKeep}, {"victim", kVictim}, {"other", "<missing>"}}},
    {"DirectoryOffsetBeyondTheFile",
     {},
     [](auto&, auto& part) { Put32(part, 12, 0xFFFFFF00); },
     kPartLost},
    {"DirectoryLengthBeyondTheFile",
     {},
     [](auto&, auto& part) { Put32(part, 16, 1 << 20); },
     kPartLost},
    {"ItemOffsetBeyondTheFile",
     [](auto&, auto& part) { part.records[0].offset = 1 << 30; },
     {},
     kVictimLost},
    {"ItemLengthBeyondTheFile",
     [](auto&, auto& part) { part.records[0].length = 0xFFFFFFFF; },
     {},
     kVictimLost},
    {"NameWithoutTerminator",
     [](auto&, auto& part) { std::memset(part.records[0].name, 'v', oak::kNameSize); },
     {},
     {{"keep", kKeep}, {std::string(oak::kNameSize, 'v'), "<missing>"}, {"other", kOther}}},
    {"SizeBeyondWhatTheDataCouldHold",
     [](auto&, auto& part) { part.records[0].size = 0xFFFFFFF0; },
     {},
     kVictimLost},
    {"SizeLargerThanTheData",
     [](auto&, auto& part) { part.records[0].size += 1; },
     {},
     kVictimUnreadable},
    {"SizeSmallerThanTheData",
     [](auto&, auto& part) { part.records[0].size -= 1; },
     {},
     kVictimUnreadable},
    {"ItemDataDoesNotInflate",
     {},
     [](auto&, auto& part) { part[oak::kHeaderSize + 5] ^= 0x55; },
     kVictimUnreadable},
    {"ItemWithoutData", [](auto&, auto& part) { part.records[0].length = 0; }, {}, kVictimLost},
};

class TolvaGDDamageTest : public TolvaGDTest, public ::testing::WithParamInterface<Damage> {};

// Both files are packed, damaged and written by hand, since WriteArchive offers no point at which
// to alter them. Record damage must come before ArchiveFileBytes, byte damage after it.
TEST_P(TolvaGDDamageTest, DamageLosesOnlyTheDamagedPart) {
    const Damage& damage = GetParam();
    std::string error;
    oak::ArchiveFile main, part;
    ASSERT_TRUE(oak::PackItems({{"keep", kKeep}}, &main, &error));
    ASSERT_TRUE(oak::PackItems({{"victim", kVictim}, {"other", kOther}}, &part, &error));
    // Calling an empty std::function would throw, so a case without this kind of damage is passed
    // over.
    if (damage.records) {
        damage.records(main, part);
    }
    std::string mainBytes = oak::ArchiveFileBytes(main);
    std::string partBytes = oak::ArchiveFileBytes(part);
    if (damage.bytes) {
        damage.bytes(mainBytes, partBytes);
    }
    WriteFile("oak/realm.oak", mainBytes);
    WriteFile("oak/realm.i01", partBytes);

    TolvaGD_Init();

    // Holds even for a damaged main directory: the file is there with a valid header, and its part
    // file stays readable.
    EXPECT_TRUE(TolvaGD_IsActive());
    for (const auto& [name, expected] : damage.expected) {
        EXPECT_EQ(Read(name.c_str()), expected) << name;
    }
}

// The names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, TolvaGDDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
