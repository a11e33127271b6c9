// The walks of a distribution node. Child distributions listed before the first plain child
// (file or directory) get the caller's arguments; from the first plain child on, an active
// distribution gives every remaining child its combined flags, while an inactive one skips its
// plain children and still visits its child distributions.
#include <algorithm>
#include <cstdio>

#include "patcher/manifest/child_totals.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/transfer/staging.h"

namespace {

// Totals, scans, downloads and cleans up one distribution of the manifest tree by running each
// operation over its children. One shared walk picks the children and their flags, while a visitor
// supplied by the operation does the work and may end the walk early. Visited children run the
// same operation on themselves, and where paths matter they receive the one built here as their
// parent path. Selecting installed distributions loops over the children directly, since the walk
// would skip the plain children of an inactive distribution.
enum class WalkEnd {
    NoActivePart,  // the distribution was inactive or has no plain child
    Completed,     // the active part visited every child
    Stopped,       // visit asked to stop before the next child
};

// visit(child, flags, inActivePart) answers whether to go on to the next child.
template <typename Visit>
WalkEnd WalkDistributionChildren(DistributionNode& node, uint32_t leadingFlags,
                                 uint32_t combinedFlags, Visit visit) {
    Distribution* distribution = node.GetDistribution();
    bool inActivePart = false;
    for (ManifestNode* child = node.GetFirstChild(); child; child = child->GetNextSibling()) {
        if (!inActivePart) {
            if (child->IsDistribution()) {
                if (!visit(child, leadingFlags, false)) {
                    return WalkEnd::Stopped;
                }
                continue;
            }
            // A node without a Distribution counts as inactive. With children D1, file, D2,
            // leading flags 1 and combined flags 5, an active node gives 1, 5, 5; an inactive one
            // gives 1 to both D1 and D2 and skips the file.
            if (distribution == nullptr || !distribution->IsActive()) {
                continue;
            }
            // Stays set for the rest of the walk, so the active state is not asked again even if a
            // visit changes it.
            inActivePart = true;
        }
        if (!visit(child, combinedFlags, true)) {
            return WalkEnd::Stopped;
        }
    }
    return inActivePart ? WalkEnd::Completed : WalkEnd::NoActivePart;
}

// The children the walk visits, each with the flags it gives them, for TotalOverChildren.
auto WalkedChildren(DistributionNode& node, uint32_t leadingFlags, uint32_t combinedFlags) {
    // The node is captured by reference and must outlive the returned callable; the totals below
    // use it within a single expression.
    return [&node, leadingFlags, combinedFlags](const auto& visit) {
        WalkDistributionChildren(node, leadingFlags, combinedFlags,
                                 [&](ManifestNode* child, uint32_t childFlags, bool) {
                                     visit(child, childFlags);
                                     // A total has no early stop, so the walk's end result carries
                                     // nothing here and is dropped.
                                     return true;
                                 });
    };
}

}  // namespace

uint32_t DistributionNode::SumTotalSize(Distribution* context, uint32_t flags) {
    // Both flag arguments are the combined value, so a child's position does not change its flags;
    // an inactive distribution still leaves out its plain children.
    const uint32_t f = flags_ | flags;
    return TotalOverChildren(WalkedChildren(*this, f, f), &ManifestNode::SumTotalSize, context);
}

uint32_t DistributionNode::SumDownloadSize(Distribution* context, uint32_t flags) {
    const uint32_t f = flags_ | flags;
    return TotalOverChildren(WalkedChildren(*this, f, f), &ManifestNode::SumDownloadSize, context);
}

uint64_t DistributionNode::MaxSpaceNeeded(Distribution* context, uint32_t flags) {
    const uint32_t f = flags_ | flags;
    return TotalOverChildren(WalkedChildren(*this, f, f), &ManifestNode::MaxSpaceNeeded, context,
                             ChildTotal::kLargest);
}

// Unlike the size totals above, leading child distributions get the caller's flags without this
// node's own: with flags 1 and flags_ 4 they receive 1, and children of the active part receive 5.
uint32_t DistributionNode::CountFiles(Distribution* context, uint32_t flags) {
    return TotalOverChildren(WalkedChildren(*this, flags, flags_ | flags),
                             &ManifestNode::CountFiles, context);
}

uint32_t DistributionNode::SumFileSizes(Distribution* context, uint32_t flags) {
    return TotalOverChildren(WalkedChildren(*this, flags, flags_ | flags),
                             &ManifestNode::SumFileSizes, context);
}

