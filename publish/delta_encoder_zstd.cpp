#include "publish/delta_encoder_zstd.h"

#include <zstd.h>

#include <memory>

#include "patcher/files/delta_zstd.h"

namespace publish {

namespace {

struct FreeEncoder {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

bool Set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

}  // namespace

std::optional<std::string> EncodeZstdDelta(std::string_view oldBytes, std::string_view newBytes,
                                           int level) {
    std::unique_ptr<ZSTD_CCtx, FreeEncoder> context(ZSTD_createCCtx());
    // The content size goes into the frame header, where the decoder checks it against the
    // manifest before it decodes; the checksum is left out, since every installed file is
    // proved by its size, CRC-32 and SHA-256 anyway.
    if (!context || !Set(context.get(), ZSTD_c_compressionLevel, level) ||
        !Set(context.get(), ZSTD_c_enableLongDistanceMatching, 1) ||
        !Set(context.get(), ZSTD_c_windowLog,
             ZstdDeltaWindowLog(oldBytes.size(), newBytes.size())) ||
        !Set(context.get(), ZSTD_c_contentSizeFlag, 1) ||
        !Set(context.get(), ZSTD_c_checksumFlag, 0) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), oldBytes.data(), oldBytes.size()))) {
        return std::nullopt;
    }
    std::string delta(ZSTD_compressBound(newBytes.size()), '\0');
    const size_t written =
        ZSTD_compress2(context.get(), delta.data(), delta.size(), newBytes.data(), newBytes.size());
    if (ZSTD_isError(written)) {
        return std::nullopt;
    }
    delta.resize(written);
    return delta;
}

}  // namespace publish
