// A patch server for end-to-end tests: two versions of a small game tree, the server directory
// that updates the first to the second (a gzip-compressed manifest with sizes, CRCs and time
// stamps, gzip-compressed files, one uncompressed file, one delta, one change text, an optional
// and a restricted distribution, a close-out path), served by a real nginx. The manifest's times
// are UTC calendar times, as the engine reads them in any zone. Use from one thread, like the
// nginx fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tests/support/nginx.h"

namespace testing_support {

// Relative path with '/' separators → file bytes.
using GameTree = std::map<std::string, std::string>;

class PatchServer {
  public:
    // Last-write time of every file of the old tree (2020-01-01 00:00:00 UTC).
    static constexpr int64_t kOldTime = 1577836800;
    // Last-write time of a file that the engine stamped with a new version's time stamp.
    static constexpr int64_t kNewStamp = kOldTime + 10 * 86400;
    static constexpr const char* kManifestPath = "/crownfall/manifest.xml.gz";
    static constexpr const char* kClosePath = "/auth/close";

    // With a patcher name, the game directory also holds the patcher under that name, and the
    // new version brings a new patcher (which a running patcher of that name cannot replace).
    explicit PatchServer(std::string patcherName = "");
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;

    NginxServer& nginx() { return nginx_; }
    const NginxServer& nginx() const { return nginx_; }
    uint16_t port() const { return nginx_.port(); }

    // The old version as installed on a player's machine, with its file times.
    const GameTree& OldTree() const { return old_; }
    // Every file of the new version, the optional distribution's included.
    const GameTree& NewTree() const { return new_; }
    // What a game directory holds after a complete update: the new version of every file the
    // player has (the optional distribution stays out; the restricted one is unlocked by its
    // key file, which is not part of the manifest).
    const GameTree& ExpectedTree() const { return expected_; }
    // Files of the new version whose content differs from the old one, or that are new.
    const GameTree& ChangedFiles() const { return changed_; }
    // Writes the old tree below a host directory, each file dated kOldTime.
    void WriteOldTree(const std::string& directory) const;

    // What the engine reports for the old tree: bytes to download (the delta instead of the
    // delta-patched file) and bytes to decompress (the compressed files' installed sizes, the
    // delta's size for the patched file).
    uint32_t BytesToDownload() const { return bytesToDownload_; }
    uint32_t BytesToDecompress() const { return bytesToDecompress_; }

    const std::string& ManifestText() const { return manifest_; }

  private:
    void AddFile(std::string& xml, const std::string& indent, const std::string& path,
                 bool compressed, bool timeChanged);
    void BuildDelta();
    void Serve(const std::string& remotePath, const std::string& bytes);

    NginxServer nginx_;
    std::string patcherName_;
    GameTree old_;
    GameTree new_;
    GameTree expected_;
    GameTree changed_;
    std::string delta_;
    std::string manifest_;
    uint32_t bytesToDownload_ = 0;
    uint32_t bytesToDecompress_ = 0;
};

// Every regular file below a host directory, relative path → bytes.
GameTree ReadTree(const std::string& directory);

// Reproducible bytes that do not compress away.
std::string Noise(size_t size, uint32_t seed);
// zlib's CRC-32 of bytes, as the manifest's CRC attribute gives it (unsigned).
uint32_t Crc(const std::string& bytes);
// "year:month:day:hour:minute:second" of calendar seconds, in UTC: a manifest's time stamp.
std::string TimeStampText(int64_t seconds);

}  // namespace testing_support
