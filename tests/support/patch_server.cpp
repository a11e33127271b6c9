/*
 * Builds an old and a new game tree from fixed seeds, then derives from them all that a test
 * needs: the delta, the manifest, the served files, the expected tree and the byte totals. The
 * constructor does the whole job in one pass, and its order matters: the trees come first, then
 * the delta, which replaces the new pack, then the copies of the new tree, then the manifest. Each
 * AddFile call serves a file, describes it in the manifest and counts its bytes, so the three
 * agree.
 */
#include "tests/support/patch_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

// The pack is a whole number of pieces, 262144 / 16384 = 16, so the delta's copies cover it
// without a remainder.
constexpr size_t kPackSize = 256 * 1024;
constexpr size_t kPackPiece = 16 * 1024;
constexpr size_t kPackInsertSize = 1000;

// Repeats the line and cuts the last copy at size. The line must not be empty, or the loop would
// never end for a size above 0.
std::string Text(size_t size, const std::string& line) {
    std::string text;
    while (text.size() < size) {
        text += line;
    }
    text.resize(size);
    return text;
}

// Shifts instead of copying memory, so the byte order is the same on any host: 16384 comes out as
// 00 00 40 00.
void PutBigEndian(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "readme.txt" comes back whole.
std::string FileName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

// A linear congruential generator modulo 2^32. The top byte is taken because the low bits of such
// a generator repeat after short periods. Seed 1 steps to 1015568748, whose top byte is 60. Equal
// seeds give equal beginnings, so contents meant to differ need different seeds.
std::string Noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The numbers carry no leading zeros: kOldTime gives "2020:1:1:0:0:0". struct tm counts years from
// 1900 and months from 0, hence the additions.
std::string TimeStampText(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm fields{};
    gmtime_r(&time, &fields);
    char text[64];
    std::snprintf(text, sizeof text, "%d:%d:%d:%d:%d:%d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

PatchServer::PatchServer(std::string patcherName) : patcherName_(std::move(patcherName)) {
    old_ = {
        {"Crownfall.dat", Noise(5000, 1)},
        {"readme.txt", Text(600, "Crownfall 1.0: the first release.\n")},
        {"data/maps/level1.map", Noise(3000, 2)},
        {"data/sounds/hit.wav", Noise(4000, 3)},
        {"data/unchanged.bin", Noise(1000, 4)},
        {"data/big.pak", Noise(kPackSize, 5)},
        {"beta/beta.bin", Noise(2000, 6)},
        {"beta.key", "unlocks the beta\n"},
    };
    new_ = old_;
    new_.erase("beta.key");
    new_["Crownfall.dat"] = Noise(6000, 11);
    // Both readme texts are 600 bytes long, so their size does not tell the versions apart.
    new_["readme.txt"] = Text(600, "Crownfall 1.1: the second release\n");
    new_["data/maps/level1.map"] = Noise(3500, 12);
    new_["data/maps/level2.map"] = Noise(2500, 13);
    new_["beta/beta.bin"] = Noise(2200, 16);
    new_["addons/extra.bin"] = Noise(1500, 17);
    if (!patcherName_.empty()) {
        old_[patcherName_] = Noise(3000, 8);
        new_[patcherName_] = Noise(3300, 18);
    }
    // Must run before new_ is copied or listed in the manifest, since until then new_ still holds
    // the old pack.
    BuildDelta();

    expected_ = new_;
    expected_.erase("addons/extra.bin");
    expected_["beta.key"] = old_.at("beta.key");
    // Compares expected_ and not new_, so the optional addons file stays out of changed_ although
    // the old tree lacks it.
    for (const auto& [path, bytes] : expected_) {
        auto old = old_.find(path);
        if (old == old_.end() || old->second != bytes) {
            changed_[path] = bytes;
        }
    }

    // Distributions come first: the close-out walk reaches child distributions only through
    // a distribution that is the first child.
    std::string xml =
        "<HaldenPatcher Version=\"2\">\n  <Product Name=\"Crownfall\" AuthClosePath=\"" +
        std::string(kClosePath) + "\">\n";
    xml +=
        "    <Distribution Name=\"Beta\" Title=\"Beta Test\" Restricted=\"true\" "
        "RestrictedFile=\"beta.key\">\n      <Directory Name=\"beta\">\n";
    AddFile(xml, "        ", "beta/beta.bin", true, true);
    xml += "      </Directory>\n    </Distribution>\n";
    xml +=
        "    <Distribution Name=\"Addons\" Optional=\"true\">\n      <Directory "
        "Name=\"addons\">\n";
    AddFile(xml, "        ", "addons/extra.bin", true, true);
    xml += "      </Directory>\n    </Distribution>\n";
    xml += "    <Changes RemotePath=\"changes/v2.txt\" Version=\"2\"/>\n";
    AddFile(xml, "    ", "Crownfall.dat", true, true);
    AddFile(xml, "    ", "readme.txt", false, true);
    if (!patcherName_.empty()) {
        AddFile(xml, "    ", patcherName_, true, true);
    }
    xml += "    <Directory Name=\"data\">\n      <Directory Name=\"maps\">\n";
    AddFile(xml, "        ", "data/maps/level1.map", true, true);
    AddFile(xml, "        ", "data/maps/level2.map", true, true);
    xml += "      </Directory>\n      <Directory Name=\"sounds\">\n";
    // The bytes are the same in both versions and only the time stamp is new, so this file adds
    // nothing to the byte totals.
    AddFile(xml, "        ", "data/sounds/hit.wav", true, true);
    xml += "      </Directory>\n";
    AddFile(xml, "      ", "data/unchanged.bin", true, false);
    AddFile(xml, "      ", "data/big.pak", true, true);
    xml += "    </Directory>\n  </Product>\n</HaldenPatcher>\n";
    manifest_ = xml;

    Serve(kManifestPath, Gzip(manifest_));
    Serve("changes/v2.txt", "Version 1.1\n- new map\n- faster loading\n");
    // A delta path is taken below the directory of its file.
    Serve("data/deltas/big.pak.delta", Gzip(delta_));
    Serve(kClosePath, "closed\n");
}

void PatchServer::BuildDelta() {
    // The new pack holds the old one's pieces in another order with a new block in the middle.
    const std::string& old = old_.at("data/big.pak");
    std::string delta(4, '\0');
    std::string rebuilt;
    const size_t pieces = kPackSize / kPackPiece;
    std::string commands;
    // Each copy command is a length and an offset into the old pack. For i = 3 the piece is 21 %
    // 16 = 5, so the offset is 81920.
    for (size_t i = 0; i < pieces; ++i) {
        const size_t piece = (i * 7) % pieces;  // 7 and 16 are coprime: every piece once
        PutBigEndian(commands, static_cast<uint32_t>(kPackPiece));
        PutBigEndian(commands, static_cast<uint32_t>(piece * kPackPiece));
        rebuilt += old.substr(piece * kPackPiece, kPackPiece);
        // The new block follows the ninth piece. Its length is written negated, which tells it
        // from a copy: 1000 becomes FF FF FC 18, and the bytes themselves come next.
        if (i == pieces / 2) {
            const std::string insert = Noise(kPackInsertSize, 15);
            PutBigEndian(commands, static_cast<uint32_t>(-static_cast<int32_t>(insert.size())));
            commands += insert;
            rebuilt += insert;
        }
    }
    // The rebuilt size, 262144 + 1000 = 263144, stands before the commands but is known only after
    // the loop, so the commands are gathered in a string of their own.
    PutBigEndian(delta, static_cast<uint32_t>(rebuilt.size()));
    delta_ = delta + commands;
    new_["data/big.pak"] = rebuilt;
}

// Writes only the last part of the path into the manifest, so the caller must have opened the
// Directory elements that match the rest.
void PatchServer::AddFile(std::string& xml, const std::string& indent, const std::string& path,
                          bool compressed, bool timeChanged) {
    const std::string& bytes = new_.at(path);
    const std::string body = compressed ? Gzip(bytes) : bytes;
    Serve(path, body);
    // A file whose time did not change carries the old file's time, so that it compares as
    // current.
    const int64_t stamp = timeChanged ? kNewStamp : kOldTime;
    xml += indent + "<File Name=\"" + FileName(path) + "\" TotalSize=\"" +
           std::to_string(bytes.size()) + "\" DownloadSize=\"" + std::to_string(body.size()) +
           "\" TimeStamp=\"" + TimeStampText(stamp) + "\" CRC=\"" + std::to_string(Crc(bytes)) +
           "\"" + (compressed ? "" : " Compressed=\"false\"");

    const bool installed = path != "addons/extra.bin";
    const auto old = old_.find(path);
    const bool differs = old == old_.end() || old->second != bytes;
    // The pack is counted by its delta, 1140 bytes before compression, though the full file is
    // served as well. The DeltaFile's CRC is that of the old pack, while the File's CRC is that of
    // the new one.
    if (path == "data/big.pak") {
        const std::string gz = Gzip(delta_);
        xml += ">\n" + indent + "  <DeltaFile FilePath=\"deltas/big.pak.delta\" DownloadSize=\"" +
               std::to_string(gz.size()) + "\" TotalSize=\"" + std::to_string(delta_.size()) +
               "\" CRC=\"" + std::to_string(Crc(old->second)) + "\"/>\n" + indent + "</File>\n";
        bytesToDownload_ += static_cast<uint32_t>(gz.size());
        bytesToDecompress_ += static_cast<uint32_t>(delta_.size());
        return;
    }
    xml += "/>\n";
    // An uncompressed file counts for the download only: the readme adds 600 bytes there and 0 to
    // decompress.
    if (installed && differs) {
        bytesToDownload_ += static_cast<uint32_t>(body.size());
        bytesToDecompress_ += compressed ? static_cast<uint32_t>(bytes.size()) : 0;
    }
}

// Takes paths with or without a leading slash, since kManifestPath has one and the tree's paths do
// not.
void PatchServer::Serve(const std::string& remotePath, const std::string& bytes) {
    const std::string relative = remotePath[0] == '/' ? remotePath.substr(1) : remotePath;
    WriteFile(nginx_.file(relative), bytes);
}

void PatchServer::WriteOldTree(const std::string& directory) const {
    for (const auto& [path, bytes] : old_) {
        WriteFile(directory + "/" + path, bytes);
        // Set after the write, which would otherwise leave the current time on the file.
        SetModificationTime(directory + "/" + path, kOldTime);
    }
}

// Only regular files are entered, so an empty directory left behind does not show in a comparison
// of trees.
GameTree ReadTree(const std::string& directory) {
    GameTree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            tree[std::filesystem::relative(entry.path(), directory).string()] =
                ReadFile(entry.path().string());
        }
    }
    return tree;
}

}  // namespace testing_support
