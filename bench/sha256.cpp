// SHA-256 of 256 MiB of cached files (16 files of 16 MiB) read through the platform layer,
// against coreutils' `sha256sum` over the same files; then the cost of checking a release:
// verifying the signature of a 16 MiB manifest (prehashed) and of a 100,000-line one.
// Prints the ratio (target: at most 1.5) and the verification times.
#include <sodium.h>

#include <string>
#include <vector>

#include "bench/file_bench.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "platform/file.h"

namespace {

constexpr int kFiles = 16;
constexpr size_t kFileSize = 16 << 20;

std::vector<std::string> MakeFiles(const std::string& root) {
    bench::Shell("mkdir -p " + bench::Quoted(root));
    std::vector<uint8_t> content(kFileSize);
    randombytes_buf(content.data(), content.size());
    std::vector<std::string> paths;
    for (int f = 0; f < kFiles; ++f) {
        content[0] = static_cast<uint8_t>(f);
        paths.push_back(root + "/data" + std::to_string(f) + ".pak");
        platform::File file;
        if (!file.Open(paths.back().c_str(), "wb") ||
            file.Write(content.data(), content.size()) != content.size() || !file.Close()) {
            std::exit(1);
        }
    }
    return paths;
}

// A manifest of 100,000 file lines, each with a SHA-256 attribute, as a large release has.
std::string ManifestOf(size_t files) {
    std::string manifest = "<HaldenPatcher><Product Name='Bench'>\n";
    for (size_t i = 0; i < files; ++i) {
        const Sha256Digest digest = Sha256Of(&i, sizeof i);
        manifest += "<File Name='data" + std::to_string(i) + ".pak' TotalSize='1024' SHA256='" +
                    Sha256Hex(digest) + "'/>\n";
    }
    return manifest + "</Product></HaldenPatcher>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    bench::ScratchDir scratch;
    const std::vector<std::string> paths = MakeFiles(scratch.path() + "/game");
    const std::string peerCommand =
        "sha256sum " + bench::Quoted(scratch.path()) + "/game/*.pak >/dev/null";

    double engine = 0;
    double peer = 0;
    bench::Register("Sha256OfFile/256 MiB", 5, &engine, [&] {
        for (const std::string& path : paths) {
            Sha256Digest digest;
            if (!Sha256OfFile(path.c_str(), &digest)) {
                std::exit(1);
            }
        }
    });
    bench::Register("sha256sum peer/256 MiB", 5, &peer, [&] { bench::Shell(peerCommand); });

    PublicKey publicKey;
    SecretKey secretKey;
    GenerateKeyPair(&publicKey, &secretKey);
    const std::string keyText = FormatPublicKeyLine(publicKey);
    const std::string manifest = ManifestOf(100000);
    SignatureFile file;
    SignBytes(secretKey, reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size(),
              "serial:1 expires:2030-01-01T00:00:00Z", "bench", &file);
    const std::string signature = FormatSignatureFile(file);
    double verify = 0;
    bench::Register("VerifyRelease/100,000-file manifest", 10, &verify, [&] {
        ReleaseStamp stamp;
        if (VerifyRelease(keyText, signature, manifest, &stamp) != SignatureResult::Ok) {
            std::exit(1);
        }
    });
    bench::RunBenchmarks(argc, argv);
    bench::PrintRatio("SHA-256 of 256 MiB", engine, peer, "sha256sum", 1.5);
    std::printf("signature of a 100,000-file manifest (%.1f MiB): verified in %.2f ms\n",
                manifest.size() / 1048576.0, verify * 1000);
    return 0;
}
