// Verification cost of a signed release: a manifest of 100,000 File elements (each with its
// SHA256), gzip-compressed as served. Prints the time of the signature check on the served bytes
// (with the release stamp), of inflating them, and of libxml2's parse as the peer measured in the
// same run, so the signature's share of a retrieval shows as a ratio. Then the hashes: SHA-256
// of file data against CRC-32 (the scan's own check) over the same bytes, and what checking a
// whole 100,000-file game of the given average size costs at that rate. Last, "/verify" of
// 1 GiB of cached files (16 of 64 MiB, in the page cache): the engine's scan checking every file
// by CRC-32, against `cat` of the same files to /dev/null, in paired runs (medians of 7; target:
// at least 0.9 of cat's speed).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/core/release_check.h"
#include "patcher/files/file_node.h"
#include "patcher/install/crc32.h"
#include "patcher/manifest/digest.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

constexpr int kFiles = 100000;
constexpr uint32_t kManifestRoom = 64u << 20;

std::string MakeManifest() {
    std::string xml = "<HaldenPatcher Version='7'><Product Name='Crownfall'>";
    char line[512];
    for (int f = 0; f < kFiles; ++f) {
        if (f % 100 == 0) {
            std::snprintf(line, sizeof line, "%s<Directory Name='dir%04d'>",
                          f == 0 ? "" : "</Directory>", f / 100);
            xml += line;
        }
        const Sha256Digest digest = Sha256Of(&f, sizeof f);
        std::snprintf(line, sizeof line,
                      "<File Name='file%05d.dat' TotalSize='%d' DownloadSize='%d' "
                      "TimeStamp='2024:01:02:10:20:30' CRC='%u' SHA256='%s'/>",
                      f, 1000 + f, 500 + f, 2654435761u * f, Sha256Hex(digest).c_str());
        xml += line;
    }
    return xml + "</Directory></Product></HaldenPatcher>";
}

std::string Gzip(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

double BestMillis(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

constexpr int kVerifyFiles = 16;
constexpr size_t kVerifyFileBytes = 64u << 20;
constexpr int kVerifyRuns = 7;
constexpr char kVerifyStamp[] = "2024:03:01:10:00:00";

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Writes the files under root and answers their manifest, every file with its CRC-32.
std::string MakeVerifyTree(const std::string& root) {
    std::vector<uint8_t> content(kVerifyFileBytes);
    std::string manifest = "<Product Name='Bench'><Directory Name='data'>";
    bench::Shell("mkdir -p " + bench::Quoted(root + "/data"));
    for (int f = 0; f < kVerifyFiles; ++f) {
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<uint8_t>((i + f) * 2654435761u >> 24);
        }
        const std::string name = "pack" + std::to_string(f) + ".dat";
        platform::File file;
        if (!file.Open((root + "/data/" + name).c_str(), "wb") ||
            file.Write(content.data(), content.size()) != content.size() || !file.Close()) {
            std::exit(1);
        }
        const uint32_t crc = Crc32::Extend(0, content.data(), content.size());
        manifest += "<File Name='" + name + "' TotalSize='" + std::to_string(content.size()) +
                    "' TimeStamp='" + kVerifyStamp + "' CRC='" + std::to_string(crc) + "'/>";
    }
    return manifest + "</Directory></Product>";
}

// The engine's "/verify" scan against cat over the same files; answers false when the scan
// found a file to update.
bool BenchVerify() {
    bench::ScratchDir scratch;
    const std::string root = scratch.path() + "/game";
    const std::string manifest = MakeVerifyTree(root);
    bench::RecordingPatcher patcher(bench::Notation::Quiet);
    PatchDriverTestPeer(*DriverOf(patcher)).verifyEveryFile = true;
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), DriverOf(patcher));
    const std::string cat = "cat " + bench::Quoted(root) + "/data/* >/dev/null";
    bench::Shell(cat);
    bool stale = false;
    std::vector<double> engine;
    std::vector<double> peer;
    for (int run = 0; run < kVerifyRuns; ++run) {
        engine.push_back(bench::SecondsOf([&] {
            top.SetOption(kOptionScanned, 0);
            top.SetOption(kOptionScannedOnce, 0);
            top.Scan(root.c_str());
        }));
        stale = stale || top.CountFiles(nullptr, kWalkNeedsUpdate) != 0;
        peer.push_back(bench::SecondsOf([&] { bench::Shell(cat); }));
    }
    const double engineSeconds = Median(engine);
    const double catSeconds = Median(peer);
    const double speed = catSeconds / engineSeconds;
    std::printf(
        "/verify of %d files, %zu MiB: engine %.1f ms, cat %.1f ms: %.2f of cat's speed "
        "(target at least 0.90) %s\n",
        kVerifyFiles, kVerifyFiles * (kVerifyFileBytes >> 20), engineSeconds * 1000,
        catSeconds * 1000, speed, speed >= 0.9 ? "OK" : "BELOW TARGET");
    return !stale;
}

}  // namespace

