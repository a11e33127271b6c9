// The driver's look-ups into the distribution tree.
#include "patcher/core/patch_driver.h"
#include "patcher/manifest/distribution.h"

Distribution* PatchDriver::FindDistribution(const char* name) {
    return topDistribution_ ? topDistribution_->FindDistribution(name) : nullptr;
}

// The product root is the fallback for a null name, a tree not yet built, a name that matches
// nothing, and a distribution found without a local path.
const char* PatchDriver::GetDistributionPath(const char* name) {
    if (name != nullptr) {
        Distribution* distribution = FindDistribution(name);
        if (distribution != nullptr && distribution->GetLocalPath() != nullptr) {
            return distribution->GetLocalPath();
        }
    }
    return productRoot_;
}
