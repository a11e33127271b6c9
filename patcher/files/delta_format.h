// Which encoding a delta offer's data is in, as the DeltaFile element's Format attribute names
// it. No attribute is the copy/insert commands of delta_commands.h, so manifests written before
// the attribute existed keep their meaning; a name this patcher does not know is never applied
// (the whole file is downloaded instead). Plain values; any thread.
#pragma once

#include <cstring>

enum class DeltaFormat {
    kCopyInsert,  // no Format attribute
    kZstd,        // Format="zstd": one zstd frame with the old version as its prefix
    kUnknown,     // a Format this patcher cannot decode
};

inline DeltaFormat ParseDeltaFormat(const char* attribute) {
    if (attribute == nullptr) {
        return DeltaFormat::kCopyInsert;
    }
    return std::strcmp(attribute, "zstd") == 0 ? DeltaFormat::kZstd : DeltaFormat::kUnknown;
}