int main(int argc, char** argv) {
    const double averageFileBytes = argc > 1 ? std::atof(argv[1]) : 1 << 20;
    PublicKey publicKey;
    SecretKey secretKey;
    if (!GenerateKeyPair(&publicKey, &secretKey)) {
        return 1;
    }
    const std::string xml = MakeManifest();
    const std::string served = Gzip(xml);
    SignatureFile signature;
    SignBytes(secretKey, reinterpret_cast<const uint8_t*>(served.data()), served.size(),
              FormatReleaseStamp({1, 4102444800}), "bench", &signature);
    const std::string signatureText = FormatSignatureFile(signature);
    const std::string keyLine = FormatPublicKeyLine(publicKey);

    const double verify = BestMillis(9, [&] {
        ReleaseStamp stamp;
        if (VerifyRelease(keyLine, signatureText, served, &stamp) != SignatureResult::Ok) {
            std::abort();
        }
    });
    const double inflate = BestMillis(5, [&] {
        if (!ManifestTextOf(served, kManifestRoom)) {
            std::abort();
        }
    });
    const double parse = BestMillis(5, [&] { ParseManifestMemory(xml.data(), xml.size()); });
    // The walk a verified release makes for an entry without its SHA-256, before validation.
    XmlDocument document = ParseManifestMemory(xml.data(), xml.size());
    const double walk = BestMillis(5, [&] {
        if (!EntryWithoutDigest(xmlDocGetRootElement(document.get())).empty()) {
            std::abort();
        }
    });
    std::printf("manifest: %d files, %.1f MB XML, %.1f MB served\n", kFiles, xml.size() / 1e6,
                served.size() / 1e6);
    std::printf(
        "signature check %.2f ms, inflate %.2f ms, parse (peer) %.2f ms: "
        "signature / parse = %.3f\n",
        verify, inflate, parse, verify / parse);
    std::printf("every entry's SHA256 present: %.2f ms: walk / parse = %.3f\n", walk, walk / parse);

    std::vector<uint8_t> data(64u << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    const double sha = BestMillis(3, [&] { Sha256Of(data.data(), data.size()); });
    const double crc = BestMillis(3, [&] { Crc32::Extend(0, data.data(), data.size()); });
    const double shaRate = data.size() / 1e6 / (sha / 1000);
    const double crcRate = data.size() / 1e6 / (crc / 1000);
    std::printf("SHA-256 %.0f MB/s, CRC-32 (peer) %.0f MB/s: SHA-256 / CRC-32 time = %.2f\n",
                shaRate, crcRate, sha / crc);
    const double gameMegabytes = kFiles * averageFileBytes / 1e6;
    std::printf(
        "checking %d files of %.0f bytes on average (%.0f GB) by SHA-256: %.1f s "
        "(CRC-32: %.1f s)\n",
        kFiles, averageFileBytes, gameMegabytes / 1000, gameMegabytes / shaRate,
        gameMegabytes / crcRate);
    if (!BenchVerify()) {
        std::printf("the /verify scan found files to update in an up-to-date tree\n");
        return 1;
    }
    return 0;
}
