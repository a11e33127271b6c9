// Installing a 256 MiB file from a zstd delta: the new version is the old one's 1 MiB pieces in
// shuffled order, each with a few bytes changed, encoded against the old version as prefix.
// Measured against `cp` of the same file (target: at most 1.5), and the process's peak memory
// against the old file's size plus 64 MiB. The delta is made by a child process, so that the
// peak is the install's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/files/delta_zstd.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kPieces = 256;
constexpr size_t kSize = kPiece * kPieces;

bool WriteBytes(const std::string& path, const std::string& bytes) {
    platform::File file;
    return file.Open(path.c_str(), "wb") &&
           file.Write(bytes.data(), bytes.size()) == bytes.size() && file.Close();
}

// In the child: the old file on disk and the delta beside it. Level 3 with long-distance
// matching finds the moved pieces quickly; what is measured is the decoding.
int MakeFiles(const std::string& oldPath, const std::string& deltaPath) {
    std::mt19937_64 random(7060);
    std::string old(kSize, '\0');
    for (size_t at = 0; at < kSize; at += 8) {
        const uint64_t word = random();
        std::copy_n(reinterpret_cast<const char*>(&word), 8, old.data() + at);
    }
    std::vector<size_t> order(kPieces);
    for (size_t i = 0; i < kPieces; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), random);
    std::string updated;
    updated.reserve(kSize);
    for (size_t piece : order) {
        updated.append(old, piece * kPiece, kPiece);
        updated[updated.size() - 1000] ^= 0x5a;
    }
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, ZstdDeltaWindowLog(kSize, kSize));
    ZSTD_CCtx_refPrefix(context, old.data(), old.size());
    std::string delta(ZSTD_compressBound(kSize), '\0');
    const size_t size =
        ZSTD_compress2(context, delta.data(), delta.size(), updated.data(), updated.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) {
        return 1;
    }
    delta.resize(size);
    return WriteBytes(oldPath, old) && WriteBytes(deltaPath, delta) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchDir scratch;
    const std::string target = scratch.path() + "/game.pak";
    const std::string deltaPath = scratch.path() + "/game.pak.zstd";
    const pid_t child = fork();
    if (child == 0) {
        _exit(MakeFiles(target, deltaPath));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::printf("making the delta failed\n");
        return 1;
    }
    std::vector<uint8_t> delta(static_cast<size_t>(platform::GetFileSize(deltaPath.c_str())));
    platform::File file;
    if (!file.Open(deltaPath.c_str(), "rb") ||
        file.Read(delta.data(), delta.size()) != delta.size()) {
        return 1;
    }
    file.Close();

    bench::RecordingPatcher patcher(bench::Notation::Quiet);
    const std::string manifest = "<Product Name='Bench'><File Name='game.pak' TotalSize='" +
                                 std::to_string(kSize) + "'/></Product>";
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), DriverOf(patcher));
    auto* node = dynamic_cast<FileNode*>(top.GetNode()->GetFirstChild());
    if (node == nullptr) {
        return 1;
    }
    // Each run rebuilds from the previous result, which keeps the work and the sizes the same.
    double engine = 0;
    double peer = 0;
    bool failed = false;
    bench::Register("EngineZstdDeltaInstall/256 MiB", 5, &engine, [&] {
        failed = failed || !node->CombineDelta(target.c_str(), delta.data(), delta.size(), nullptr,
                                               DeltaFormat::kZstd);
    });
    bench::Register("cp/256 MiB", 5, &peer, [&] {
        bench::Shell("cp " + bench::Quoted(target) + " " + bench::Quoted(target + ".copy"));
    });
    bench::RunBenchmarks(argc, argv);
    if (failed || platform::GetFileSize(target.c_str()) != int64_t{kSize}) {
        std::printf("the rebuild failed\n");
        return 1;
    }
    bench::PrintRatio("zstd delta install of 256 MiB", engine, peer, "cp", 1.5);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %.0f MiB (delta %.1f MiB; goal: old file %zu MiB + 64 MiB)\n",
                static_cast<double>(usage.ru_maxrss) / 1024, delta.size() / 1048576.0, kSize >> 20);
    return 0;
}
