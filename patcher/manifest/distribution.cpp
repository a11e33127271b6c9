/*
 * Gives the engine a handle on one distribution: it keeps the record of identity, server, port and
 * selection, and passes the walks over files on to the distribution's node. Build makes the record
 * and the top node, then lets the node's Parse grow the tree; before that the walks give 0 or
 * false. Server and port are looked up through the enclosing distributions to the host, while
 * child and sibling distributions are found by stepping over other nodes. Scan and Rescan end with
 * CollectState, which refreshes the restricted-file result that IsActive reads.
 */
#include "patcher/manifest/distribution.h"

#include <strings.h>

#include <vector>

#include "patcher/manifest/manifest_host.h"
#include "patcher/manifest/path_macros.h"
#include "platform/file.h"

// Runs more than once on the same record: from Build, again from BuildTree, and once more for each
// element merged from an external manifest. Text already set keeps its first value, while Optional
// and Restricted are read afresh, so the last element decides them.
void ReadDistributionAttributes(DistributionRecord& record, const xmlNode* element,
                                const Distribution* parent) {
    auto readIfAbsent = [element](Text& field, const char* name) {
        if (!field) {
            field = ReadStringAttribute(element, name, nullptr);
        }
    };
    readIfAbsent(record.name, "Name");
    readIfAbsent(record.title, "Title");
    readIfAbsent(record.remotePath, "RemotePath");
    readIfAbsent(record.server, "Server");
    // A port below 1 counts as not given, so a later element can still supply one.
    if (record.port < 1) {
        record.port = ReadIntAttribute(element, "Port", -1);
    }
    readIfAbsent(record.authClosePath, "AuthClosePath");
    record.optional = ReadBoolAttribute(element, "Optional", false);
    record.restricted = ReadBoolAttribute(element, "Restricted", false);
    readIfAbsent(record.restrictedFile, "RestrictedFile");

    // An optional distribution inside another one starts unselected; it has to be picked later.
    if (parent != nullptr && record.optional) {
        record.selected = false;
        return;
    }
    // A nested distribution that is not optional itself takes over the parent's setting: under an
    // optional parent it becomes optional and unselected, under a required one it is selected.
    if (parent != nullptr) {
        record.optional = parent->IsOptional();
    }
    record.selected = !record.optional;
}

Distribution::Distribution() : record_(std::make_unique<DistributionRecord>()) {
    record_->owner = this;
}

// topNode is the last field of the record and so is destroyed first: the tree goes while the rest
// of the record still exists.
Distribution::~Distribution() = default;

// After a second call, pointers into the earlier tree, such as child distributions or the change
// list, are dangling. The result of Parse is not passed on, so true does not tell that the content
// was built.
bool Distribution::Build(xmlNode* element, ManifestHost* host) {
    if (record_->node != nullptr) {
        // A second build replaces the first tree and everything read with it.
        record_ = std::make_unique<DistributionRecord>();
        record_->owner = this;
    }
    record_->host = host;
    record_->topNode = std::make_unique<DistributionNode>();
    DistributionNode* node = record_->topNode.get();
    // Node, host and handle are tied together before Parse runs: Parse finds the engine through
    // the node's distribution, and a node without a handle makes one of its own.
    record_->node = node;
    node->SetDistribution(this);
    ReadDistributionAttributes(*record_, element, nullptr);
    node->Parse(element, nullptr, nullptr, nullptr, nullptr, nullptr);
    node->SetTopNode(true);
    return true;
}

const char* Distribution::GetName() const {
    return TextOrNull(record_->name);
}

const char* Distribution::GetTitle() const {
    return TextOrNull(record_->title);
}

ManifestHost* Distribution::GetHost() const {
    return record_->host;
}

// Null for the top and before a tree is built, which is what ends the climb in GetServer and
// GetPort.
Distribution* Distribution::GetParentDistribution() const {
    DistributionNode* node = record_->node;
    if (node == nullptr || node->GetParent() == nullptr) {
        return nullptr;
    }
    return node->GetParent()->GetDistribution();
}

