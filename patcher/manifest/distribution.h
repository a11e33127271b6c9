// Distributions: the units of a patch that a player can have or not have. Each one is a
// DistributionNode in the manifest tree (holding its files and directories as children) and a
// Distribution handle (owning a DistributionRecord with its identity, server, selection and
// change log). The engine holds the top Distribution, which owns the whole node tree; a nested
// distribution's handle is owned by its node. Built on the validating thread, then used only by
// the worker; no locks.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "patcher/manifest/attributes.h"
#include "patcher/manifest/change_list.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/manifest/manifest_node.h"

class Distribution;
class DistributionNode;
class ManifestHost;

// Which selection SetSelected changes.
constexpr int kSelectionChosen = 0;
constexpr int kSelectionForced = 1;

struct DistributionRecord {
    Text name;
    Text title;
    Text remotePath;
    Text authClosePath;
    Text server;
    int32_t port = -1;
    bool optional = false;
    bool restricted = false;
    Text restrictedFile;
    bool restrictedFileFound = true;
    bool selected = false;
    bool forced = false;
    ManifestHost* host = nullptr;
    Distribution* owner = nullptr;
    std::unique_ptr<ChangeList> changeLog;
    DistributionNode* node = nullptr;
    // External manifests pulled into the tree below a top distribution so far.
    int externalManifests = 0;
    // In a verified release: the first entry of an external manifest that names bytes without
    // their SHA-256 (EntryWithoutDigest); that manifest is not merged, and the release is refused.
    std::string unprovedEntry;
    // The node of a top distribution (isTopNode), owned here; nested nodes own their handle.
    std::unique_ptr<DistributionNode> topNode;
};

class Distribution {
  public:
    Distribution();
    ~Distribution();
    Distribution(const Distribution&) = delete;
    Distribution& operator=(const Distribution&) = delete;

    // Builds the tree of a top distribution from the Product element; always true.
    bool Build(xmlNode* element, ManifestHost* host);

    const char* GetName() const;
    const char* GetTitle() const;
    ManifestHost* GetHost() const;
    // Own server, else the parent distribution's, else the engine's; null without any.
    const char* GetServer() const;
    // Own port when 1 or more, else the parent distribution's, else the engine's.
    int GetPort() const;
    bool IsOptional() const;
    bool IsRestricted() const;
    bool IsRestrictedFileFound() const;
    // (selected or forced) and the restricted file was found.
    bool IsActive() const;
    void SetSelected(bool value, int which);
    // This distribution and every distribution below it.
    void SetSelectedRecursive(bool value, int which);
    Distribution* GetFirstChildDistribution() const;
    Distribution* GetNextSiblingDistribution() const;
    // The distribution of the enclosing distribution node; null for the top.
    Distribution* GetParentDistribution() const;
    // Case-insensitive: this one, its next siblings and everything below them; null when none.
    Distribution* FindDistribution(const char* name);
    const char* GetLocalPath() const;
    uint32_t GetFlags() const;
    void SetFlags(uint32_t flags);

    // Node walks; a null context stands for this handle where the walk passes one.
    uint32_t SumTotalSize(Distribution* context, uint32_t flags);
    uint32_t SumDownloadSize(Distribution* context, uint32_t flags);
    uint64_t MaxSpaceNeeded(Distribution* context, uint32_t flags);
    uint32_t CountFiles(Distribution* context, uint32_t flags);
    uint32_t SumFileSizes(Distribution* context, uint32_t flags);
    // Scan(0x80) from the base directory, then CollectState.
    bool Scan(const char* fallbackDirectory);
    bool Rescan(uint32_t flags, const char* parentPath);
    int Download(const char* fallbackDirectory);
    // Removes the local copies of files the manifest marks Delete, from the base directory.
    bool RemoveDeleted(const char* fallbackDirectory);
    // Selects each optional distribution here and below that the player already has (a file of
    // it is on the disk), so that it is updated with the rest; each is looked at once per tree.
    void SelectInstalled(const char* fallbackDirectory);
    bool CollectState();
    void SetOption(int index, uint8_t value);

    // The directory the distribution's files are relative to: its local path, else the product
    // root, else fallback, else the start directory. Absent when it is longer than 255
    // characters.
    std::optional<std::string> GetBaseDirectory(const char* fallback) const;

    ChangeList* GetChangeList() const;
    void SetChangeList(std::unique_ptr<ChangeList> list);

    DistributionRecord& Record() { return *record_; }
    const DistributionRecord& Record() const { return *record_; }
    DistributionNode* GetNode() const { return record_->node; }

  private:
    std::unique_ptr<DistributionRecord> record_;
};

// Reads the distribution attributes of element into record (fields already set are kept) and
// settles optional and selected against the parent distribution.
void ReadDistributionAttributes(DistributionRecord& record, const xmlNode* element,
                                const Distribution* parent);

class DistributionNode : public ManifestNode {
  public:
    DistributionNode();
    ~DistributionNode() override;

    bool Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
               const char* parentLocalPath, const char* parentRemotePath,
               Distribution* distribution) override;
    // The children's state, then the restricted-file check.
    bool CollectChildState() override;
    bool Scan(uint32_t flags, Distribution* context, const char* parentPath) override;
    // Reads Root into the base path.
    bool ParseElement(xmlNode* element) override;
    uint32_t SumTotalSize(Distribution* context, uint32_t flags) override;
    uint32_t SumDownloadSize(Distribution* context, uint32_t flags) override;
    uint64_t MaxSpaceNeeded(Distribution* context, uint32_t flags) override;
    int Download(uint32_t flags, Distribution* context, const char* parentPath) override;
    // The active part's children and every child distribution, as Download walks them.
    bool RemoveDeleted(const char* parentPath) override;
    uint32_t CountFiles(Distribution* context, uint32_t flags) override;
    uint32_t SumFileSizes(Distribution* context, uint32_t flags) override;
    // Distribution::SelectInstalled for this node, its directory found as Scan finds it.
    void SelectInstalled(const char* parentPath);

    uint32_t GetFlags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    // The local path when it is a drive path, else fallback, else the current directory;
    // absent when longer than 255 characters.
    std::optional<std::string> GetFullPath(const char* fallback);

    // Reads the distribution attributes and Root, then pulls in an external manifest (a
    // childless element with RemotePath) or builds the children.
    bool BuildTree(xmlNode* element);
    bool BuildChildren(xmlNode* element);

  private:
    bool IncludeExternal();
    // The external document from memory, else from a downloaded file; *fileUnreadable tells
    // that the file arrived but did not parse (already reported).
    XmlDocument FetchExternal(const char* server, int port, const char* remotePath,
                              bool* fileUnreadable);
    bool MergeExternal(xmlNode* element);
    void ReadChangeLog(xmlNode* element);
    void InsertChangeText(int32_t version, const std::string& text);
    void CheckRestrictedFile();
    void ReportDigestRefused(const char* remotePath);
    void ReportFormatted(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    uint32_t flags_ = 2;
    // The SHA256 attribute of the element that names an external manifest.
    Text externalDigest_;
    // How many external manifests deep this node's content is being pulled in right now.
    int includeDepth_ = 0;
    std::unique_ptr<Distribution> ownDistribution_;
    bool installedLookedAt_ = false;  // SelectInstalled has looked at this distribution
};
