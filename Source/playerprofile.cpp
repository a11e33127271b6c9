/*
 * Fills a fixed table of profile slots from numbered files, keeps it sorted and remembers which
 * slot is current. Loading goes through one heap buffer that is checked before anything is copied
 * into a slot. The table and the current index are shared by all functions, and sorting changes
 * both together. The memory and file managers must be up before playerprofile_Init runs.
 */
#include "Source/playerprofile.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "shared/str.h"

namespace {

constexpr char kSourcePath[] = "Source\\playerprofile.cpp";
constexpr char kDefaultName[] = "Default Player";
constexpr size_t kHeaderSize = 4;
// A version 5 file keeps its first 64 bytes in a layout of its own; they are not taken over.
constexpr size_t kOldLayoutSkipped = 64;

// Eight records take 6,124,288 bytes, hence static storage.
PlayerProfile playerprofile_slots[kProfileSlots];
// An index into the table, so it must be adjusted whenever records move; -1 means none.
int playerprofile_current = -1;

void ReportWarning(int line, const char* format, const char* fileName) {
    char message[1024];
    str_SafeSprintf(message, sizeof message, format, fileName);
    ReportMessage(kSourcePath, line, kMessageWarning, message, nullptr, 0, 0);
}

// Leaves inUse at 0: a default record counts as a free slot until the caller sets the flag.
void SetDefaults(PlayerProfile* record) {
    std::memset(record, 0, sizeof *record);
    str_SafeCopy(record->name, kDefaultName, sizeof record->name);
}

// The file's header and record in one read: an item of the game data archive has no read
// position, so a second read would start at its first byte again.
struct ProfileImage {
    char header[kHeaderSize];
    PlayerProfile record;
};
// Padding between header and record would shift every field against the file's bytes.
static_assert(sizeof(ProfileImage) == kHeaderSize + kProfileRecordSize);

// A version 5 record: the defaults, then the file's bytes from offset 64 on.
void TakeOldRecord(const PlayerProfile& old, PlayerProfile* record) {
    // Offset 64 lies beyond the name (0 to 31) and the flag (32 to 35), so an old profile is
    // called "Default Player" and bytes 36 to 63 stay zero.
    SetDefaults(record);
    std::memcpy(reinterpret_cast<unsigned char*>(record) + kOldLayoutSkipped,
                reinterpret_cast<const unsigned char*>(&old) + kOldLayoutSkipped,
                kProfileRecordSize - kOldLayoutSkipped);
    // The file's own flag was skipped, and without this the slot would count as free.
    record->inUse = 1;
}

// Checks the header and takes the record. Answers 1 when a profile was taken.
int TakeProfile(const ProfileImage& image, size_t length, const char* fileName,
                PlayerProfile* record) {
    // The length goes first, so that header bytes the read did not fill are never compared.
    if (length < kHeaderSize || std::memcmp(image.header, "PPR", 3) != 0) {
        ReportWarning(__LINE__,
                      "playerprofile_LoadProfile(): File %s is not a player profile file.",
                      fileName);
        return 0;
    }
    const char version = image.header[3];
    if (version != '6' && version != '5') {
        ReportWarning(__LINE__,
                      version < '6'
                          ? "playerprofile_LoadProfile(): File %s is an old player profile file."
                          : "playerprofile_LoadProfile(): File %s is a newer player profile file "
                            "than this exe supports.",
                      fileName);
        return 0;
    }
    // Checked after the version, so a short file of an unsupported version is reported for its
    // version.
    if (length < sizeof image) {
        ReportWarning(__LINE__,
                      "playerprofile_LoadProfile(): File %s is shorter than a player profile.",
                      fileName);
        return 0;
    }
    if (version == '6') {
        // The in-use flag comes from the file here, so the answer 1 means read, not necessarily in
        // use.
        std::memcpy(record, &image.record, sizeof *record);
    } else {
        TakeOldRecord(image.record, record);
    }
    return 1;
}

void SwapSlots(int i, int j) {
    auto* a = reinterpret_cast<unsigned char*>(&playerprofile_slots[i]);
    auto* b = reinterpret_cast<unsigned char*>(&playerprofile_slots[j]);
    // Swaps in place, without a temporary record of 765,536 bytes on the stack.
    std::swap_ranges(a, a + kProfileRecordSize, b);
    // With slot 2 current, swapping 2 and 5 makes 5 current; without the else, the second test
    // would set it back to 2.
    if (playerprofile_current == i) {
        playerprofile_current = j;
    } else if (playerprofile_current == j) {
        playerprofile_current = i;
    }
}

}  // namespace

