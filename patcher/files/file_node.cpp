/*
 * Turns a File element into a node with composed paths, sizes, checksums and a list of delta
 * offers, then answers the tree's size and count queries from that state. Parse fills the fields
 * and builds the delta list, Scan runs the disk checks, and FindDeltaSource points matchedDelta_
 * at one offer in that list. From then on the size sums report the delta instead of the whole
 * file. The option bytes are shared by the queries: each marks what it has counted, and a new pass
 * gets figures only after SetOption has cleared those bytes.
 */
#include "patcher/files/file_node.h"

#include <strings.h>

#include "patcher/files/file_ops_local.h"
#include "patcher/signing/sha256.h"

#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/manifest/path_macros.h"
#include "platform/path.h"

// Unlinks one record per step: the move assignment empties rest->next before it deletes the old
// record, so each nested destructor finds no successor. Letting next destroy itself would recurse
// once per record and use stack in proportion to the list.
DeltaSource::~DeltaSource() {
    std::unique_ptr<DeltaSource> rest = std::move(next);
    while (rest) {
        rest = std::move(rest->next);
    }
}

// A non-empty value wins over parentPath: name "a.dll", value "data" and parent "base" give
// data\a.dll, and base is used only when value is null or empty. Without a name the result is the
// plain value or the parent, but a macro value gives nothing. The result is absent when no part is
// left to build from.
Text ComposeFilePath(const char* name, const char* value, const char* parentPath) {
    bool hasName = name != nullptr && *name != '\0';
    Text ownName = hasName ? Text(name) : std::nullopt;
    if (value != nullptr && *value != '\0') {
        PathMacro macro = FindPathMacro(value);
        // The home directory adds no prefix, so the bare name is returned and parentPath is not
        // consulted either.
        if (macro == PathMacro::HomeDirectory) {
            return ownName;
        }
        if (macro == PathMacro::Desktop || macro == PathMacro::StartMenu ||
            macro == PathMacro::WindowsHome) {
            Text folder = MacroFolder(macro);
            if (!folder) {
                return ownName;
            }
            return hasName ? Text(JoinPath(folder->c_str(), name)) : std::nullopt;
        }
        return hasName ? Text(JoinPath(value, name)) : Text(value);
    }
    if (parentPath != nullptr && *parentPath != '\0') {
        return hasName ? Text(JoinPath(parentPath, name)) : Text(parentPath);
    }
    return ownName;
}

FileNode::FileNode() = default;

FileNode::~FileNode() = default;

// An obsolete file never needs an update, even with needsUpdate_ set; its removal is counted
// separately in CountFiles.
bool FileNode::NeedsUpdate(Distribution*, uint32_t flags) {
    return IsSelected(flags) && needsUpdate_;
}

bool FileNode::Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previous,
                     const char* localBase, const char* remoteBase, Distribution* distribution) {
    SetDistribution(distribution);
    ManifestNode::Parse(element, parent, previous, localBase, remoteBase, distribution);
    ParseElement(element);

    // The attribute values are taken out before the members are overwritten with composed paths,
    // because each DeltaFile below must combine the same uncomposed values with its own file name.
    Text localValue = std::move(localPath_);
    Text remoteValue = std::move(remotePath_);
    // Every work name (".gz", ".new", "_delta", the temporary name) is made from these, so they
    // stay beside the file.
    if (!AcceptName("file name", localName_ ? localName_->c_str() : GetName(), false) ||
        !AcceptName("file TempFilename", TextOrNull(tempFilename_), false) ||
        !AcceptLocalPath("file LocalPath", TextOrNull(localValue))) {
        needsUpdate_ = false;
        return false;
    }
    if (localName_) {
        localPath_ = ComposeFilePath(localName_->c_str(), TextOrNull(localValue), localBase);
    } else {
        localPath_ = ComposeFilePath(GetName(), TextOrNull(localValue), localBase);
        // Has to happen before the delta loop: ReadDeltaSource derives the delta's local name from
        // localName_ and returns null without one.
        localName_ = name_;
    }
    remotePath_ = ComposeFilePath(GetName(), TextOrNull(remoteValue), remoteBase);

    // Appending at the tail keeps the offers in manifest order, which matters because DeltaFrom
    // takes the first one that fits. Skipped children leave no gap in the list.
    DeltaSource* last = nullptr;
    for (xmlNode* child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !IsNamed(child, "DeltaFile")) {
            continue;
        }
        std::unique_ptr<DeltaSource> source =
            ReadDeltaSource(child, TextOrNull(localValue), TextOrNull(remoteValue), remoteBase);
        if (!source) {
            continue;
        }
        DeltaSource* added = source.get();
        if (last != nullptr) {
            last->next = std::move(source);
        } else {
            deltaSources_ = std::move(source);
        }
        last = added;
    }

    if (!localPath_) {
        needsUpdate_ = false;
    }
    obsolete_ = deleteFlag_;
    return true;
}

