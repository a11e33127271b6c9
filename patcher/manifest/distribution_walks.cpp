// The walks of a distribution node. Child distributions listed before the first plain child
// (file or directory) get the caller's arguments; from the first plain child on, an active
// distribution gives every remaining child its combined flags, while an inactive one skips its
// plain children and still visits its child distributions.
#include <algorithm>
#include <cstdio>

#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/transfer/staging.h"

namespace {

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
            if (distribution == nullptr || !distribution->IsActive()) {
                continue;
            }
            inActivePart = true;
        }
        if (!visit(child, combinedFlags, true)) {
            return WalkEnd::Stopped;
        }
    }
    return inActivePart ? WalkEnd::Completed : WalkEnd::NoActivePart;
}

}  // namespace

uint32_t DistributionNode::SumTotalSize(Distribution* context, uint32_t flags) {
    uint32_t f = flags_ | flags;
    uint32_t sum = 0;
    WalkDistributionChildren(*this, f, f, [&](ManifestNode* child, uint32_t childFlags, bool) {
        sum += child->SumTotalSize(context, childFlags);
        return true;
    });
    return sum;
}

uint32_t DistributionNode::SumDownloadSize(Distribution* context, uint32_t flags) {
    uint32_t f = flags_ | flags;
    uint32_t sum = 0;
    WalkDistributionChildren(*this, f, f, [&](ManifestNode* child, uint32_t childFlags, bool) {
        sum += child->SumDownloadSize(context, childFlags);
        return true;
    });
    return sum;
}

uint64_t DistributionNode::MaxSpaceNeeded(Distribution* context, uint32_t flags) {
    uint32_t f = flags_ | flags;
    uint64_t largest = 0;
    WalkDistributionChildren(*this, f, f, [&](ManifestNode* child, uint32_t childFlags, bool) {
        largest = std::max(largest, child->MaxSpaceNeeded(context, childFlags));
        return true;
    });
    return largest;
}

uint32_t DistributionNode::CountFiles(Distribution* context, uint32_t flags) {
    uint32_t sum = 0;
    WalkDistributionChildren(*this, flags, flags_ | flags,
                             [&](ManifestNode* child, uint32_t childFlags, bool) {
                                 sum += child->CountFiles(context, childFlags);
                                 return true;
                             });
    return sum;
}

uint32_t DistributionNode::SumFileSizes(Distribution* context, uint32_t flags) {
    uint32_t sum = 0;
    WalkDistributionChildren(*this, flags, flags_ | flags,
                             [&](ManifestNode* child, uint32_t childFlags, bool) {
                                 sum += child->SumFileSizes(context, childFlags);
                                 return true;
                             });
    return sum;
}

bool DistributionNode::Scan(uint32_t flags, Distribution*, const char* parentPath) {
    std::optional<std::string> path = GetFullPath(parentPath);
    if (!path) {
        return true;
    }
    WalkDistributionChildren(*this, flags, flags_ | flags,
                             [&](ManifestNode* child, uint32_t childFlags, bool inActivePart) {
                                 if (inActivePart && IsCancelled()) {
                                     return false;
                                 }
                                 child->Scan(childFlags, nullptr, path->c_str());
                                 return true;
                             });
    return true;
}

int DistributionNode::Download(uint32_t flags, Distribution* context, const char* parentPath) {
    if (const char* local = GetLocalPath()) {
        EnsureDirectory(local, nullptr);
    }
    int result = 0;
    std::optional<std::string> path = GetFullPath(parentPath);
    if (!path) {
        return result;
    }
    auto shouldContinue = [&] { return !IsStopCode(result) && !IsCancelled(); };
    bool announced = false;
    WalkEnd end = WalkDistributionChildren(
        *this, flags, flags_ | flags, [&](ManifestNode* child, uint32_t childFlags, bool active) {
            if (!shouldContinue()) {
                return false;
            }
            if (active && !announced && host_ != nullptr) {
                char line[320];
                snprintf(line, sizeof line, "Downloading Distribution %.255s ------------------\n",
                         GetName() ? GetName() : "");
                host_->Log(line, 0);
                announced = true;
            }
            int code = child->Download(childFlags, nullptr, path->c_str());
            if (code != 0 && shouldContinue()) {
                result = code;
            }
            if (IsStopCode(code)) {
                result = code;
            }
            return true;
        });
    if (end == WalkEnd::Completed && result == 0) {
        ClearNeedsUpdate(context);
    }
    return result;
}
