#include "publish/delta_choice.h"

#include <algorithm>
#include <optional>
#include <utility>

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
    std::optional<ChosenDelta> best;
    if (formats.copyInsert) {
        std::string delta = EncodeDelta(oldBytes, newBytes);
        if (!Proved(oldBytes, newBytes, delta, DeltaFormat::kCopyInsert)) {
            *fault = "copy/insert";
            return DeltaChoice::kFault;
        }
        KeepSmaller(DeltaFormat::kCopyInsert, std::move(delta), &best);
    }
    // The zstd decoder takes only frames that declare the new version's size, and an empty
    // file costs nothing to serve whole.
    if (formats.zstd && !newBytes.empty()) {
        std::optional<std::string> delta = EncodeZstdDelta(oldBytes, newBytes);
        if (delta && !Proved(oldBytes, newBytes, *delta, DeltaFormat::kZstd)) {
            *fault = "zstd";
            return DeltaChoice::kFault;
        }
        if (delta) {
            KeepSmaller(DeltaFormat::kZstd, std::move(*delta), &best);
        }
    }
    // Approximate matches pay where code moved and its addresses shifted; elsewhere the
    // suffix sort would only cost time.
    if (formats.approx && !newBytes.empty() && LooksExecutable(newBytes)) {
        std::optional<std::string> delta = EncodeApproxDelta(oldBytes, newBytes);
        if (delta && !Proved(oldBytes, newBytes, *delta, DeltaFormat::kApprox)) {
            *fault = "approx";
            return DeltaChoice::kFault;
        }
        if (delta) {
            KeepSmaller(DeltaFormat::kApprox, std::move(*delta), &best);
        }
    }
    if (!best) {
        return DeltaChoice::kNone;
    }
    *chosen = std::move(*best);
    return DeltaChoice::kChosen;
}

}  // namespace publish
