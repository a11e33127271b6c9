// Placeholder bodies of the scan and download phases and the self-update until their own files
// define them; each entry goes away when the real one lands.
#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"

uint32_t PatchDriver::CountPending(const char*, int) {
    return 0;
}
uint32_t PatchDriver::TotalSize(const char*, int) {
    return 0;
}
uint32_t PatchDriver::TotalDownloadSize(const char*, int) {
    return 0;
}
uint64_t PatchDriver::LargestSpaceNeeded(const char*, int) {
    return 0;
}
void PatchDriver::RefreshTotals() {}
bool PatchDriver::SelectDistributions(const char*, bool) {
    return false;
}
void PatchDriver::ScanPhase(const char*, int) {}
void PatchDriver::RescanPhase(const char*, int) {}
void PatchDriver::DownloadPhase(const char*) {
    patchRunning.store(false);
}
void PatchDriver::CloseOut() {}
void PatchDriver::SendAuthClose(Distribution*) {}
bool PatchDriver::NeedsPatch() {
    return CountPending(nullptr, 0x20000) > 0;
}

bool PatchDriver::ScanProgressStep() {
    if (filesToCheck == 0) {
        return false;
    }
    ++filesDone;
    patcher->OnProgress(static_cast<int>(filesDone * 100 / filesToCheck), 0);
    return true;
}