std::unique_ptr<DeltaSource> FileNode::ReadDeltaSource(const xmlNode* element,
                                                       const char* localValue,
                                                       const char* remoteValue,
                                                       const char* remoteBase) const {
    Text filePath = ReadStringAttribute(element, "FilePath", nullptr);
    if (!HasText(filePath) || !localName_) {
        return nullptr;
    }
    Text server = ReadStringAttribute(element, "Server", nullptr);
    if (!server) {
        server = CopyText(GetServer());
    }
    if (!server) {
        return nullptr;
    }
    auto source = std::make_unique<DeltaSource>();
    source->server = std::move(server);
    source->port = ReadIntAttribute(element, "Port", 0);
    // Port 0 counts as not given, so an explicit 0 also falls back to the node's port.
    if (source->port == 0) {
        source->port = GetPort();
    }
    std::string deltaName = *localName_ + "_delta";
    source->remotePath = ComposeFilePath(filePath->c_str(), remoteValue, remoteBase);
    // For LocalName "a.dll" the data is named "a.dll_delta". No parent base is passed, so without
    // a LocalPath value this stays a bare name, whereas the remote path does fall back to
    // remoteBase.
    source->localPath = ComposeFilePath(deltaName.c_str(), localValue, nullptr);
    source->name = std::move(deltaName);
    source->downloadSize = ReadIntAttribute(element, "DownloadSize", 0);
    source->totalSize = ReadIntAttribute(element, "TotalSize", 0);
    source->crc = static_cast<uint32_t>(ReadIntAttribute(element, "CRC", 0));
    const Text format = ReadStringAttribute(element, "Format", nullptr);
    source->format = ParseDeltaFormat(format ? format->c_str() : nullptr);
    return source;
}

bool FileNode::ParseElement(xmlNode* element) {
    // The numbers used below are positions in this list, so inserting or reordering a name means
    // renumbering the reads.
    const AttributeLookup attributes(
        element, {"LocalName", "TotalSize", "DownloadSize", "TimeStamp", "Restart", "TempFilename",
                  "CRC", "SHA256", "Compressed"});
    localName_ = attributes.String(0, nullptr);
    totalSize_ = attributes.Int(1, 0);
    downloadSize_ = attributes.Int(2, 0);
    Text timeStamp = attributes.String(3, nullptr);
    timeStamp_ = timeStamp ? ParseTimeStamp(timeStamp->c_str()) : 0;
    restart_ = attributes.Bool(4, false);
    tempFilename_ = attributes.String(5, nullptr);
    crc_ = static_cast<uint32_t>(attributes.Int(6, 0));
    // Tells a missing CRC attribute from one whose value is 0, which crc_ alone cannot do.
    hasCrc_ = HasText(attributes.String(6, nullptr));
    // Hex of the installed bytes, kept as the bytes; older manifests lack it, and a malformed
    // one is ignored rather than failing every install.
    Text sha256 = attributes.String(7, nullptr);
    Sha256Digest digest;
    if (sha256 && ParseSha256Hex(*sha256, &digest)) {
        sha256_ = digest;
    }
    compressed_ = attributes.Bool(8, true) ? 1 : 0;
    // An uncompressed file is transferred at its full size, so TotalSize 5000 without a
    // DownloadSize gives 5000 for both. A compressed file keeps 0, since its transfer size cannot
    // be derived.
    if (compressed_ == 0 && downloadSize_ == 0 && totalSize_ != 0) {
        downloadSize_ = totalSize_;
    }
    // Without a server CRC there is nothing to compare; only Restart forces the check.
    if (UsesCrc() && crc_ == 0) {
        useCrc_ = kUseCrcNo;
    }
    return true;
}

