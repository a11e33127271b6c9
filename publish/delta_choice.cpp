#include "publish/delta_choice.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "publish/delta_encoder.h"
#include "publish/delta_encoder_approx.h"
#include "publish/delta_encoder_zstd.h"
#include "publish/engine_rebuild.h"
#include "publish/gzip_writer.h"

namespace publish {

namespace {

// Sizes in the manifest are signed 32-bit numbers.
constexpr uint64_t kLargestDelta = 0x7FFFFFFFull;

// Keeps delta (proved already) as *best when it serves in fewer bytes; the first of equal size
// stays, so copy/insert, which every patcher reads, wins a tie.
void KeepSmaller(DeltaFormat format, std::string delta, std::optional<ChosenDelta>* best) {
    if (delta.size() > kLargestDelta) {
        return;
    }
    std::optional<std::string> served = Gzip(delta, kSmallCompressionLevel);
    if (served && (!*best || served->size() < (*best)->served.size())) {
        *best = ChosenDelta{format, std::move(delta), std::move(*served)};
    }
}

bool Proved(std::string_view oldBytes, std::string_view newBytes, const std::string& delta,
            DeltaFormat format) {
    const std::optional<std::string> rebuilt =
        RebuildWithEngine(oldBytes, delta, format, newBytes.size());
    return rebuilt && *rebuilt == newBytes;
}

}  // namespace

bool ParseDeltaFormats(const std::string& text, DeltaFormats* formats) {
    DeltaFormats chosen{.copyInsert = false, .zstd = false, .approx = false};
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        if (name == DeltaFormatName(DeltaFormat::kCopyInsert)) {
            chosen.copyInsert = true;
        } else if (name == DeltaFormatName(DeltaFormat::kZstd)) {
            chosen.zstd = true;
        } else if (name == DeltaFormatName(DeltaFormat::kApprox)) {
            chosen.approx = true;
        } else {
            return false;
        }
        start = comma + 1;
    }
    *formats = chosen;
    return true;
}

bool SavesEnough(uint64_t servedFile, uint64_t servedDelta, const DeltaThreshold& threshold) {
    if (servedDelta >= servedFile) {
        return false;
    }
    const uint64_t saved = servedFile - servedDelta;
    return saved >= threshold.minimumBytes && saved * 100 >= servedFile * threshold.minimumPercent;
}

const char* DeltaFormatName(DeltaFormat format) {
    switch (format) {
        case DeltaFormat::kZstd:
            return "zstd";
        case DeltaFormat::kApprox:
            return "approx";
        default:
            return "copy";
    }
}

DeltaChoice ChooseDelta(std::string_view oldBytes, std::string_view newBytes,
                        const DeltaFormats& formats, ChosenDelta* chosen, std::string* fault) {
    // The zstd decoders take only data that declares the new version's size, and an empty file
    // costs nothing to serve whole. Approximate matches pay where code moved and its addresses
    // shifted; elsewhere the suffix sort would only cost time.
    struct Candidate {
        DeltaFormat format;
        const char* name;
        std::function<std::optional<std::string>()> encode;
        std::optional<std::string> delta;
        bool proved = false;
    };
    std::vector<Candidate> candidates;
    auto add = [&](DeltaFormat format, const char* name,
                   std::function<std::optional<std::string>()> encode) {
        candidates.push_back(Candidate{format, name, std::move(encode), std::nullopt, false});
    };
    if (formats.copyInsert) {
        add(DeltaFormat::kCopyInsert, "copy/insert",
            [&] { return std::optional(EncodeDelta(oldBytes, newBytes)); });
    }
    if (formats.zstd && !newBytes.empty()) {
        add(DeltaFormat::kZstd, "zstd", [&] { return EncodeZstdDelta(oldBytes, newBytes); });
    }
    if (formats.approx && !newBytes.empty() && LooksExecutable(newBytes)) {
        add(DeltaFormat::kApprox, "approx", [&] { return EncodeApproxDelta(oldBytes, newBytes); });
    }
    // The encoders of one file run side by side, so that a large file costs the time of its
    // slowest encoding, not of all of them.
    auto run = [&](Candidate& candidate) {
        candidate.delta = candidate.encode();
        candidate.proved =
            !candidate.delta || Proved(oldBytes, newBytes, *candidate.delta, candidate.format);
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < candidates.size(); ++i) {
        threads.emplace_back(run, std::ref(candidates[i]));
    }
    if (!candidates.empty()) {
        run(candidates[0]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::optional<ChosenDelta> best;
    for (Candidate& candidate : candidates) {
        if (!candidate.proved) {
            *fault = candidate.name;
            return DeltaChoice::kFault;
        }
        if (candidate.delta) {
            KeepSmaller(candidate.format, std::move(*candidate.delta), &best);
        }
    }
    if (!best) {
        return DeltaChoice::kNone;
    }
    *chosen = std::move(*best);
    return DeltaChoice::kChosen;
}

}  // namespace publish
