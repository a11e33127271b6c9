// Choosing a file's delta: made in each encoding the publisher may use, each proved through the
// engine's own decoder, and the one that serves in the fewest bytes kept. Pure functions over
// borrowed bytes; any thread, no shared state (the encoders of one file run on threads of
// their own, joined before the answer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/files/delta_format.h"

namespace publish {

// The encodings a delta may be made in. Copy/insert alone is what patchers that know no other
// encoding can apply, and gives byte for byte what such publishers wrote.
struct DeltaFormats {
    bool copyInsert = true;
    bool zstd = true;
    bool approx = true;  // tried for executables and libraries only
};

// Reads a --delta-formats value: "copy", "zstd", "approx", comma-separated. False for anything
// else and for an empty list.
bool ParseDeltaFormats(const std::string& text, DeltaFormats* formats);

// "copy", "zstd" or "approx": the names of --delta-formats and of the manifest's Format.
const char* DeltaFormatName(DeltaFormat format);

struct ChosenDelta {
    DeltaFormat format = DeltaFormat::kCopyInsert;
    std::string data;    // the delta data, as the patcher decodes it
    std::string served;  // gzip-compressed, as the server holds it
};

// When a delta is offered instead of only the whole file: it must save at least minimumBytes
// and minimumPercent of the file as served. An offer costs every player about 35 bytes of
// gzip-compressed manifest, whether or not they have the old version, so 1 KiB pays for itself
// once one player in thirty uses it; and the rebuild runs at disk speed, so a 2 percent saving
// of the download still ends sooner than the whole file on any link slower than the disk.
struct DeltaThreshold {
    uint64_t minimumBytes = 1024;
    uint32_t minimumPercent = 2;
};

bool SavesEnough(uint64_t servedFile, uint64_t servedDelta, const DeltaThreshold& threshold);

enum class DeltaChoice {
    kChosen,  // *chosen holds the smallest proved delta
    kNone,    // no encoding gave one (an empty file, a delta of 2 GiB or more, no memory)
    kFault,   // an encoder's delta does not rebuild the new file; *fault names the encoding
};

DeltaChoice ChooseDelta(std::string_view oldBytes, std::string_view newBytes,
                        const DeltaFormats& formats, ChosenDelta* chosen, std::string* fault);

}  // namespace publish
