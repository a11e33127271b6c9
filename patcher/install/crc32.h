// CRC-32 as gzip and zlib define it (zlib's crc32 values), computed by the fastest backend the
// build found: ISA-L's folding CRC when the library is present, zlib's crc32 otherwise.
// A Crc32 object belongs to one thread at a time; the static functions may be called from any
// thread. Nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

class Crc32 {
  public:
    // Folds length bytes into the value. Any split of the same bytes into calls gives the same
    // value as one call over all of them.
    void Update(const void* data, size_t length) { value_ = Extend(value_, data, length); }
    // The CRC-32 of everything given so far; 0 before any byte.
    uint32_t Value() const { return value_; }

    // zlib's crc32(crc, data, length): the CRC-32 of the bytes whose CRC is crc followed by data.
    static uint32_t Extend(uint32_t crc, const void* data, size_t length);
    // The CRC-32 of two pieces one after the other, from the CRC-32 of each and the second's
    // length, as zlib's crc32_combine: pieces taken apart (on different threads) join up.
    static uint32_t Combine(uint32_t first, uint32_t second, uint64_t secondLength);
    // "isa-l" or "zlib", for the benchmarks' reports.
    static const char* Backend();

  private:
    uint32_t value_ = 0;
};
