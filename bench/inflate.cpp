// Streaming inflate of one 256 MiB file (a gzip body of about 200 MB, as large downloads have)
// from the ".gz" file in 16 KiB pieces, as the body arrives, into the target file: the streaming
// decoder on its fastest backend and on zlib, against `igzip -dc FILE.gz > FILE` over the same
// data. Prints the ratios (target: the decoder at most 1.1 of igzip).
#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/transfer/inflate.h"
#include "platform/file.h"

namespace {

constexpr size_t kContentSize = 256u << 20;
constexpr size_t kPiece = 16384;

// Base64-like text of random bytes, in lines: about 80 % of its size under gzip.
void MakeGzip(const std::string& path) {
    std::string content(kContentSize, '\n');
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < content.size(); ++i) {
        if (i % 77 == 76) {
            continue;
        }
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        content[i] = kAlphabet[state & 63];
    }
    platform::File file;
    if (!file.Open(path.c_str(), "wb") ||
        file.Write(content.data(), content.size()) != content.size() || !file.Close()) {
        std::exit(1);
    }
    bench::Shell("gzip -6 -f " + bench::Quoted(path));
}

void Inflate(InflateBackend backend, const std::string& from, const std::string& to) {
    platform::File in;
    platform::File out;
    if (!in.Open(from.c_str(), "rb") || !out.Open(to.c_str(), "wb")) {
        std::exit(1);
    }
    GzipInflater inflater(backend);
    const auto sink = [&out](const uint8_t* data, size_t length) {
        return out.Write(data, length) == length;
    };
    std::vector<unsigned char> piece(kPiece);
    InflateStatus status = InflateStatus::kNeedInput;
    while (status == InflateStatus::kNeedInput) {
        const size_t got = in.Read(piece.data(), piece.size());
        status = got > 0 ? inflater.Feed(piece.data(), got, sink) : inflater.Finish(sink);
    }
    if (status != InflateStatus::kEnd || !out.Close() || inflater.BytesOut() != kContentSize) {
        std::fprintf(stderr, "inflate failed: %s\n", InflateStatusText(status));
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchDir scratch;
    const std::string plain = scratch.path() + "/big.pak";
    const std::string gz = plain + ".gz";
    MakeGzip(plain);

    double fastest = 0;
    double zlib = 0;
    double igzip = 0;
    bench::Register("GzipInflater fastest/256 MiB", 3, &fastest,
                    [&] { Inflate(InflateBackend::kFastest, gz, plain); });
    bench::Register("GzipInflater zlib/256 MiB", 3, &zlib,
                    [&] { Inflate(InflateBackend::kZlib, gz, plain); });
    bench::Register("igzip -dc/256 MiB", 3, &igzip, [&] {
        bench::Shell("igzip -dc " + bench::Quoted(gz) + " > " + bench::Quoted(plain));
    });
    bench::RunBenchmarks(argc, argv);
    std::printf("inflate backend: %s\n", GzipInflater().BackendName());
    bench::PrintRatio("Inflate of 256 MiB", fastest, igzip, "igzip -dc", 1.1);
    bench::PrintRatio("Inflate of 256 MiB (zlib backend)", zlib, igzip, "igzip -dc", 2.5);
    return 0;
}