const char* Distribution::GetServer() const {
    // Iterative: the chain of enclosing distributions is as deep as the manifest makes it.
    for (const Distribution* distribution = this; distribution;
         distribution = distribution->GetParentDistribution()) {
        if (distribution->record_->server) {
            return distribution->record_->server->c_str();
        }
        // Only the top asks the host, so a server named by an enclosing distribution wins over the
        // engine's.
        if (distribution->GetParentDistribution() == nullptr && distribution->GetHost()) {
            return distribution->GetHost()->GetServerHost();
        }
    }
    return nullptr;
}

// With no port here and 8080 in the parent, the result is 8080. Without a host the top's own value
// comes back, which may be -1, so callers must expect a number that is no usable port.
int Distribution::GetPort() const {
    for (const Distribution* distribution = this; distribution;
         distribution = distribution->GetParentDistribution()) {
        if (distribution->record_->port >= 1) {
            return distribution->record_->port;
        }
        if (distribution->GetParentDistribution() == nullptr) {
            ManifestHost* patcher = distribution->GetHost();
            return patcher ? patcher->GetServerPort() : distribution->record_->port;
        }
    }
    return record_->port;
}

bool Distribution::IsOptional() const {
    return record_->optional;
}

bool Distribution::IsRestricted() const {
    return record_->restricted;
}

bool Distribution::IsRestrictedFileFound() const {
    return record_->restrictedFileFound;
}

// A missing restricted file outweighs both selections: even a forced distribution is then
// inactive.
bool Distribution::IsActive() const {
    return (record_->selected || record_->forced) && record_->restrictedFileFound;
}

// Any value of which other than kSelectionChosen changes the forced flag. The flags are
// independent: clearing one does not deactivate the distribution while the other is set.
void Distribution::SetSelected(bool value, int which) {
    if (which == kSelectionChosen) {
        record_->selected = value;
    } else {
        record_->forced = value;
    }
}

void Distribution::SetSelectedRecursive(bool value, int which) {
    SetSelected(value, which);
    // Siblings are walked in a loop and only nesting recurses, so the stack grows with the depth
    // of the tree, not with the length of a sibling chain.
    for (Distribution* child = GetFirstChildDistribution(); child;
         child = child->GetNextSiblingDistribution()) {
        child->SetSelectedRecursive(value, which);
    }
}

namespace {

// The distribution of the first distribution node in the chain starting at node.
Distribution* FirstDistributionFrom(ManifestNode* node) {
    for (; node; node = node->GetNextSibling()) {
        if (node->IsDistribution()) {
            return node->GetDistribution();
        }
    }
    return nullptr;
}

}  // namespace

Distribution* Distribution::GetFirstChildDistribution() const {
    return record_->node ? FirstDistributionFrom(record_->node->GetFirstChild()) : nullptr;
}

Distribution* Distribution::GetNextSiblingDistribution() const {
    return record_->node ? FirstDistributionFrom(record_->node->GetNextSibling()) : nullptr;
}

Distribution* Distribution::FindDistribution(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    // Depth first: this one, its following siblings with everything below them, then its own
    // children; an explicit stack because sibling chains can be very long.
    std::vector<Distribution*> pending{this};
    while (!pending.empty()) {
        Distribution* distribution = pending.back();
        pending.pop_back();
        const char* own = distribution->GetName();
        if (own != nullptr && strcasecmp(own, name) == 0) {
            return distribution;
        }
        // The sibling is pushed last and so is taken first: for A with child a1 and next sibling B
        // with child b1, the order is A, B, b1, a1. A distribution without a name cannot match,
        // but the search still goes on through it.
        if (Distribution* child = distribution->GetFirstChildDistribution()) {
            pending.push_back(child);
        }
        if (Distribution* sibling = distribution->GetNextSiblingDistribution()) {
            pending.push_back(sibling);
        }
    }
    return nullptr;
}

const char* Distribution::GetLocalPath() const {
    return record_->node ? record_->node->GetLocalPath() : nullptr;
}

uint32_t Distribution::GetFlags() const {
    return record_->node ? record_->node->GetFlags() : 0;
}

void Distribution::SetFlags(uint32_t flags) {
    if (record_->node) {
        record_->node->SetFlags(flags);
    }
}

// As with the other sums and counts here, 0 may mean an empty result or that no tree has been
// built.
uint32_t Distribution::SumTotalSize(Distribution* context, uint32_t flags) {
    return record_->node ? record_->node->SumTotalSize(context ? context : this, flags) : 0;
}

