/*
 * Checks how player profiles are loaded from files, sorted into eight slots and created by name.
 * Tests write profile files into a fresh working directory, call the loader or playerprofile_Init,
 * and then read the slots back, mostly through SlotNames, which shows order and use in one list.
 * Warnings raised on the way are gathered in a global list by the display callback that SetUp
 * installs. Creating a profile builds on slots that Init has filled, so those tests call Init
 * first.
 */
#include "Source/playerprofile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/TolvaGD.h"
#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/oak_writer.h"

namespace {

using testing_support::TempDir;

// Shared by all tests and filled by CollectWarning, so SetUp has to empty it.
std::vector<std::string> g_warnings;

int CollectWarning(const char* message, const char*, int typeCode, uint32_t) {
    if (typeCode == kMessageWarning) {
        g_warnings.push_back(message);
    }
    return 0;
}

// The bytes of a profile file: "PPR", the version character, then a record with the given name
// and in-use flag whose game data is filled with fill.
std::string ProfileFile(char version, const std::string& name, int32_t inUse = 1, char fill = 'g') {
    // The whole record gets the fill byte first, then the name field is zeroed. A short name is
    // thus padded with zeros, while a name that fills the field has no terminator, and a longer
    // one is cut.
    std::string record(kProfileRecordSize, fill);
    std::memset(record.data(), 0, kProfileNameSize);
    std::memcpy(record.data(), name.data(), std::min(name.size(), kProfileNameSize));
    // The in-use flag follows the name directly, in the byte order of the machine.
    std::memcpy(record.data() + kProfileNameSize, &inUse, sizeof inUse);
    // The header takes four bytes, so byte n of the record is byte 4 + n of the file.
    return std::string("PPR") + version + record;
}

// Each test runs in its own process, in a fresh game directory.
class PlayerProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Profiles are opened by relative name, so the working directory decides which files a
        // test sees.
        ASSERT_EQ(chdir(game_.path().c_str()), 0);
        mem_Init(0, 0, 0, nullptr);
        error_Reset();
        error_SetFlags(kErrorShowWarning);
        error_SetDisplayCallback(CollectWarning);
        g_warnings.clear();
        FileReset();
        FileInit(nullptr);
    }
    // The archive test has already shut down once when this runs, so a second call has to be
    // harmless.
    void TearDown() override { TolvaGD_Shutdown(); }

    void WriteFile(const std::string& relative, const std::string& bytes) {
        testing_support::WriteFile(game_ / relative, bytes);
    }

    static std::vector<std::string> SlotNames() {
        std::vector<std::string> names;
        for (int i = 0; i < kProfileSlots; ++i) {
            const PlayerProfile* slot = playerprofile_GetSlot(i);
            // The length is bounded because a name of 32 bytes has no terminator. A free slot is
            // shown as a dash whatever name it holds.
            names.push_back(slot->inUse ? std::string(slot->name, strnlen(slot->name, 32)) : "-");
        }
        return names;
    }

    TempDir game_;
    PlayerProfile record_;
};

struct LoadCase {
    const char* name;
    std::string file;  // empty: no file at all
    int answer;
    const char* playerName;
    int32_t inUse;
    std::string warning;
};

// GoogleTest finds this overload by its argument type and prints the case name instead of the
// bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

