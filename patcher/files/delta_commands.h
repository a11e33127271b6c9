// Reader of delta data, the recipe that rebuilds a new version of a file from an older one (the
// reference). Layout, all numbers 32-bit big-endian: 4 bytes not interpreted, a size field, then
// commands until the end of the data, each a signed count n followed by -n literal bytes
// (n < 0) or by an offset into the reference (n >= 0: copy n bytes from there).
// The reader borrows the data and checks every command against the data and the reference size
// before it hands the command out, so what Next answers may be trusted. No state beyond the
// position; use on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kDeltaHeaderSize = 8;

struct DeltaCommand {
    bool literal = false;
    const uint8_t* bytes = nullptr;  // literal: the bytes, inside the data
    uint32_t length = 0;             // bytes appended to the output
    uint32_t offset = 0;             // copy: where in the reference they start
};

enum class DeltaStep {
    Command,    // *command holds the next command
    End,        // the data ended after a whole command
    Malformed,  // the next command runs past the data or the reference, or there is no header
};

class DeltaCommandReader {
  public:
    DeltaCommandReader(const uint8_t* data, size_t length, uint64_t referenceSize);

    // False for data shorter than its header; Next then answers Malformed.
    bool HasHeader() const { return length_ >= kDeltaHeaderSize; }
    // The header's size field (0 without a header).
    int32_t SizeField() const;
    DeltaStep Next(DeltaCommand* command);
    // Bytes of the data read so far, header included.
    size_t Consumed() const { return position_; }

  private:
    bool ReadWord(uint32_t* value);

    const uint8_t* data_;
    size_t length_;
    uint64_t referenceSize_;
    size_t position_;
};

// True when the whole data is a header and well-formed commands against a reference of
// referenceSize bytes.
bool IsWellFormedDelta(const uint8_t* data, size_t length, uint64_t referenceSize);
