#include "patcher/manifest/manifest_node.h"

#include <vector>

#include "patcher/manifest/confined_names.h"
#include "patcher/manifest/directory_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/text_format.h"

ManifestNode::ManifestNode(bool isDistribution) : isDistribution_(isDistribution) {}

ManifestNode::~ManifestNode() {
    // Each node taken off the list has lost its links before it is destroyed, so no destructor
    // below this one recurses: a chain of any length or depth costs heap, not stack.
    std::vector<std::unique_ptr<ManifestNode>> pending;
    if (nextSibling_) {
        pending.push_back(std::move(nextSibling_));
    }
    if (firstChild_) {
        pending.push_back(std::move(firstChild_));
    }
    while (!pending.empty()) {
        std::unique_ptr<ManifestNode> node = std::move(pending.back());
        pending.pop_back();
        if (node->firstChild_) {
            pending.push_back(std::move(node->firstChild_));
        }
        if (node->nextSibling_) {
            pending.push_back(std::move(node->nextSibling_));
        }
    }
}

bool ManifestNode::IsDelete() {
    return deleteFlag_;
}

bool ManifestNode::NeedsUpdate(Distribution*, uint32_t) {
    return needsUpdate_;
}

bool ManifestNode::HasEnvironmentFiles() {
    return false;
}

bool ManifestNode::ClearNeedsUpdate(Distribution*) {
    needsUpdate_ = false;
    return true;
}

bool ManifestNode::Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
                         const char*, const char*, Distribution*) {
    parent_ = parent;
    previousSibling_ = previousSibling;
    depth_ = parent ? parent->depth_ + 1 : 0;

    const AttributeLookup attributes(
        element, {"Name", "LocalPath", "RemotePath", "Server", "Port", "Delete", "IgnoreTimeStamp",
                  "InstallOnly", "UpgradeOnly", "UseCRC"});
    name_ = attributes.String(0, nullptr);
    localPath_ = attributes.String(1, nullptr);
    remotePath_ = attributes.String(2, nullptr);
    server_ = attributes.String(3, nullptr);
    port_ = attributes.Int(4, 0);
    deleteFlag_ = attributes.Bool(5, false);
    ignoreTimeStamp_ = attributes.Bool(6, false);
    installOnly_ = attributes.Bool(7, false);
    upgradeOnly_ = attributes.Bool(8, false);
    useCrc_ = attributes.TriState(9);

    if (parent != nullptr) {
        deleteFlag_ = deleteFlag_ || parent->IsDelete();
        ignoreTimeStamp_ = ignoreTimeStamp_ || parent->ignoreTimeStamp_;
        installOnly_ = installOnly_ || parent->installOnly_;
        upgradeOnly_ = upgradeOnly_ || parent->upgradeOnly_;
    }
    if (deleteFlag_) {
        needsUpdate_ = false;
    }
    return true;
}

bool ManifestNode::CrcScan(bool, uint32_t, const char*) {
    return true;
}

bool ManifestNode::UsesCrc() {
    if (useCrc_ == kUseCrcYes) {
        return true;
    }
    return useCrc_ == kUseCrcInherit && parent_ != nullptr && parent_->UsesCrc();
}

bool ManifestNode::SetIgnoreTimeStamp(bool value) {
    ignoreTimeStamp_ = value;
    return true;
}

bool ManifestNode::CollectChildState() {
    for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
        child->CollectChildState();
        if (child->NeedsUpdate(nullptr, 4)) {
            needsUpdate_ = true;
        }
    }
    if (IsDelete() && isDistribution_) {
        needsUpdate_ = false;
    }
    return true;
}

bool ManifestNode::SetPathOverride(const char*) {
    return false;
}

bool ManifestNode::ClearPathOverride() {
    return false;
}

bool ManifestNode::Scan(uint32_t flags, Distribution* context, const char* parentPath) {
    for (ManifestNode* child = GetFirstChild(); child && !IsCancelled();
         child = child->GetNextSibling()) {
        child->Scan(flags, context, parentPath);
    }
    return true;
}

const char* ManifestNode::GetLocalPath() {
    return TextOrNull(basePath_);
}

