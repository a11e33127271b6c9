/*
 * Steps through delta data from just past the header: each call to Next reads one command at the
 * current position and checks it whole. The position and the caller's struct change only when that
 * command fits, and IsWellFormedDelta drives the same loop to the end, discarding the commands.
 */
#include "patcher/files/delta_commands.h"

namespace {

uint32_t BigEndianWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

}  // namespace

DeltaCommandReader::DeltaCommandReader(const uint8_t* data, size_t length, uint64_t referenceSize)
    : data_(data), length_(length), referenceSize_(referenceSize), position_(kDeltaHeaderSize) {}

int32_t DeltaCommandReader::SizeField() const {
    return HasHeader() ? static_cast<int32_t>(BigEndianWord(data_ + 4)) : 0;
}

bool DeltaCommandReader::ReadWord(uint32_t* value) {
    // Cannot wrap: Next asks HasHeader first, so the position, which starts at 8, is never beyond
    // the length here.
    if (length_ - position_ < 4) {
        return false;
    }
    *value = BigEndianWord(data_ + position_);
    position_ += 4;
    return true;
}

DeltaStep DeltaCommandReader::Next(DeltaCommand* command) {
    if (!HasHeader()) {
        return DeltaStep::Malformed;
    }
    if (position_ == length_) {
        return DeltaStep::End;
    }
    // Nothing moves on for a malformed command: every later call answers the same.
    const size_t start = position_;
    uint32_t word = 0;
    if (!ReadWord(&word)) {
        return DeltaStep::Malformed;
    }
    const int32_t count = static_cast<int32_t>(word);
    DeltaCommand next;
    // A word of 0xFFFFFFFD is -3, so three literal bytes follow; zero takes the other branch, a
    // copy of nothing that still carries its offset word.
    if (count < 0) {
        // In 64 bits, so that the most negative count has a length too.
        const uint64_t literalLength = -int64_t{count};
        if (literalLength > length_ - position_) {
            position_ = start;
            return DeltaStep::Malformed;
        }
        next.literal = true;
        next.bytes = data_ + position_;
        next.length = static_cast<uint32_t>(literalLength);
        position_ += next.length;
    } else {
        uint32_t offset = 0;
        // Summed in 64 bits: offset 0xFFFFFFFF plus count 1 would wrap to 0 in 32 and pass.
        if (!ReadWord(&offset) ||
            uint64_t{offset} + static_cast<uint32_t>(count) > referenceSize_) {
            position_ = start;
            return DeltaStep::Malformed;
        }
        next.length = static_cast<uint32_t>(count);
        next.offset = offset;
    }
    *command = next;
    return DeltaStep::Command;
}

bool IsWellFormedDelta(const uint8_t* data, size_t length, uint64_t referenceSize) {
    DeltaCommandReader reader(data, length, referenceSize);
    DeltaCommand command;
    DeltaStep step;
    while ((step = reader.Next(&command)) == DeltaStep::Command) {
    }
    return step == DeltaStep::End;
}
