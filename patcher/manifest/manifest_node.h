// ManifestNode, the base of the manifest tree's three node kinds (distribution, directory and
// file), and the node factory. A node owns its first child and its next sibling; parent and
// previous sibling are borrowed links. Destroying a node destroys its sibling chain and every
// subtree below, iteratively, so that neither depth nor length can exhaust the stack. The tree
// is built on the thread that validates the manifest and afterwards walked only by the worker.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>

#include "patcher/manifest/attributes.h"
#include "patcher/transfer/result_codes.h"

class Distribution;
class ManifestHost;

// Walk and selection flags that the phases pass down the tree.
constexpr uint32_t kWalkSkipScannedOnce = 0x80;  // skip files any earlier pass scanned
constexpr uint32_t kWalkSkipScanned = 0x100;     // skip files scanned in this pass
constexpr uint32_t kWalkCompressedOnly = 0x800;  // total size of compressed files only
constexpr uint32_t kWalkNeedsUpdate = 0x20000;   // count files that need an update
constexpr uint32_t kWalkDeltaOnly = 0x40000;     // total size of matched delta data only
constexpr uint32_t kWalkZeroSize = 0x80000;      // total size 0 from every file
constexpr uint32_t kWalkKeptOnly = 0x100000;     // download size: the bytes already kept only

// The useCrc tri-state.
constexpr int kUseCrcNo = 0;
constexpr int kUseCrcYes = 1;
constexpr int kUseCrcInherit = 2;

// Deepest node the tree builds. One document cannot nest deeper than libxml2's own limit; the
// cap bounds trees that external manifests stack on top of each other, and with it the
// recursion of every walk.
constexpr int kMaxTreeDepth = 512;

class ManifestNode {
  public:
    explicit ManifestNode(bool isDistribution = false);
    ManifestNode(const ManifestNode&) = delete;
    ManifestNode& operator=(const ManifestNode&) = delete;

