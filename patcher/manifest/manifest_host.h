// ManifestHost: what the manifest tree and its file entries ask of the engine that owns them:
// downloads, the server and directories of the run, the self-update steps, scan progress, and
// the file entries themselves (made above this level). The driver implements it; a tree holds
// it as a borrowed pointer and never outlives it. Called on the thread that builds or walks the
// tree.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "patcher/transfer/transfer_events.h"

struct DownloadRequest;
class ManifestNode;
class TransferEstimator;

class ManifestHost : public TransferEvents {
  public:
    virtual int GetToFile(const DownloadRequest& request) = 0;
    // The body as text, at most size - 1 bytes; absent when the download fails.
    virtual std::optional<std::string> DownloadToMemory(uint32_t size, const char* server, int port,
                                                        const char* remotePath, int compressed) = 0;
    virtual const char* GetServerHost() const = 0;
    virtual int GetServerPort() const = 0;
    virtual const char* GetStartDirectory() const = 0;
    virtual const char* GetDistributionPath(const char* name) = 0;
    virtual TransferEstimator* GetTransferEstimator() = 0;
    virtual bool RefreshTimeEstimate() = 0;
    virtual bool ScanProgressStep() = 0;
    virtual bool OnWarning(const char* text) = 0;
    virtual bool OnStop() = 0;
    virtual bool RequestRestart(const char* path, int patcherFlag) = 0;
    virtual void RegisterPatcherUpdate(const char* newExecutable, const char* target) = 0;
    // The hex SHA-256 the manifest gives for the patcher's own file, or null: a restart starts a
    // registered new patcher only when its bytes match it.
    virtual void SetPatcherDigest(const char* sha256) = 0;
    // True when the manifest was verified against the release key: everything it names must
    // then come with a SHA-256 to be used (external manifests, change texts, executables).
    virtual bool RequiresDigests() const = 0;
    virtual void CopyPatcherFile(const char* source, const char* destination, bool wait) = 0;
    // A new file entry for a "File" element of the tree.
    virtual std::unique_ptr<ManifestNode> CreateFileNode() = 0;
    // True when the scan is to check every file by CRC-32 whatever its time stamp says.
    virtual bool VerifiesEveryFile() const { return false; }
    // Change texts fetched and accepted in this run, by ChangeTextKey: the product and the
    // distribution that name the same text share one download.
    virtual const std::string* KnownChangeText(const std::string& key) const {
        (void)key;
        return nullptr;
    }
    virtual void KeepChangeText(const std::string& key, const std::string& text) {
        (void)key;
        (void)text;
    }
    // The local paths of the files the tree installs, as its scans meet them: a file the
    // manifest marks Delete is never removed while another entry installs it under that name.
    virtual void NoteInstalledPath(const std::string& path) { (void)path; }
    virtual bool IsInstalledPath(const std::string& path) const {
        (void)path;
        return false;
    }

  protected:
    ~ManifestHost() = default;
};

// What names one change text: where it is fetched from, how it is read, and the SHA-256 it
// must match. What is kept under it is the text read with the largest limit of any reader
// (kChangeTextKeptLimit); each reader cuts it to its own (CutChangeText).
std::string ChangeTextKey(const char* server, int port, const char* remotePath, bool compressed,
                          int32_t downloadSize, const char* sha256);
constexpr size_t kChangeTextKeptLimit = 65536;
// A kept text as a reader with that limit reads it: a DownloadSize of 1 or more already cut it.
std::string CutChangeText(const std::string& kept, int32_t downloadSize, size_t limit);