uint32_t Distribution::SumDownloadSize(Distribution* context, uint32_t flags) {
    return record_->node ? record_->node->SumDownloadSize(context ? context : this, flags) : 0;
}

uint64_t Distribution::MaxSpaceNeeded(Distribution* context, uint32_t flags) {
    return record_->node ? record_->node->MaxSpaceNeeded(context ? context : this, flags) : 0;
}

uint32_t Distribution::CountFiles(Distribution* context, uint32_t flags) {
    return record_->node ? record_->node->CountFiles(context ? context : this, flags) : 0;
}

uint32_t Distribution::SumFileSizes(Distribution* context, uint32_t flags) {
    return record_->node ? record_->node->SumFileSizes(context ? context : this, flags) : 0;
}

// True means only that there is a tree: when the base directory is too long the walk is left out,
// yet the state is still collected.
bool Distribution::Scan(const char* fallbackDirectory) {
    if (record_->node == nullptr) {
        return false;
    }
    std::optional<std::string> base = GetBaseDirectory(fallbackDirectory);
    if (base) {
        record_->node->Scan(kWalkSkipScannedOnce, this, base->c_str());
    }
    CollectState();
    return true;
}

// Uses the caller's flags and directory as they are, without going through GetBaseDirectory.
bool Distribution::Rescan(uint32_t flags, const char* parentPath) {
    if (record_->node == nullptr) {
        return false;
    }
    record_->node->Scan(flags, this, parentPath);
    CollectState();
    return true;
}

bool Distribution::RemoveDeleted(const char* fallbackDirectory) {
    if (record_->node == nullptr) {
        return false;
    }
    std::optional<std::string> base = GetBaseDirectory(fallbackDirectory);
    return base && record_->node->RemoveDeleted(base->c_str());
}

void Distribution::SelectInstalled(const char* fallbackDirectory) {
    if (record_->node == nullptr) {
        return;
    }
    if (std::optional<std::string> base = GetBaseDirectory(fallbackDirectory)) {
        record_->node->SelectInstalled(base->c_str());
    }
}

// Also 0 when there is no tree or the base directory is too long; nothing is downloaded then.
int Distribution::Download(const char* fallbackDirectory) {
    if (record_->node == nullptr) {
        return 0;
    }
    std::optional<std::string> base = GetBaseDirectory(fallbackDirectory);
    return base ? record_->node->Download(0, this, base->c_str()) : 0;
}

bool Distribution::CollectState() {
    return record_->node ? record_->node->CollectChildState() : false;
}

void Distribution::SetOption(int index, uint8_t value) {
    if (record_->node) {
        record_->node->SetOption(index, value);
    }
}

// Unlike DistributionNode::GetFullPath, this takes a local path of any form, not only an absolute
// one.
std::optional<std::string> Distribution::GetBaseDirectory(const char* fallback) const {
    ManifestHost* patcher = record_->host;
    const char* productRoot = patcher ? patcher->GetDistributionPath(nullptr) : nullptr;
    std::string result;
    const char* taken = GetLocalPath();
    if (taken == nullptr) {
        taken = productRoot;
    }
    // An empty local path counts as none and falls through to the product root. An empty fallback,
    // in contrast, is taken as it is and ends the choice.
    if (taken != nullptr && *taken != '\0') {
        result = taken;
    } else if (productRoot != nullptr && *productRoot != '\0') {
        result = productRoot;
    } else if (fallback != nullptr) {
        result = fallback;
    } else if (patcher != nullptr && patcher->GetStartDirectory() != nullptr) {
        result = patcher->GetStartDirectory();
    } else {
        result = platform::GetCurrentDirectory();
    }
    // Exactly 255 characters still pass. A longer path is refused whole, because a shortened one
    // would name a different directory.
    if (result.size() > kMaxDirectoryPath) {
        return std::nullopt;
    }
    return result;
}

ChangeList* Distribution::GetChangeList() const {
    return record_->changeLog.get();
}

// Frees the previous list, so pointers from GetChangeList are no longer valid; a null list leaves
// the distribution without one.
void Distribution::SetChangeList(std::unique_ptr<ChangeList> list) {
    record_->changeLog = std::move(list);
}
