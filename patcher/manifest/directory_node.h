// DirectoryNode: one directory on the local disk (and its path on the server) holding files and
// further directories. Its children are built with a factory of its own that knows only
// "Directory" and "File", so distributions and change logs inside a directory are ignored.
// Ownership and threads as for every ManifestNode.
#pragma once

#include <optional>
#include <string>

#include "patcher/manifest/manifest_node.h"

class DirectoryNode : public ManifestNode {
  public:
    DirectoryNode();
    ~DirectoryNode() override;

    bool Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
               const char* parentLocalPath, const char* parentRemotePath,
               Distribution* distribution) override;
    bool Scan(uint32_t flags, Distribution* context, const char* parentPath) override;
    // Reads LocalName.
    bool ParseElement(xmlNode* element) override;
    uint32_t SumTotalSize(Distribution* context, uint32_t flags) override;
    uint32_t SumDownloadSize(Distribution* context, uint32_t flags) override;
    uint64_t MaxSpaceNeeded(Distribution* context, uint32_t flags) override;
    // 1 when nothing below needs an update; else creates the directory and downloads the
    // children until a stop code or a cancel.
    int Download(uint32_t flags, Distribution* context, const char* parentPath) override;
    // RemoveDeleted on each child with this directory's path, until the engine is cancelled.
    bool RemoveDeleted(const char* parentPath) override;
    bool HasLocalFile(const char* parentPath) override;
    uint32_t CountFiles(Distribution* context, uint32_t flags) override;
    uint32_t SumFileSizes(Distribution* context, uint32_t flags) override;

    // The directory on disk: the local path when it is a drive path (the directory that
    // contains this one), else parentPath, else the current directory; then a backslash and the
    // local name, unless the local name is "." (the node stands for that directory itself).
    // Empty without a local name; absent when the result is longer than 255 characters.
    std::optional<std::string> ComposeDirectoryPath(const char* parentPath) const;
};

// A DirectoryNode for "Directory", a FileNode for "File" (any letter case); null otherwise.
std::unique_ptr<ManifestNode> CreateDirectoryChild(const xmlNode* element, ManifestHost* host);
