#include "shared/TolvaGD.h"

void TolvaGD_Init() {}

void TolvaGD_Shutdown() {}

bool TolvaGD_IsActive() {
    return false;
}

bool TolvaGD_Find(const char*, TolvaGD_OpenFile* entry) {
    entry->archiveItem = nullptr;
    return false;
}

uint32_t TolvaGD_Read(const TolvaGD_OpenFile*, void*, uint32_t) {
    return 0;
}
