// FileNode: one File element of the manifest. It holds what the server says about the file
// (names, sizes, time stamp, CRC-32, the delta patches on offer), what the last check found on
// the local disk, and per-pass option bytes that keep a file from being counted or scanned
// twice in one pass. Created by the node factories and owned by its tree like every
// ManifestNode; parsed on the validating thread, afterwards used only by the worker.
// file_node.cpp holds the attributes, paths and counting; the checks, the download and the
// delta patching live in their own files beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "patcher/files/delta_format.h"
#include "patcher/install/install.h"
#include "patcher/manifest/manifest_node.h"
#include "patcher/signing/sha256.h"

class ManifestHost;
class WholeFileQueue;
struct WholeFileJob;

// Option bytes of a FileNode.
constexpr int kOptionScanned = 0;
constexpr int kOptionCounted = 1;
constexpr int kOptionDownloadSizeCounted = 2;
constexpr int kOptionTotalSizeCounted = 3;
constexpr int kOptionScannedOnce = 5;
constexpr int kOptionCount = 8;

// Longest file path the file operations work with (they keep paths in 512-byte buffers).
constexpr size_t kMaxFilePath = 511;

// One downloadable component: server, port, remote and local path, sizes and CRC-32.
class DownloadSource {
  public:
    DownloadSource() = default;
    virtual ~DownloadSource() = default;
    DownloadSource(const DownloadSource&) = delete;
    DownloadSource& operator=(const DownloadSource&) = delete;

    Text server;
    int32_t port = 0;
    Text remotePath;
    Text localPath;
    Text name;
    int32_t downloadSize = 0;
    int32_t totalSize = 0;
    uint32_t crc = 0;
    int32_t compressed = 1;
    bool reporting = true;
};

// A delta patch from one older version of a file (the CRC-32 of that version is crc). Each
// record owns the one after it; destroying the head destroys the list, iteratively.
class DeltaSource : public DownloadSource {
  public:
    ~DeltaSource() override;

    // Downloads the delta data for the file of node lying in dir: 0, -1 (no name), 44 (missing
    // or wrong-sized result) or the download layer's failure code.
    int DownloadDelta(ManifestHost* patcher, const char* dir);

    DeltaFormat format = DeltaFormat::kCopyInsert;
    std::unique_ptr<DeltaSource> next;
};

// "%s\%s" of the path macro or value and name; see file_node.cpp for the cases.
Text ComposeFilePath(const char* name, const char* value, const char* parentPath);

class FileNode : public ManifestNode {
  public:
    FileNode();
    ~FileNode() override;

