// Delta rebuild of a 256 MiB file from delta data that copies it in 1 MiB pieces in shuffled
// order, against `cp` of the same file. Prints the ratio (target: at most 2).
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

constexpr uint32_t kPiece = 1 << 20;
constexpr uint32_t kPieces = 256;

// Writes the highest byte first: kPiece, 0x00100000, becomes the bytes 00 10 00 00.
void AppendWord(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Builds two leading words, zero and the full size 268435456, then a length and a source offset
// for each piece. Piece 3, for example, gives 1048576 and 3145728. With 256 pieces that makes 8 +
// 256 * 8 = 2056 bytes.
std::vector<uint8_t> ShuffledCopies() {
    std::vector<uint32_t> order(kPieces);
    for (uint32_t i = 0; i < kPieces; ++i) {
        order[i] = i;
    }
    // The fixed seed repeats the same order on each run of a given build. Shuffling only reorders
    // the indexes, so each piece is copied exactly once and the result keeps the file's size.
    std::shuffle(order.begin(), order.end(), std::mt19937(7060));
    std::vector<uint8_t> delta;
    AppendWord(delta, 0);
    AppendWord(delta, kPiece * kPieces);
    for (uint32_t piece : order) {
        AppendWord(delta, kPiece);
        AppendWord(delta, piece * kPiece);
    }
    return delta;
}

void WriteFile(const std::string& path) {
    std::vector<uint8_t> piece(kPiece);
    platform::File file;
    if (!file.Open(path.c_str(), "wb")) {
        std::exit(1);
    }
    for (uint32_t p = 0; p < kPieces; ++p) {
        // Piece p holds the byte p throughout; with 256 pieces each byte value occurs in just one
        // of them.
        std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(p));
        if (file.Write(piece.data(), piece.size()) != piece.size()) {
            std::exit(1);
        }
    }
    if (!file.Close()) {
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchDir scratch;
    // "delta.hld" is made in the working directory, beside the file.
    if (chdir(scratch.path().c_str()) != 0) {
        return 1;
    }
    const std::string target = scratch.path() + "/game.pak";
    WriteFile(target);
    const std::vector<uint8_t> delta = ShuffledCopies();

    bench::RecordingPatcher patcher(bench::Notation::Quiet);
    const std::string manifest = "<Product Name='Bench'><File Name='game.pak'/></Product>";
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), DriverOf(patcher));
    // The cast gives null both when the manifest yielded no child and when the child is not a
    // FileNode.
    auto* node = dynamic_cast<FileNode*>(top.GetNode()->GetFirstChild());
    if (node == nullptr) {
        return 1;
    }

    double engine = 0;
    double peer = 0;
    bool failed = false;
    bench::Register("EngineDeltaRebuild/256 MiB", 5, &engine, [&] {
        // Each run reads the file the previous run left, which has the same size. After a failure
        // the short circuit skips the remaining rebuilds, and the check after the benchmarks then
        // ends the program before a ratio is printed.
        failed = failed || !node->CombineDelta(target.c_str(), delta.data(), delta.size());
    });
    bench::Register("cp/256 MiB", 5, &peer, [&] {
        bench::Shell("cp " + bench::Quoted(target) + " " + bench::Quoted(target + ".copy"));
    });
    bench::RunBenchmarks(argc, argv);
    if (failed || platform::GetFileSize(target.c_str()) != int64_t{kPiece} * kPieces) {
        std::printf("the rebuild failed\n");
        return 1;
    }
    // Both values are the fastest of five runs, in seconds: 0.3 against 0.2 would print a ratio of
    // 1.50, within the target.
    bench::PrintRatio("Delta rebuild of 256 MiB", engine, peer, "cp", 2.0);
    return 0;
}
