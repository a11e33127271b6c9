// Decoder of zstd delta data: one zstd frame whose history begins with the whole old version of
// the file (the reference, a prefix the frame's matches may copy from). The frame header is
// checked against what the caller knows before anything is decoded: it must declare exactly the
// new version's size and a window no larger than old plus new version need. The reference is
// borrowed and only read; the decoder's own memory is bounded by the new version's size (the
// history zstd keeps) plus one output piece, whatever the frame claims. Any thread; no shared
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

enum class ZstdDeltaResult {
    kDone,       // the frame decoded to exactly newSize bytes, all handed to the output
    kMalformed,  // not one whole frame for these sizes, or a copy from outside the reference
    kStopped,    // the output answered false
};

// Receives the decoded bytes in order, in pieces; false stops the decode (a failed write, a
// cancel). consumed: bytes of the data decoded so far.
using ZstdDeltaOutput = std::function<bool(const uint8_t* bytes, size_t length, size_t consumed)>;

// Decodes the length bytes of data against the referenceSize bytes of reference. newSize is
// the size of the new version as the manifest gives it: a frame that would produce more stops
// at once as malformed.
ZstdDeltaResult DecodeZstdDelta(const uint8_t* data, size_t length, const uint8_t* reference,
                                size_t referenceSize, uint64_t newSize,
                                const ZstdDeltaOutput& output);

// The window (log2 of bytes) that lets every byte of the new version copy from anywhere in the
// old one: the encoder's choice and the decoder's limit.
int ZstdDeltaWindowLog(uint64_t referenceSize, uint64_t newSize);