    // Slots of ManifestNode that a file overrides.
    bool NeedsUpdate(Distribution* context, uint32_t flags) override;  // 2
    bool Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previous,
               const char* localBase, const char* remoteBase,
               Distribution* distribution) override;  // 5
    bool UsesCrc() override;                          // 7
    // Once per pass: ScanFile, then the files-done step.
    bool Scan(uint32_t flags, Distribution* context, const char* dir) override;  // 12
    bool ParseElement(xmlNode* element) override;                                // 14
    uint32_t SumTotalSize(Distribution* context, uint32_t flags) override;       // 15
    uint32_t SumDownloadSize(Distribution* context, uint32_t flags) override;    // 16
    uint64_t MaxSpaceNeeded(Distribution* context, uint32_t flags) override;     // 17
    // Downloads and installs the file: 0, 44 (bad file), 120 (cancelled) or the download
    // layer's failure code (file_download.cpp). With a parallel queue, a plain whole-file
    // download is only started here and answers 0; its end comes through FinishWholeFile.
    int Download(uint32_t flags, Distribution* context, const char* dir) override;  // 18
    uint32_t CountFiles(Distribution* context, uint32_t flags) override;            // 20
    uint32_t SumFileSizes(Distribution* context, uint32_t flags) override;          // 21
    void SetOption(int index, uint8_t value) override;                              // 27
    // A file the manifest marks Delete: removes the local copy the scan noted, unless another
    // entry installs that name (file_download.cpp). Slot 19.
    bool RemoveDeleted(const char* dir) override;
    // The local file is present (a deleted one too): the player has what holds this entry.
    bool HasLocalFile(const char* dir) override;

    // Slots a file adds.
    // Discrepancy C of the local file: true when its CRC-32 differs from the server's.
    virtual bool CheckCrc(const char* dir);  // 31
    // Makes the first delta whose crc equals the local CRC-32 the matched one.
    virtual bool FindDeltaSource(const char* dir);  // 32
    // Downloads and applies the matched delta; a result code. With patcherFlag (the file is the
    // patcher) the running executable is left alone: the version the delta fits is duplicated
    // under the other name and rebuilt there.
    virtual int ApplyDelta(bool patcherFlag, const char* dir);  // 33
    virtual bool IsCountable();                                 // 34
    // The matched delta's download size, else the file's.
    virtual uint32_t GetDownloadSize();  // 35

    // LocalName itself when it is a drive path or dir is empty, else dir\LocalName. Absent
    // without a LocalName and when the path would be longer than 511 characters.
    std::optional<std::string> LocalFilePath(const char* dir) const;
    // The same with TempFilename.
    std::optional<std::string> TempFilePath(const char* dir) const;
    // False for a file that is to be removed (Obsolete); the flags play no part.
    bool IsSelected(uint32_t flags) const;

    // The checks of the local file (file_checks.cpp).
    void ScanFile(const char* dir);
    // For a file the manifest marks Delete: notes a local copy to remove, a regular file below
    // the game directory.
    void ScanObsolete(const char* dir);
    // A local copy of a file the manifest marks Delete waits for the download phase to remove it.
    bool IsRemovalPending() const;
    bool CheckFile(const char* dir);
    bool CheckSize(const char* dir);
    bool CheckTime(const char* dir);
    // The CRC check of dir\name (the local file without a name; only that one is stamped).
    bool CheckTempCrc(const char* dir, const char* name);
    uint32_t ComputeFileCrc(const char* dir, const char* name);
    bool GetLocalFileSize(const char* dir, uint32_t* size, bool useTemporaryName);
    bool GetLocalFileTime(const char* dir, int64_t* time);
    bool SetLocalFileTime(const char* dir, bool useTemporaryName);
    bool IsRunningExecutable(const char* name);
    // "year:month:day:hour:minute:second" of a UTC calendar time, as seconds since the epoch;
    // 0 without text.
    static int64_t ParseTimeStamp(const char* text);
    // Rebuilds target from the delta data and the old version (target's own content, or
    // oldVersion when given), proved and renamed over target (file_delta.cpp).
    bool CombineDelta(const char* target, const uint8_t* data, size_t length,
                      const char* oldVersion = nullptr,
                      DeltaFormat format = DeltaFormat::kCopyInsert);

    // The queue that runs whole-file downloads beside the walk (the driver's), or none: every
    // download then happens in place. Borrowed; it outlives every walk of the tree.
    void SetWholeFileQueue(WholeFileQueue* queue) { queue_ = queue; }
    // The end of this node's download that ran beside the walk, on the walking thread: the
    // node is marked current as after a download in place. Answers what Download would have.
    int FinishWholeFile(int result, const WholeFileJob& job);

    // Records what a check found on the local disk.
    void SetLocalState(bool exists, uint32_t size, uint32_t crc) {
        localExists_ = exists;
        localSize_ = size;
        localCrc_ = crc;
    }

    // State, for the phases and the tests.
    bool GetLocalExists() const { return localExists_; }
    uint32_t GetLocalCrc() const { return localCrc_; }
    uint32_t GetLocalSize() const { return localSize_; }
    const DeltaSource* GetDeltaSources() const { return deltaSources_.get(); }
    const DeltaSource* GetMatchedDelta() const { return matchedDelta_; }
    const char* GetTempFilename() const { return TextOrNull(tempFilename_); }
    bool IsDeltaAvailable() const { return deltaAvailable_; }
    int32_t GetTotalSize() const { return totalSize_; }
    int32_t GetFileDownloadSize() const { return downloadSize_; }
    int64_t GetTimeStamp() const { return timeStamp_; }
    uint32_t GetCrc() const { return crc_; }
    bool HasCrc() const { return hasCrc_; }
    // The SHA-256 of the installed bytes as the manifest gives it, in lower-case hex; absent
    // when the manifest gives none (or a malformed one).
    std::optional<std::string> GetSha256() const;
    bool HasSha256() const { return sha256_.has_value(); }
    // What an install of this file must write: the manifest's size (when not 0), CRC-32 (when
    // it gives one), SHA-256 (when it gives one) and the stamp of its time (file_checks.cpp).
    InstallProof GetInstallProof() const;
    int32_t GetCompressed() const { return compressed_; }
    bool IsObsolete() const { return obsolete_; }
    bool GetRestart() const { return restart_; }
    uint8_t GetOption(int index) const {
        return index >= 0 && index < kOptionCount ? options_[index] : 0;
    }

  private:
    // A DeltaSource for a DeltaFile element, or null when it has no FilePath or no server.
    std::unique_ptr<DeltaSource> ReadDeltaSource(const xmlNode* element, const char* localValue,
                                                 const char* remoteValue,
                                                 const char* remoteBase) const;
    std::optional<std::string> PathIn(const Text& fileName, const char* dir) const;
    // The first delta offered from the version whose CRC-32 is crc, or null.
    DeltaSource* DeltaFrom(uint32_t crc) const;
    // CheckSize and CheckTime on what an open of the local file found; absent: it did not open
    // (file_checks.cpp).
    bool CompareSize(std::optional<uint32_t> size);
    bool CompareTime(std::optional<int64_t> localTime);
    // The file_download.cpp steps after the new version is in place, and the answer for a
    // download the queue did not start because the run had stopped.
    int FinishInstall(const char* dir, Distribution* context, const char* target,
                      bool intoTemporary, bool patcherFlag);
    int StoppedBeforeStart(int stopResult);
    int DownloadBesideWalk(Distribution* context, const char* dir, const std::string& target);
    // What an earlier run kept of the whole file's body for localPath, 0 when nothing.
    uint64_t FindKeptBytes(const std::string& localPath) const;

    bool localExists_ = false;
    uint32_t localCrc_ = 0;
    std::unique_ptr<DeltaSource> deltaSources_;
    DeltaSource* matchedDelta_ = nullptr;
    Text tempFilename_;
    bool deltaAvailable_ = false;
    // Of the whole file's download, the bytes an earlier run kept (as the last scan found them).
    uint64_t keptBytes_ = 0;
    int32_t totalSize_ = 0;
    int32_t downloadSize_ = 0;
    int64_t timeStamp_ = 0;
    uint32_t localSize_ = 0;
    uint32_t crc_ = 0;
    bool hasCrc_ = false;
    std::optional<Sha256Digest> sha256_;
    int32_t compressed_ = 1;
    bool obsolete_ = false;
    bool restart_ = false;
    // The matched delta's base is the library's installed name, not the staged one.
    bool deltaFromInstalledLibrary_ = false;
    // Where the scan found the local copy of an obsolete file; null when there is none.
    std::unique_ptr<std::string> removalPath_;
    uint8_t options_[kOptionCount] = {};
    WholeFileQueue* queue_ = nullptr;
    bool inFlight_ = false;  // started by the queue and not yet handed back
};
