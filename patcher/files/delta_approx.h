// Decoder of approximate-match delta data: the new version as runs that add a difference byte
// to each byte of an old-version range (a block of mostly zeros where the two differ only in
// places, such as an executable's shifted addresses), each followed by bytes of its own.
// Layout: three 32-bit little-endian lengths, then three zstd frames of those lengths: the
// control stream (per run three 64-bit little-endian numbers: bytes to add, bytes of its own,
// signed move of the old position after the run), the difference bytes, the bytes of its own.
// Each frame must declare its content size and a window of at most 2^kApproxWindowLog bytes,
// so the decoder holds at most three such windows whatever the data claims; every run is
// checked against the old version and the new version's size before a byte of it is written.
// The reference is borrowed and only read. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "patcher/files/delta_zstd.h"

// The largest window of each stream (16 MiB): the streams are read front to back, and matches
// further back than this gain little there.
constexpr int kApproxWindowLog = 24;
constexpr size_t kApproxHeaderSize = 12;
constexpr size_t kApproxControlRecordSize = 24;

// Decodes the length bytes of data against the referenceSize bytes of reference into output,
// for a new version of newSize bytes (the manifest's); the results are those of the zstd
// decoder: kMalformed for anything outside the format, the old version or newSize.
ZstdDeltaResult DecodeApproxDelta(const uint8_t* data, size_t length, const uint8_t* reference,
                                  size_t referenceSize, uint64_t newSize,
                                  const ZstdDeltaOutput& output);
