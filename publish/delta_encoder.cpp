// Matcher: every position of the old file is indexed by a hash of the 8 bytes starting there, in
// chains newest-first. At each position of the new file the encoder tries the displacement of
// the previous copy first (executables and archives shift whole regions, so the next match is
// usually at the same displacement after a few changed bytes), then the chain of the hash. Each
// candidate is extended forward and backward into the pending literal run, and the longest wins.
#include "publish/delta_encoder.h"

#include <cstring>
#include <vector>

namespace publish {
namespace {

constexpr size_t kHashBytes = 8;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
constexpr int32_t kLongestLiteral = 0x7FFFFFFF;
// How much further than the match at a position a match one byte later must reach to win; at
// least 1, or a long run of one byte would be taken one byte later again and again.
constexpr size_t kLazyGain = 8;

uint64_t Load8(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

class OldIndex {
  public:
    OldIndex(const uint8_t* data, size_t length) {
        int bits = 10;
        while (bits < 26 && (size_t{1} << bits) < length) {
            ++bits;
        }
        shift_ = 64 - bits;
        head_.assign(size_t{1} << bits, kNoPosition);
        if (length < kHashBytes) {
            return;
        }
        const size_t last = length - kHashBytes;
        next_.resize(last + 1);
        // From the end, so that each chain starts at the earliest position: in repetitive data
        // the earliest occurrence has the longest run ahead of it.
        for (size_t position = last + 1; position-- > 0;) {
            uint32_t& head = head_[Hash(data + position)];
            next_[position] = head;
            head = static_cast<uint32_t>(position);
        }
    }
    uint32_t First(const uint8_t* bytes) const { return head_[Hash(bytes)]; }
    uint32_t Next(uint32_t position) const { return next_[position]; }

  private:
    size_t Hash(const uint8_t* bytes) const {
        return static_cast<size_t>((Load8(bytes) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    int shift_ = 0;
    std::vector<uint32_t> head_;
    std::vector<uint32_t> next_;
};

size_t ForwardLength(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t length = 0;
    while (length + 8 <= limit && Load8(a + length) == Load8(b + length)) {
        length += 8;
    }
    while (length < limit && a[length] == b[length]) {
        ++length;
    }
    return length;
}

class CommandWriter {
  public:
    explicit CommandWriter(std::string* out) : out_(out) {}
    void Word(uint32_t value) {
        const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                               static_cast<char>(value >> 8), static_cast<char>(value)};
        out_->append(bytes, 4);
    }
    void Literal(const uint8_t* bytes, size_t length) {
        while (length > 0) {
            const size_t piece = length < size_t(kLongestLiteral) ? length : kLongestLiteral;
            Word(static_cast<uint32_t>(-static_cast<int64_t>(piece)));
            out_->append(reinterpret_cast<const char*>(bytes), piece);
            bytes += piece;
            length -= piece;
        }
    }
    void Copy(uint32_t offset, uint32_t length) {
        Word(length);
        Word(offset);
    }

  private:
    std::string* out_;
};

struct Match {
    uint32_t oldStart = 0;  // after backward extension
    size_t newStart = 0;
    size_t length = 0;
};

}  // namespace

std::string EncodeDelta(std::string_view oldText, std::string_view newText,
                        const DeltaOptions& options) {
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(oldText.data());
    const auto* newBytes = reinterpret_cast<const uint8_t*>(newText.data());
    const size_t oldLength = oldText.size();
    const size_t newLength = newText.size();

    std::string out;
    CommandWriter writer(&out);
    writer.Word(0);
    writer.Word(static_cast<uint32_t>(newLength));

    const OldIndex index(oldBytes, oldLength);
    size_t literalStart = 0;  // first new byte not yet covered by a command
    int64_t displacement = 0;
    bool haveDisplacement = false;
    size_t position = 0;

    auto consider = [&](size_t at, uint32_t candidate, Match* best) {
        const size_t forward = ForwardLength(oldBytes + candidate, newBytes + at,
                                             std::min(oldLength - candidate, newLength - at));
        if (forward == 0) {
            return;
        }
        size_t backward = 0;
        const size_t backLimit = std::min<size_t>(candidate, at - literalStart);
        while (backward < backLimit &&
               oldBytes[candidate - backward - 1] == newBytes[at - backward - 1]) {
            ++backward;
        }
        if (forward + backward > best->length) {
            best->length = forward + backward;
            best->oldStart = static_cast<uint32_t>(candidate - backward);
            best->newStart = at - backward;
        }
    };
    // The best match at a position: the previous copy's displacement first, then the chain.
    auto findBest = [&](size_t at) {
        Match best;
        if (haveDisplacement) {
            const int64_t candidate = int64_t(at) - displacement;
            if (candidate >= 0 && size_t(candidate) < oldLength) {
                consider(at, static_cast<uint32_t>(candidate), &best);
                if (best.length < options.minimumContinuation) {
                    best = Match{};
                }
            }
        }
        if (best.length < options.minimumMatch && oldLength >= kHashBytes) {
            const uint64_t probe = Load8(newBytes + at);
            uint32_t candidate = index.First(newBytes + at);
            for (int depth = 0; candidate != kNoPosition && depth < options.chainDepth;
                 ++depth, candidate = index.Next(candidate)) {
                if (Load8(oldBytes + candidate) == probe) {
                    Match found;
                    consider(at, candidate, &found);
                    if (found.length >= options.minimumMatch && found.length > best.length) {
                        best = found;
                    }
                }
            }
        }
        return best;
    };

    while (position + kHashBytes <= newLength) {
        Match best = findBest(position);
        if (best.length == 0) {
            ++position;
            continue;
        }
        // One step of lazy matching: a match that starts one byte later may reach further.
        if (position + 1 + kHashBytes <= newLength) {
            const Match later = findBest(position + 1);
            if (later.newStart + later.length > best.newStart + best.length + kLazyGain) {
                ++position;
                continue;
            }
        }
        writer.Literal(newBytes + literalStart, best.newStart - literalStart);
        // A copy count is signed: split runs of 2 GiB or more (only possible near the limit).
        size_t remaining = best.length;
        uint32_t from = best.oldStart;
        while (remaining > 0) {
            const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(remaining, 0x7FFFFFFF));
            writer.Copy(from, piece);
            from += piece;
            remaining -= piece;
        }
        displacement = int64_t(best.newStart) - int64_t(best.oldStart);
        haveDisplacement = true;
        position = best.newStart + best.length;
        literalStart = position;
    }
    writer.Literal(newBytes + literalStart, newLength - literalStart);
    return out;
}

}  // namespace publish
