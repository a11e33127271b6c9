// Placeholder bodies of the download, staging and accounting operations until their own files
// define them; each entry goes away when the real one lands.
#include <cstring>

#include "patcher/core/patch_driver.h"

int PatchDriver::GetToFile(const char*, int, const char*, const char*, int, int, int, bool, bool) {
    return -1;
}

int PatchDriver::GetToMemory(char*, uint32_t, const char*, int, const char*, int) {
    return -1;
}

std::unique_ptr<char[]> PatchDriver::DownloadToMemory(uint32_t, const char*, int, const char*,
                                                      int) {
    return nullptr;
}

bool PatchDriver::FileCopy(const char*, const char*, int64_t) {
    return false;
}

bool PatchDriver::EstimateCompletion(int64_t*) {
    return false;
}

bool PatchDriver::RefreshTimeEstimate() {
    return true;
}

void PatchDriver::ReportOverallProgress() {}