bool DistributionNode::Scan(uint32_t flags, Distribution*, const char* parentPath) {
    std::optional<std::string> path = GetFullPath(parentPath);
    if (!path) {
        return true;
    }
    WalkDistributionChildren(*this, flags, flags_ | flags,
                             [&](ManifestNode* child, uint32_t childFlags, bool inActivePart) {
                                 // Cancellation is tested only in the active part; child
                                 // distributions visited outside it are still entered.
                                 if (inActivePart && IsCancelled()) {
                                     return false;
                                 }
                                 child->Scan(childFlags, nullptr, path->c_str());
                                 return true;
                             });
    return true;
}

int DistributionNode::Download(uint32_t flags, Distribution* context, const char* parentPath) {
    // Runs before the full path is built, so the local directory is ensured even when the method
    // then returns early.
    if (const char* local = GetLocalPath()) {
        EnsureDirectory(local, nullptr);
    }
    int result = 0;
    std::optional<std::string> path = GetFullPath(parentPath);
    if (!path) {
        return result;
    }
    // Reads result by reference, so a stop code stored by one child ends the walk before the next.
    auto shouldContinue = [&] { return !IsStopCode(result) && !IsCancelled(); };
    bool announced = false;
    WalkEnd end = WalkDistributionChildren(
        *this, flags, flags_ | flags, [&](ManifestNode* child, uint32_t childFlags, bool active) {
            if (!shouldContinue()) {
                return false;
            }
            // The first child of the active part triggers the line, so an inactive distribution
            // logs nothing.
            if (active && !announced && host_ != nullptr) {
                char line[320];
                snprintf(line, sizeof line, "Downloading Distribution %.255s ------------------\n",
                         GetName() ? GetName() : "");
                host_->Log(line, kLogChannelEngine);
                announced = true;
            }
            int code = child->Download(childFlags, nullptr, path->c_str());
            // An ordinary failure does not end the walk, and a later success does not erase it:
            // codes 0, 5, 0, with 5 not a stop code, leave 5. A later nonzero code replaces it.
            if (code != 0 && shouldContinue()) {
                result = code;
            }
            if (IsStopCode(code)) {
                result = code;
            }
            return true;
        });
    // An inactive distribution, or one holding only child distributions, ends as NoActivePart and
    // keeps its mark.
    if (end == WalkEnd::Completed && result == 0) {
        ClearNeedsUpdate(context);
    }
    return result;
}

bool DistributionNode::RemoveDeleted(const char* parentPath) {
    std::optional<std::string> path = GetFullPath(parentPath);
    if (!path) {
        return true;
    }
    // RemoveDeleted takes no flags, so both are zero; the walk serves only to choose the children.
    WalkDistributionChildren(*this, 0, 0, [&](ManifestNode* child, uint32_t, bool) {
        if (IsCancelled()) {
            return false;
        }
        child->RemoveDeleted(path->c_str());
        return true;
    });
    return true;
}

void DistributionNode::SelectInstalled(const char* parentPath) {
    std::optional<std::string> path = GetFullPath(parentPath);
    Distribution* distribution = GetDistribution();
    if (!path || distribution == nullptr) {
        return;
    }
    const DistributionRecord& record = distribution->Record();
    // Only an optional distribution that is neither selected nor forced uses up its single look;
    // one that fails this test can still be looked at in a later call.
    if (!installedLookedAt_ && record.optional && !record.selected && !record.forced) {
        // Set before the search, so finding nothing also counts and later calls do not repeat it.
        installedLookedAt_ = true;
        for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
            // One direct plain child with a local file is enough; child distributions are judged
            // by their own records in the loop below.
            if (!child->IsDistribution() && child->HasLocalFile(path->c_str())) {
                distribution->SetSelected(true, kSelectionChosen);
                if (host_ != nullptr) {
                    char line[320];
                    snprintf(line, sizeof line,
                             "Distribution %.255s is installed: it is updated with the rest\n",
                             GetName() ? GetName() : "");
                    host_->Log(line, kLogChannelEngine);
                }
                break;
            }
        }
    }
    // Descends whatever this node's own selection turned out to be.
    for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
        if (child->IsDistribution()) {
            static_cast<DistributionNode*>(child)->SelectInstalled(path->c_str());
        }
    }
}
