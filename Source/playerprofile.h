// Player profiles: eight slots of 765,536-byte records, each loaded from "Profile%02i.ppr" (on
// disk or in the game data archive) through the file manager. The store is static, filled once
// by playerprofile_Init and kept until the process ends; it is never written back. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kProfileSlots = 8;
constexpr size_t kProfileRecordSize = 765536;
constexpr size_t kProfileNameSize = 32;

// One profile record. Only the name and the in-use flag mean something to this program; the rest
// belongs to the game and is carried unchanged.
struct PlayerProfile {
    char name[kProfileNameSize];  // zero-terminated when written by the game
    int32_t inUse;                // non-zero when the slot holds a profile
    unsigned char gameData[kProfileRecordSize - kProfileNameSize - sizeof(int32_t)];
};
static_assert(sizeof(PlayerProfile) == kProfileRecordSize);

// Loads every slot from its file, orders the slots and makes the first used one current; with
// no profile at all a "Default Player" profile is created in slot 0.
void playerprofile_Init();

// Reads the profile file fileName into record. Answers 1 when a profile was read, 0 otherwise.
// A missing file leaves the default values; a file that is not a profile, has an unsupported
// version or is shorter than a record is reported as a Warning and leaves the record cleared.
int playerprofile_LoadProfile(PlayerProfile* record, const char* fileName);

// Adds a profile with the default values and name (cut to 31 characters) in the first free
// slot, makes it current and orders the slots. Answers 1 when it was added, 0 when every slot
// is in use.
int playerprofile_Create(const char* name);

// Used slots first, ordered by name without regard to case; free slots last. The current
// profile moves with its record.
void playerprofile_Sort();

// Slot index (0 to 7), or null outside that range.
PlayerProfile* playerprofile_GetSlot(int index);
// Index of the current profile, -1 for none.
int playerprofile_GetCurrentIndex();
// The current profile's record, or null.
PlayerProfile* playerprofile_GetCurrent();