std::optional<std::string> FileNode::GetSha256() const {
    return sha256_ ? std::optional<std::string>(Sha256Hex(*sha256_)) : std::nullopt;
}

// Restart overrides the node's CRC setting, so this still answers true after ParseElement has
// stored kUseCrcNo.
bool FileNode::UsesCrc() {
    return restart_ || ManifestNode::UsesCrc();
}

bool FileNode::IsSelected(uint32_t) const {
    return !obsolete_;
}

std::optional<std::string> FileNode::PathIn(const Text& fileName, const char* dir) const {
    if (!fileName) {
        return std::nullopt;
    }
    std::string path;
    if (platform::IsAbsolutePath(fileName->c_str()) || dir == nullptr || *dir == '\0') {
        path = *fileName;
    } else {
        path = JoinPath(dir, fileName->c_str());
    }
    // A cut path would name some other file; such a file is not handled at all.
    if (path.size() > kMaxFilePath) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> FileNode::LocalFilePath(const char* dir) const {
    return PathIn(localName_, dir);
}

std::optional<std::string> FileNode::TempFilePath(const char* dir) const {
    return PathIn(tempFilename_, dir);
}

// True also means skipped or cancelled, so it does not prove that a check ran. The scanned byte
// blocks a repeat under any flags, while the scanned-once byte blocks only walks that pass
// kWalkSkipScannedOnce; clearing just the first lets other walks check the file again.
bool FileNode::Scan(uint32_t flags, Distribution*, const char* dir) {
    if (IsCancelled() || ((flags & kWalkSkipScannedOnce) && options_[kOptionScannedOnce]) ||
        options_[kOptionScanned]) {
        return true;
    }
    options_[kOptionScannedOnce] = 1;
    options_[kOptionScanned] = 1;
    // Not among the files to check: it only looks for a copy to remove.
    if (obsolete_) {
        ScanObsolete(dir);
        return true;
    }
    ScanFile(dir);
    if (host_ != nullptr) {
        host_->ScanProgressStep();
    }
    return true;
}

uint32_t FileNode::SumTotalSize(Distribution* context, uint32_t flags) {
    if (options_[kOptionTotalSizeCounted] || (flags & kWalkZeroSize) ||
        !NeedsUpdate(context, flags)) {
        return 0;
    }
    // Set only after NeedsUpdate agreed, so a file that is current now can still be counted later
    // in the pass. From here the file is used up even if the filters below answer 0.
    options_[kOptionTotalSizeCounted] = 1;
    if (flags & kWalkDeltaOnly) {
        return matchedDelta_ ? static_cast<uint32_t>(matchedDelta_->totalSize) : 0;
    }
    if (matchedDelta_) {
        return static_cast<uint32_t>(matchedDelta_->totalSize);
    }
    if ((flags & kWalkCompressedOnly) && compressed_ == 0) {
        return 0;
    }
    return static_cast<uint32_t>(totalSize_);
}

uint32_t FileNode::SumDownloadSize(Distribution* context, uint32_t flags) {
    if (options_[kOptionDownloadSizeCounted] || !NeedsUpdate(context, flags)) {
        return 0;
    }
    options_[kOptionDownloadSizeCounted] = 1;
    // Kept bytes belong to the whole file's body and are no help to a delta, hence 0 with a match.
    // The 64-bit count is capped, not wrapped: 4294967296 is reported as 4294967295. This query
    // marks the same byte as the full sum, so the byte must be cleared between the two.
    if (flags & kWalkKeptOnly) {
        return matchedDelta_ ? 0
                             : static_cast<uint32_t>(std::min<uint64_t>(keptBytes_, UINT32_MAX));
    }
    return GetDownloadSize();
}

uint64_t FileNode::MaxSpaceNeeded(Distribution* context, uint32_t flags) {
    // Summed in 64 bits because two 32-bit sizes can exceed 32 bits together. With TotalSize 3000
    // and a download of 1000 the answer is 4000 while an update is due, else 3000.
    uint64_t space = static_cast<uint32_t>(totalSize_);
    if (NeedsUpdate(context, flags)) {
        space += GetDownloadSize();
    }
    return space;
}

uint32_t FileNode::CountFiles(Distribution* context, uint32_t flags) {
    // A copy to remove is work for a patch run like a file to install.
    if (obsolete_) {
        return (flags & kWalkNeedsUpdate) && IsRemovalPending() ? 1 : 0;
    }
    if (!IsSelected(flags)) {
        return 0;
    }
    // This branch neither reads nor sets the option bytes, so repeated calls follow the current
    // state of the node.
    if (flags & kWalkNeedsUpdate) {
        return NeedsUpdate(context, flags) && IsCountable() ? 1 : 0;
    }
    if (((flags & kWalkSkipScannedOnce) && options_[kOptionScannedOnce]) ||
        ((flags & kWalkSkipScanned) && options_[kOptionScanned]) || options_[kOptionCounted]) {
        return 0;
    }
    options_[kOptionCounted] = 1;
    return 1;
}

uint32_t FileNode::SumFileSizes(Distribution*, uint32_t flags) {
    if (obsolete_ || !IsSelected(flags) ||
        ((flags & kWalkSkipScannedOnce) && options_[kOptionScannedOnce]) ||
        ((flags & kWalkSkipScanned) && options_[kOptionScanned]) || options_[kOptionCounted]) {
        return 0;
    }
    // The same byte as in CountFiles: once either has counted the file, the other answers 0 until
    // the byte is cleared.
    options_[kOptionCounted] = 1;
    return static_cast<uint32_t>(totalSize_);
}

void FileNode::SetOption(int index, uint8_t value) {
    ManifestNode::SetOption(index, value);
    if (index >= 0 && index < kOptionCount) {
        options_[index] = value;
    }
}

DeltaSource* FileNode::DeltaFrom(uint32_t crc) const {
    // An offer in an encoding this patcher cannot decode is passed over like one for another
    // version: a later offer may fit, else the whole file is downloaded.
    for (DeltaSource* source = deltaSources_.get(); source; source = source->next.get()) {
        if (source->crc == crc && source->format != DeltaFormat::kUnknown) {
            return source;
        }
    }
    return nullptr;
}

bool FileNode::FindDeltaSource(const char* dir) {
    // A CRC of 0 stands for no known checksum, so it is never matched against an offer.
    if (localExists_ && localCrc_ != 0) {
        if (DeltaSource* source = DeltaFrom(localCrc_)) {
            matchedDelta_ = source;
            // Reset here because an earlier search may have chosen the installed library as the
            // base.
            deltaFromInstalledLibrary_ = false;
            return true;
        }
    }
    // The staged library may be missing or stale while the library in use is the version a
    // delta was made from: that one is then the base, and the result goes to the staged name.
    if (!deltaSources_ || !localName_ || strcasecmp(localName_->c_str(), kStagedLibraryName) != 0) {
        return false;
    }
    const uint32_t installedCrc = ComputeFileCrc(dir, kLibraryName);
    DeltaSource* source = installedCrc != 0 ? DeltaFrom(installedCrc) : nullptr;
    if (source == nullptr) {
        return false;
    }
    LogFormatted(host_, "The delta for %s applies to the installed %s\n", GetLocalName(),
                 kLibraryName);
    // Borrowed from deltaSources_, so the list must stay unchanged while a match is held.
    matchedDelta_ = source;
    deltaFromInstalledLibrary_ = true;
    return true;
}

// A hook for derived types: answering false drops the file from the needs-update count.
bool FileNode::IsCountable() {
    return true;
}

// Follows the current match, so sums taken before and after FindDeltaSource can differ for the
// same file.
uint32_t FileNode::GetDownloadSize() {
    return static_cast<uint32_t>(matchedDelta_ ? matchedDelta_->downloadSize : downloadSize_);
}
