// The patch manifest of a release as XML text: the product, its distributions, directories and
// files with sizes, CRCs, time stamps, remote paths and delta offers, and the change texts.
// Pure functions over plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "publish/layout.h"

namespace publish {

struct DeltaOffer {
    uint32_t oldCrc = 0;        // CRC-32 of the old version the delta applies to
    std::string filePath;       // the DeltaFile's FilePath: below the file's remote directory
    uint32_t downloadSize = 0;  // gzip-compressed, as served
    uint32_t totalSize = 0;     // the delta data itself
    std::string format;         // the DeltaFile's Format; empty: copy/insert, no attribute
};

struct ManifestFile {
    std::string path;       // relative tree path, '/' separators
    std::string localName;  // name on the player's disk when it differs from the tree's
    uint32_t size = 0;
    uint32_t crc = 0;
    std::string sha256;     // of the installed bytes, lower-case hex
    std::string timeStamp;  // "year:month:day:hour:minute:second"
    bool compressed = true;
    uint32_t downloadSize = 0;
    std::string remoteDirectory;  // RemotePath value (content layout); empty: the tree's path
    std::vector<DeltaOffer> deltas;
    int distribution = -1;  // index into the layoutEntries; -1 the product
    // A file of an older version that this one dropped: written as a Delete entry, name only.
    bool deleted = false;
};

struct ManifestChanges {
    int32_t version = 0;
    std::string remotePath;
    uint32_t size = 0;   // of the text, which is served gzip-compressed
    std::string sha256;  // of the text (inflated), lower-case hex
};

struct ManifestModel {
    std::string product;
    int32_t version = 0;
    std::vector<DistributionLayout> distributions;
    std::vector<ManifestFile> files;  // sorted by path
    std::vector<ManifestChanges> changes;
    std::vector<std::string> mirrors;  // URLs, each written as a Mirror element
};

// "http://host[:port]" or "https://host[:port]" (a "/" after it allowed): what a patcher takes
// as a mirror of its server.
bool IsMirrorUrl(const std::string& url);

std::string ManifestXml(const ManifestModel& model);

// A name as it must stand in the manifest to reach its file over HTTP: the patcher sends remote
// paths as they are (escaping only blanks and bytes outside ASCII), so '%' and '#', which
// Windows names may hold, are percent-escaped; the server decodes them back. FromUrlName undoes
// it.
std::string UrlName(const std::string& name);
std::string FromUrlName(const std::string& name);

// Escapes text for a double-quoted XML attribute.
std::string XmlAttribute(const std::string& text);

// "1.2.0" → 1002000 (at most three numbers, each below 1000): the integer by which the engine
// orders change texts. False for anything else.
bool EncodeVersion(const std::string& version, int32_t* encoded);

// The manifest time of a file written at lastWrite (seconds, UTC): the fields of that moment in
// UTC. The engine reads a local file's clock 8 hours ahead of UTC-8 wall time, so these fields
// are exactly its reading of the file in the zone it was made for, and a file it stamped from
// them reads as current in every zone. Empty when the moment cannot be a manifest time.
std::string ManifestTimeStamp(int64_t lastWrite);

}  // namespace publish
