// The zstd delta decoder against arbitrary delta data (delta_decoder_fuzz.h says what is checked).
#include "patcher/files/delta_zstd.h"
#include "tests/fuzz/delta_decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzDeltaDecoder(data, size, DecodeZstdDelta);
}