void playerprofile_Init() {
    std::memset(playerprofile_slots, 0, sizeof playerprofile_slots);
    playerprofile_current = -1;
    for (int i = 0; i < kProfileSlots; ++i) {
        char fileName[32];
        str_SafeSprintf(fileName, sizeof fileName, "Profile%02i.ppr", i);
        // The answer is not needed: inUse shows whether the slot got a profile. A missing file
        // leaves a free slot with the default name.
        playerprofile_LoadProfile(&playerprofile_slots[i], fileName);
    }
    playerprofile_Sort();
    for (int i = 0; i < kProfileSlots; ++i) {
        if (playerprofile_slots[i].inUse != 0) {
            playerprofile_current = i;
            return;
        }
    }
    playerprofile_Create(kDefaultName);
    // Holds even if playerprofile_Create got no memory, so a current slot exists after every
    // start.
    playerprofile_current = 0;
}

int playerprofile_LoadProfile(PlayerProfile* record, const char* fileName) {
    // Cleared first, so each later failure leaves zeros and not an earlier profile.
    std::memset(record, 0, sizeof *record);
    if (!FileExists(fileName)) {
        SetDefaults(record);
        return 0;
    }
    const int id = FileOpen(fileName, kFileReadBinary);
    if (id == 0) {
        return 0;  // the file manager has reported it
    }
    auto* image = static_cast<ProfileImage*>(
        mem_Alloc(kSourcePath, __LINE__, sizeof(ProfileImage), 0, "profilefile"));
    int loaded = 0;
    if (image != nullptr) {
        const size_t length = FileRead(id, image, sizeof *image);
        loaded = TakeProfile(*image, length, fileName, record);
        mem_Free(kSourcePath, __LINE__, image);
    }
    // Reached without a buffer too, so the file is closed in either case.
    FileClose(id);
    return loaded;
}

// Answers 0 for lack of memory as well as for a full table.
int playerprofile_Create(const char* name) {
    auto* created = static_cast<PlayerProfile*>(
        mem_Alloc(kSourcePath, __LINE__, sizeof(PlayerProfile), 0, "profile"));
    if (created == nullptr) {
        return 0;
    }
    SetDefaults(created);
    str_SafeCopy(created->name, name, sizeof created->name);
    int added = 0;
    for (int i = 0; i < kProfileSlots; ++i) {
        if (playerprofile_slots[i].inUse == 0) {
            std::memcpy(&playerprofile_slots[i], created, sizeof(PlayerProfile));
            playerprofile_slots[i].inUse = 1;
            // Set before sorting, which then carries it along: "Anna" added in slot 2 after "Bert"
            // and "Carl" ends up in slot 0, and so does the index.
            playerprofile_current = i;
            playerprofile_Sort();
            added = 1;
            break;
        }
    }
    mem_Free(kSourcePath, __LINE__, created);
    return added;
}

void playerprofile_Sort() {
    for (int i = 0; i < kProfileSlots - 1; ++i) {
        for (int j = i + 1; j < kProfileSlots; ++j) {
            const PlayerProfile& a = playerprofile_slots[i];
            const PlayerProfile& b = playerprofile_slots[j];
            // Two free slots are never swapped, which spares moving large records for nothing.
            const bool usedAfterFree = a.inUse == 0 && b.inUse != 0;
            // The limit stops the comparison at the end of the field when a name has no
            // terminator.
            const bool outOfOrder =
                a.inUse != 0 && b.inUse != 0 && strncasecmp(a.name, b.name, kProfileNameSize) > 0;
            if (usedAfterFree || outOfOrder) {
                SwapSlots(i, j);
            }
        }
    }
}

// The pointer belongs to the slot, not the profile: after a sort it may show another record.
PlayerProfile* playerprofile_GetSlot(int index) {
    return index >= 0 && index < kProfileSlots ? &playerprofile_slots[index] : nullptr;
}

int playerprofile_GetCurrentIndex() {
    return playerprofile_current;
}

PlayerProfile* playerprofile_GetCurrent() {
    // An index of -1 fails the range check and so gives null.
    return playerprofile_GetSlot(playerprofile_current);
}