bool ManifestNode::RemoveDeleted(const char*) {
    return true;
}

bool ManifestNode::HasLocalFile(const char*) {
    return false;
}

bool ManifestNode::MarkDelete() {
    return true;
}

Distribution* ManifestNode::GetDistribution() {
    return distribution_;
}

bool ManifestNode::SetDistribution(Distribution* distribution) {
    distribution_ = distribution;
    if (distribution != nullptr) {
        host_ = distribution->GetHost();
    }
    return true;
}

bool ManifestNode::IsMarked() {
    return marked_;
}

bool ManifestNode::PropagateReserved(int value) {
    for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
        child->PropagateReserved(value);
    }
    return true;
}

void ManifestNode::SetOption(int index, uint8_t value) {
    for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
        child->SetOption(index, value);
    }
}

bool ManifestNode::IsEnvironmentEnabled(int, uint32_t) {
    return false;
}

bool ManifestNode::MarkLimitExceeded(int) {
    return true;
}

Distribution* ManifestNode::GetEnvironmentDistribution(int) {
    return nullptr;
}

const char* ManifestNode::GetServer() const {
    const ManifestNode* top = this;
    for (const ManifestNode* node = this; node; node = node->parent_) {
        if (node->server_) {
            return node->server_->c_str();
        }
        top = node;
    }
    if (top->distribution_ != nullptr) {
        return top->distribution_->GetServer();
    }
    if (top->host_ != nullptr) {
        return top->host_->GetServerHost();
    }
    return nullptr;
}

int ManifestNode::GetPort() const {
    const ManifestNode* top = this;
    for (const ManifestNode* node = this; node; node = node->parent_) {
        if (node->port_ >= 1) {
            return node->port_;
        }
        top = node;
    }
    if (top->distribution_ != nullptr) {
        return top->distribution_->GetPort();
    }
    if (top->host_ != nullptr) {
        return top->host_->GetServerPort();
    }
    return top->port_;
}

bool ManifestNode::IsCancelled() const {
    return host_ != nullptr && host_->IsCancelled();
}

static bool Refuse(ManifestNode& node, ManifestHost* host, const char* what, const char* value,
                   const std::string& problem) {
    if (host != nullptr) {
        const std::string text = Format(
            "The manifest's %s \"%.300s\" is refused (%s): it would leave its directory. "
            "That entry is skipped.\n",
            what, value, problem.c_str());
        host->Log(text.c_str(), kLogChannelEngine);
        host->ReportError(kResultUnsafePath, text.c_str());
    }
    (void)node;
    return false;
}

bool ManifestNode::AcceptName(const char* what, const char* name, bool allowDot) {
    const std::string problem = NameProblem(name, allowDot);
    if (problem.empty()) {
        return true;
    }
    refused_ = true;
    return Refuse(*this, host_, what, name, problem);
}

bool ManifestNode::AcceptLocalPath(const char* what, const char* value) {
    const std::string problem =
        LocalPathProblem(value, host_ != nullptr ? host_->GetStartDirectory() : "");
    if (problem.empty()) {
        return true;
    }
    refused_ = true;
    return Refuse(*this, host_, what, value, problem);
}

ManifestNode* ManifestNode::LinkChild(std::unique_ptr<ManifestNode> child, ManifestNode* previous) {
    ManifestNode* linked = child.get();
    if (previous == nullptr && firstChild_) {
        previous = firstChild_.get();
        while (previous->nextSibling_) {
            previous = previous->nextSibling_.get();
        }
    }
    if (previous != nullptr) {
        previous->SetNextSibling(std::move(child));
    } else {
        firstChild_ = std::move(child);
    }
    return linked;
}

std::unique_ptr<ManifestNode> CreateNodeForElement(const xmlNode* element, ManifestHost* host) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE) {
        return nullptr;
    }
    if (IsNamed(element, "Distribution")) {
        return std::make_unique<DistributionNode>();
    }
    if (IsNamed(element, "Directory")) {
        return std::make_unique<DirectoryNode>();
    }
    if (IsNamed(element, "File") && host != nullptr) {
        return host->CreateFileNode();
    }
    return nullptr;
}
