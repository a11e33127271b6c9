#include "publish/delta_encoder_approx.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "patcher/files/delta_approx.h"

namespace publish {

namespace {

// zstd's strongest level for the three streams: the difference bytes come out about 4 percent
// smaller than at 19, for about a second more per 10 MB. Long-distance matching takes another
// half percent off them (repeats of whole changed regions, further apart than the level's own
// search reaches); longer searches, other match lengths and literal modes gained nothing.
constexpr int kStreamLevel = 22;
// A new match must beat the bytes the current displacement already matches by this much.
constexpr int64_t kMatchLead = 8;

struct FreeEncoder {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

int64_t MatchLength(const uint8_t* a, int64_t aSize, const uint8_t* b, int64_t bSize) {
    const int64_t limit = std::min(aSize, bSize);
    int64_t i = 0;
    while (i < limit && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The longest match of target in old among the suffixes sorted in suffixes[start..end]; its
// position goes to *position.
int64_t Search(const std::vector<saidx_t>& suffixes, const uint8_t* old, int64_t oldSize,
               const uint8_t* target, int64_t targetSize, int64_t start, int64_t end,
               int64_t* position) {
    while (end - start >= 2) {
        const int64_t middle = start + (end - start) / 2;
        const int64_t at = suffixes[middle];
        const int64_t compared = std::min(oldSize - at, targetSize);
        // Only up to the first difference: a comparison costs the bytes it reads, also where a
        // checker counts every byte a memcmp is given (the sanitizer builds).
        const auto [inOld, inTarget] = std::mismatch(old + at, old + at + compared, target);
        if (inOld != old + at + compared && *inOld < *inTarget) {
            start = middle;
        } else {
            end = middle;
        }
    }
    const int64_t first =
        MatchLength(old + suffixes[start], oldSize - suffixes[start], target, targetSize);
    const int64_t second =
        MatchLength(old + suffixes[end], oldSize - suffixes[end], target, targetSize);
    *position = first >= second ? suffixes[start] : suffixes[end];
    return std::max(first, second);
}

void AppendLong(std::string* out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out->push_back(static_cast<char>(value >> shift));
    }
}

void AppendWord(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<char>(value >> shift));
    }
}

std::optional<std::string> Compress(const std::string& stream) {
    std::unique_ptr<ZSTD_CCtx, FreeEncoder> context(ZSTD_createCCtx());
    if (!context ||
        ZSTD_isError(
            ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kStreamLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, kApproxWindowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0))) {
        return std::nullopt;
    }
    std::string out(ZSTD_compressBound(stream.size()), '\0');
    const size_t size =
        ZSTD_compress2(context.get(), out.data(), out.size(), stream.data(), stream.size());
    if (ZSTD_isError(size)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// The three streams before compression.
struct Streams {
    std::string control;
    std::string difference;
    std::string own;
};

// How far a run that starts at (lastScan, lastPosition) is best carried forward, by the
// share of matching bytes, and how far the next match (scan, position) is best extended back;
// where the two meet they are split where the most bytes match.
void AddRun(const uint8_t* old, int64_t oldSize, const uint8_t* updated, int64_t newSize,
            int64_t lastScan, int64_t lastPosition, int64_t scan, int64_t position,
            Streams* streams, int64_t* nextScan, int64_t* nextPosition) {
    int64_t forward = 0;
    for (int64_t i = 0, same = 0, best = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
        if (old[lastPosition + i] == updated[lastScan + i]) {
            ++same;
        }
        ++i;
        if (same * 2 - i > best * 2 - forward) {
            best = same;
            forward = i;
        }
    }
    int64_t back = 0;
    if (scan < newSize) {
        for (int64_t i = 1, same = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
            if (old[position - i] == updated[scan - i]) {
                ++same;
            }
            if (same * 2 - i > best * 2 - back) {
                best = same;
                back = i;
            }
        }
    }
    if (lastScan + forward > scan - back) {
        const int64_t overlap = (lastScan + forward) - (scan - back);
        int64_t keep = 0;
        for (int64_t i = 0, score = 0, best = 0; i < overlap; ++i) {
            if (updated[lastScan + forward - overlap + i] ==
                old[lastPosition + forward - overlap + i]) {
                ++score;
            }
            if (updated[scan - back + i] == old[position - back + i]) {
                --score;
            }
            if (score > best) {
                best = score;
                keep = i + 1;
            }
        }
        forward += keep - overlap;
        back -= keep;
    }
    for (int64_t i = 0; i < forward; ++i) {
        streams->difference.push_back(
            static_cast<char>(updated[lastScan + i] - old[lastPosition + i]));
    }
    const int64_t ownLength = (scan - back) - (lastScan + forward);
    streams->own.append(reinterpret_cast<const char*>(updated + lastScan + forward),
                        static_cast<size_t>(ownLength));
    AppendLong(&streams->control, static_cast<uint64_t>(forward));
    AppendLong(&streams->control, static_cast<uint64_t>(ownLength));
    AppendLong(&streams->control,
               static_cast<uint64_t>((position - back) - (lastPosition + forward)));
    *nextScan = scan - back;
    *nextPosition = position - back;
}

Streams Match(const uint8_t* old, int64_t oldSize, const std::vector<saidx_t>& suffixes,
              const uint8_t* updated, int64_t newSize) {
    Streams streams;
    int64_t scan = 0, length = 0, position = 0;
    int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
    while (scan < newSize) {
        int64_t oldScore = 0;
        int64_t counted = scan += length;
        for (; scan < newSize; ++scan) {
            length = Search(suffixes, old, oldSize, updated + scan, newSize - scan, 0, oldSize - 1,
                            &position);
            for (; counted < scan + length; ++counted) {
                if (counted + lastOffset < oldSize &&
                    old[counted + lastOffset] == updated[counted]) {
                    ++oldScore;
                }
            }
            if ((length == oldScore && length != 0) || length > oldScore + kMatchLead) {
                break;
            }
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == updated[scan]) {
                --oldScore;
            }
        }
        if (length != oldScore || scan == newSize) {
            AddRun(old, oldSize, updated, newSize, lastScan, lastPosition, scan, position, &streams,
                   &lastScan, &lastPosition);
            lastOffset = position - scan;
        }
    }
    return streams;
}

}  // namespace

bool LooksExecutable(std::string_view bytes) {
    auto startsWith = [&](std::string_view magic) {
        return bytes.substr(0, magic.size()) == magic;
    };
    return startsWith(
               "\x7f"
               "ELF") ||
           startsWith("MZ") || startsWith("\xfe\xed\xfa\xce") || startsWith("\xfe\xed\xfa\xcf") ||
           startsWith("\xce\xfa\xed\xfe") || startsWith("\xcf\xfa\xed\xfe") ||
           startsWith("\xca\xfe\xba\xbe");
}

std::optional<std::string> EncodeApproxDelta(std::string_view oldBytes, std::string_view newBytes) {
    if (oldBytes.empty() || oldBytes.size() >= 0x7fffffff || newBytes.size() >= 0x7fffffff) {
        return std::nullopt;
    }
    const auto* old = reinterpret_cast<const uint8_t*>(oldBytes.data());
    const auto oldSize = static_cast<int64_t>(oldBytes.size());
    std::vector<saidx_t> suffixes(oldBytes.size());
    if (divsufsort(old, suffixes.data(), static_cast<saidx_t>(oldSize)) != 0) {
        return std::nullopt;
    }
    const Streams streams =
        Match(old, oldSize, suffixes, reinterpret_cast<const uint8_t*>(newBytes.data()),
              static_cast<int64_t>(newBytes.size()));
    const std::optional<std::string> control = Compress(streams.control);
    const std::optional<std::string> difference = Compress(streams.difference);
    const std::optional<std::string> own = Compress(streams.own);
    if (!control || !difference || !own) {
        return std::nullopt;
    }
    std::string delta;
    AppendWord(&delta, static_cast<uint32_t>(control->size()));
    AppendWord(&delta, static_cast<uint32_t>(difference->size()));
    AppendWord(&delta, static_cast<uint32_t>(own->size()));
    return delta + *control + *difference + *own;
}

}  // namespace publish