    // Virtual operations, in slot order.
    virtual ~ManifestNode();                                          // 0
    virtual bool IsDelete();                                          // 1
    virtual bool NeedsUpdate(Distribution* context, uint32_t flags);  // 2
    virtual bool HasEnvironmentFiles();                               // 3
    virtual bool ClearNeedsUpdate(Distribution* context);             // 4
    // Reads the common attributes and inherits the flags of parent.
    virtual bool Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
                       const char* parentLocalPath, const char* parentRemotePath,
                       Distribution* distribution);                             // 5
    virtual bool CrcScan(bool useCrc, uint32_t flags, const char* parentPath);  // 6
    virtual bool UsesCrc();                                                     // 7
    virtual bool SetIgnoreTimeStamp(bool value);                                // 8
    // Bottom-up: a node needs an update when any child does.
    virtual bool CollectChildState();                // 9
    virtual bool SetPathOverride(const char* path);  // 10
    virtual bool ClearPathOverride();                // 11
    // Scan on each child, stopping once the engine is cancelled.
    virtual bool Scan(uint32_t flags, Distribution* context, const char* parentPath);         // 12
    virtual const char* GetLocalPath();                                                       // 13
    virtual bool ParseElement(xmlNode* element) = 0;                                          // 14
    virtual uint32_t SumTotalSize(Distribution* context, uint32_t flags) = 0;                 // 15
    virtual uint32_t SumDownloadSize(Distribution* context, uint32_t flags) = 0;              // 16
    virtual uint64_t MaxSpaceNeeded(Distribution* context, uint32_t flags) = 0;               // 17
    virtual int Download(uint32_t flags, Distribution* context, const char* parentPath) = 0;  // 18
    virtual bool RemoveDeleted(const char* parentPath);                                       // 19
    virtual uint32_t CountFiles(Distribution* context, uint32_t flags) = 0;                   // 20
    virtual uint32_t SumFileSizes(Distribution* context, uint32_t flags) = 0;                 // 21
    virtual bool MarkDelete();                                                                // 22
    virtual Distribution* GetDistribution();                                                  // 23
    // Also takes the engine from the handle when there is one.
    virtual bool SetDistribution(Distribution* distribution);            // 24
    virtual bool IsMarked();                                             // 25
    virtual bool PropagateReserved(int value);                           // 26
    virtual void SetOption(int index, uint8_t value);                    // 27
    virtual bool IsEnvironmentEnabled(int environment, uint32_t flags);  // 28
    virtual bool MarkLimitExceeded(int reason);                          // 29
    virtual Distribution* GetEnvironmentDistribution(int environment);   // 30
    // Whether a file of this subtree is on the local disk; nested distributions are not asked.
    virtual bool HasLocalFile(const char* parentPath);

    // The first server set on this node or an ancestor; else the topmost node's distribution's
    // effective server; else the engine's; else null.
    const char* GetServer() const;
    // The same search for a port of 1 or more; else the topmost node's own port value.
    int GetPort() const;

    // Links. The node takes ownership of child and sibling.
    ManifestNode* GetParent() const { return parent_; }
    ManifestNode* GetPreviousSibling() const { return previousSibling_; }
    ManifestNode* GetFirstChild() const { return firstChild_.get(); }
    ManifestNode* GetNextSibling() const { return nextSibling_.get(); }
    void SetParent(ManifestNode* parent) { parent_ = parent; }
    void SetPreviousSibling(ManifestNode* previous) { previousSibling_ = previous; }
    void SetFirstChild(std::unique_ptr<ManifestNode> child) { firstChild_ = std::move(child); }
    void SetNextSibling(std::unique_ptr<ManifestNode> sibling) {
        nextSibling_ = std::move(sibling);
    }

    const char* GetName() const { return TextOrNull(name_); }
    const char* GetLocalName() const { return TextOrNull(localName_); }
    const char* GetRemotePath() const { return TextOrNull(remotePath_); }
    const char* GetLocalPathField() const { return TextOrNull(localPath_); }
    const char* GetBasePath() const { return TextOrNull(basePath_); }
    const char* GetOwnServer() const { return TextOrNull(server_); }
    int32_t GetOwnPort() const { return port_; }
    int GetUseCrc() const { return useCrc_; }
    void SetUseCrc(int useCrc) { useCrc_ = useCrc; }
    bool GetIgnoreTimeStamp() const { return ignoreTimeStamp_; }
    bool IsInstallOnly() const { return installOnly_; }
    bool IsUpgradeOnly() const { return upgradeOnly_; }
    bool GetNeedsUpdate() const { return needsUpdate_; }
    void SetNeedsUpdate(bool value) { needsUpdate_ = value; }
    bool GetDeleteFlag() const { return deleteFlag_; }
    void SetDeleteFlag(bool value) { deleteFlag_ = value; }
    bool IsDistribution() const { return isDistribution_; }
    bool IsTopNode() const { return isTopNode_; }
    void SetTopNode(bool value) { isTopNode_ = value; }
    ManifestHost* GetHost() const { return host_; }
    // Levels above this node: 0 for a node without parent.
    int GetDepth() const { return depth_; }
    // A name or path of this node would leave its directory: the node was reported and its
    // parent leaves it out of the tree.
    bool IsRefused() const { return refused_; }

  protected:
    // True when the engine exists and has been cancelled.
    bool IsCancelled() const;
    // Appends child after previous (or as the first child) and answers it.
    ManifestNode* LinkChild(std::unique_ptr<ManifestNode> child, ManifestNode* previous);
    // Checks a local name (name) or a LocalPath/Root value (path) from the manifest; on a
    // problem reports it (what names the attribute), marks the node refused and answers false.
    bool AcceptName(const char* what, const char* name, bool allowDot);
    bool AcceptLocalPath(const char* what, const char* value);

    Text name_;
    Text localName_;
    Text server_;
    int32_t port_ = 0;
    Text remotePath_;
    Text localPath_;
    Text basePath_;
    int useCrc_ = kUseCrcInherit;
    bool ignoreTimeStamp_ = false;
    bool installOnly_ = false;
    bool upgradeOnly_ = false;
    bool needsUpdate_ = false;
    bool deleteFlag_ = false;
    const bool isDistribution_;
    bool marked_ = false;
    bool isTopNode_ = false;
    bool refused_ = false;
    int depth_ = 0;
    Distribution* distribution_ = nullptr;
    ManifestHost* host_ = nullptr;

  private:
    std::unique_ptr<ManifestNode> nextSibling_;
    ManifestNode* previousSibling_ = nullptr;
    std::unique_ptr<ManifestNode> firstChild_;
    ManifestNode* parent_ = nullptr;
};

// A DistributionNode, DirectoryNode or FileNode for an element named "Distribution",
// "Directory" or "File" (any letter case); null for any other node.
// "File" elements get their node from host (null without a host).
std::unique_ptr<ManifestNode> CreateNodeForElement(const xmlNode* element, ManifestHost* host);
