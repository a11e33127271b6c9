// Placeholder bodies of manifest retrieval and the distribution model until their own files
// define them; each entry goes away when the real one lands.
#include "patcher/core/patch_driver.h"

// Nothing creates a distribution before the manifest model exists.
void DistributionDeleter::operator()(Distribution*) const {}
DistributionPtr CreateDistribution() {
    return nullptr;
}

bool PatchDriver::RetrieveManifest(WorkerRequest*) {
    return false;
}
bool PatchDriver::ValidateManifest() {
    return false;
}
int PatchDriver::NextConnectionType() {
    return -1;
}
void PatchDriver::SetConnectionType(int type) {
    if (type >= 0 && type < kConnectionTypeCount) {
        connectionType.store(type);
    }
}
void PatchDriver::SetProductRoot(const char*) {}
bool PatchDriver::CreateProductRoot() {
    return true;
}
bool PatchDriver::LoadChangeLog(xmlNode*) {
    return false;
}

Distribution* PatchDriver::FindDistribution(const char*) {
    return nullptr;
}
const char* PatchDriver::GetDistributionPath(const char*) {
    return productRoot;
}
