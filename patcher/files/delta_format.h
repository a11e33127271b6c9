// Which encoding a delta offer's data is in, as the DeltaFile element's Format attribute names
// it. No attribute is the copy/insert commands of delta_commands.h, so manifests written before
// the attribute existed keep their meaning; a name this patcher does not know is never applied
// (the whole file is downloaded instead). Plain values; any thread.
#pragma once

#include <cstring>

enum class DeltaFormat {
    kCopyInsert,  // no Format attribute
    kZstd,        // Format="zstd": one zstd frame with the old version as its prefix
    kApprox,      // Format="approx": approximate matches with difference bytes (delta_approx.h)
    kUnknown,     // a Format this patcher cannot decode
};

inline DeltaFormat ParseDeltaFormat(const char* attribute) {
    if (attribute == nullptr) {
        return DeltaFormat::kCopyInsert;
    }
    if (std::strcmp(attribute, "zstd") == 0) {
        return DeltaFormat::kZstd;
    }
    return std::strcmp(attribute, "approx") == 0 ? DeltaFormat::kApprox : DeltaFormat::kUnknown;
}