// Version 6 loads whole and 5 loads in part, while 4 and 7 are refused with a warning. A missing
// file is no error: it leaves the default name, marked free, without a warning. A refused file
// leaves the name empty. In the version 5 row the file says free but the record ends up in use,
// because its first 64 bytes, flag included, are not taken over.
const LoadCase kLoadCases[] = {
    {"Current", ProfileFile('6', "Alice"), 1, "Alice", 1, ""},
    {"CurrentMarkedFree", ProfileFile('6', "Alice", 0), 1, "Alice", 0, ""},
    {"OldLayoutKeepsTheDefaultName", ProfileFile('5', "Alice", 0), 1, "Default Player", 1, ""},
    {"Missing", "", 0, "Default Player", 0, ""},
    {"Newer", ProfileFile('7', "Alice"), 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is a newer player profile file than this "
     "exe supports."},
    {"Old", ProfileFile('4', "Alice"), 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is an old player profile file."},
    {"NotAProfile", "Q" + ProfileFile('6', "Alice").substr(1), 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is not a player profile file."},
    {"ShorterThanItsHeader", "PP", 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is not a player profile file."},
    {"CurrentShorterThanItsRecord", ProfileFile('6', "Alice").substr(0, 1000), 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is shorter than a player profile."},
    {"OldShorterThanItsRecord", ProfileFile('5', "Alice").substr(0, 1000), 0, "", 0,
     "playerprofile_LoadProfile(): File Profile00.ppr is shorter than a player profile."},
};

class PlayerProfileLoadTest : public PlayerProfileTest,
                              public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PlayerProfileLoadTest, LoadsOrReportsTheFile) {
    const LoadCase& c = GetParam();
    if (!c.file.empty()) {
        WriteFile("Profile00.ppr", c.file);
    }
    // Filled with a byte that no case expects, so a field the loader leaves untouched is noticed.
    std::memset(&record_, 0x7F, sizeof record_);

    EXPECT_EQ(playerprofile_LoadProfile(&record_, "Profile00.ppr"), c.answer);

    EXPECT_STREQ(record_.name, c.playerName);
    EXPECT_EQ(record_.inUse, c.inUse);
    // The whole list is compared, so a second or unexpected warning fails as well.
    EXPECT_EQ(g_warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // The game's data is carried from a loaded file and cleared otherwise.
    EXPECT_EQ(record_.gameData[sizeof record_.gameData - 1], c.answer == 1 ? 'g' : 0);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, PlayerProfileLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerProfileTest, OldLayoutTakesOverTheBytesFromOffset64) {
    std::string file = ProfileFile('5', "Alice");
    // Byte 40 lies behind the name and the flag, so it is game data that is still dropped, because
    // the limit is offset 64 and not the end of those two fields.
    file[4 + 40] = 'x';  // inside the first 64 bytes: not taken over
    file[4 + 64] = 'y';
    WriteFile("Profile00.ppr", file);

    ASSERT_EQ(playerprofile_LoadProfile(&record_, "Profile00.ppr"), 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record_);
    EXPECT_EQ(bytes[40], 0);
    EXPECT_EQ(bytes[64], 'y');
}

TEST_F(PlayerProfileTest, InitOrdersUsedProfilesByNameAndMakesTheFirstCurrent) {
    WriteFile("Profile03.ppr", ProfileFile('6', "bob"));
    WriteFile("Profile05.ppr", ProfileFile('6', "Alice"));

    playerprofile_Init();

    // Files 03 and 05 land in slots 0 and 1: the number in a file name does not fix the slot, and
    // used slots come before free ones.
    EXPECT_EQ(SlotNames(),
              (std::vector<std::string>{"Alice", "bob", "-", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(playerprofile_GetCurrentIndex(), 0);
    EXPECT_EQ(playerprofile_GetCurrent(), playerprofile_GetSlot(0));
}

TEST_F(PlayerProfileTest, InitWithoutProfilesCreatesTheDefaultPlayer) {
    // A file that is refused counts as no profile, so the default player is still created; its one
    // warning is checked below.
    WriteFile("Profile01.ppr", ProfileFile('7', "Future"));

    playerprofile_Init();

    EXPECT_EQ(SlotNames(),
              (std::vector<std::string>{"Default Player", "-", "-", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(playerprofile_GetCurrentIndex(), 0);
    EXPECT_EQ(g_warnings.size(), 1u);
}

TEST_F(PlayerProfileTest, ProfilesAreReadFromTheArchiveWhenNotOnDisk) {
    std::string error;
    testing_support::WriteFile(game_ / "oak/.keep", "");
    ASSERT_TRUE(
        oak::WriteArchive(game_ / "oak", {{{"Profile02.ppr", ProfileFile('6', "Packed")}}}, &error))
        << error;
    WriteFile("Profile04.ppr", ProfileFile('6', "Loose"));
    // Started only now, so that the archive is already in place.
    TolvaGD_Init();

    playerprofile_Init();
    // The slots are read after the shutdown, so they must not depend on the library still running.
    TolvaGD_Shutdown();

    EXPECT_EQ(SlotNames(),
              (std::vector<std::string>{"Loose", "Packed", "-", "-", "-", "-", "-", "-"}));
}

TEST_F(PlayerProfileTest, CreateSortsTheNewProfileAndKeepsItCurrent) {
    WriteFile("Profile00.ppr", ProfileFile('6', "Zed"));
    WriteFile("Profile01.ppr", ProfileFile('6', "mia"));
    playerprofile_Init();
    // Letter case is ignored when sorting; by byte value Zed would come before mia.
    ASSERT_EQ(playerprofile_GetCurrentIndex(), 0);  // mia

    EXPECT_EQ(playerprofile_Create("A name much longer than thirty-one characters"), 1);

    // The name is cut to 31 characters, which leaves room for a terminator in the 32 bytes.
    EXPECT_EQ(SlotNames(), (std::vector<std::string>{"A name much longer than thirty-", "mia",
                                                     "Zed", "-", "-", "-", "-", "-"}));
    EXPECT_EQ(playerprofile_GetCurrentIndex(), 0);
    EXPECT_EQ(playerprofile_GetSlot(0)->gameData[0], 0);  // defaults, not another profile's data
}

TEST_F(PlayerProfileTest, CurrentProfileMovesWithItsRecordWhenSorted) {
    playerprofile_Init();  // Default Player, current
    ASSERT_EQ(playerprofile_Create("Aaron"), 1);
    ASSERT_EQ(playerprofile_GetCurrentIndex(), 0);

    // A new profile is added, made current and then sorted: Zoe goes behind Aaron and Default
    // Player, and the current index has to follow it to 2.
    ASSERT_EQ(playerprofile_Create("Zoe"), 1);

    EXPECT_EQ(SlotNames()[2], "Zoe");
    EXPECT_EQ(playerprofile_GetCurrentIndex(), 2);
}

TEST_F(PlayerProfileTest, CreateAddsNothingWhenEverySlotIsUsed) {
    for (int i = 0; i < kProfileSlots; ++i) {
        WriteFile("Profile0" + std::to_string(i) + ".ppr",
                  ProfileFile('6', std::string(1, static_cast<char>('h' - i))));
    }
    playerprofile_Init();

    EXPECT_EQ(playerprofile_Create("extra"), 0);
    EXPECT_EQ(SlotNames(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST_F(PlayerProfileTest, NamesFillingAllTheirBytesCompareOnlyTheName) {
    // Equal 32-byte names without terminator: the game data behind them must not order them.
    const std::string full(kProfileNameSize, 'z');
    // No byte of this flag is zero, so a comparison that ran past the name would not stop there
    // but go on into the game data.
    WriteFile("Profile00.ppr", ProfileFile('6', full, 0x01010101, 'a'));
    WriteFile("Profile01.ppr", ProfileFile('6', full, 0x01010101, 'g'));
    WriteFile("Profile02.ppr", ProfileFile('6', "ZZ"));

    playerprofile_Init();

    EXPECT_EQ(SlotNames(), (std::vector<std::string>{"ZZ", full, full, "-", "-", "-", "-", "-"}));
    // Comparing the game data would put the record with a before the one with g. With equal names
    // their order is left to the sort, so another sorting method could change these two
    // expectations.
    EXPECT_EQ(playerprofile_GetSlot(1)->gameData[0], 'g');
    EXPECT_EQ(playerprofile_GetSlot(2)->gameData[0], 'a');
}

}  // namespace
