// CRC scan of 1 GiB of cached files (64 files of 16 MiB, checked by CRC), against
// `cat FILES > /dev/null` (the read limit; target: the scan at least 0.8 of its speed, so at most
// 1.25 of its time) and a minimal program that runs zlib's crc32 over the same files in
// 32768-byte reads (bench_crc_peer).
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/files/file_node.h"
#include "patcher/install/crc32.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileSize = 16 << 20;

// Writes the files and answers their manifest with sizes and CRCs.
std::string MakeFiles(const std::string& root) {
    bench::Shell("mkdir -p " + bench::Quoted(root));
    std::vector<uint32_t> content(kFileSize / 4);
    uint32_t state = 0x2545F491;
    for (uint32_t& word : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        word = state;
    }
    std::string manifest = "<Product Name='Bench' UseCRC='1'>";
    for (int f = 0; f < kFiles; ++f) {
        content[0] = static_cast<uint32_t>(f);
        const auto* bytes = reinterpret_cast<const Bytef*>(content.data());
        const std::string name = "data" + std::to_string(f) + ".pak";
        platform::File file;
        if (!file.Open((root + "/" + name).c_str(), "wb") ||
            file.Write(bytes, kFileSize) != kFileSize || !file.Close()) {
            std::exit(1);
        }
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(kFileSize));
        manifest += "<File Name='" + name + "' TotalSize='" + std::to_string(kFileSize) +
                    "' CRC='" + std::to_string(crc) + "'/>";
    }
    return manifest + "</Product>";
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchDir scratch;
    const std::string root = scratch.path() + "/game";
    const std::string manifest = MakeFiles(root);
    const std::string peerCommand = bench::Quoted(bench::ProgramDirectory() + "/bench_crc_peer") +
                                    " " + bench::Quoted(root) + " >/dev/null";

    bench::RecordingPatcher patcher(bench::Notation::Quiet);
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), DriverOf(patcher));

    double engine = 0;
    double peer = 0;
    double cat = 0;
    bool stale = false;
    bench::Register("EngineCrcScan/1 GiB", 5, &engine, [&] {
        top.SetOption(kOptionScanned, 0);
        top.SetOption(kOptionScannedOnce, 0);
        top.Scan(root.c_str());
        stale = stale || top.CountFiles(nullptr, kWalkNeedsUpdate) != 0;
    });
    bench::Register("crc32 peer/1 GiB", 5, &peer, [&] { bench::Shell(peerCommand); });
    bench::Register("cat/1 GiB", 5, &cat,
                    [&] { bench::Shell("cat " + bench::Quoted(root) + "/* >/dev/null"); });
    bench::RunBenchmarks(argc, argv);
    if (stale) {
        std::printf("the CRC scan found files to update among current files\n");
        return 1;
    }
    std::printf("CRC-32 backend: %s\n", Crc32::Backend());
    bench::PrintRatio("CRC scan of 1 GiB", engine, cat, "cat", 1.25);
    bench::PrintRatio("CRC scan of 1 GiB", engine, peer, "zlib crc32 peer", 1.15);
    return 0;
}
