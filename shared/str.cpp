#include "shared/str.h"

int str_SafeSprintf(char* dest, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int stored = str_SafeVSprintf(dest, size, format, args);
    va_end(args);
    return stored;
}

int str_SafeVSprintf(char* dest, int, const char*, va_list) {
    if (dest != nullptr) {
        *dest = '\0';
    }
    return 0;
}

void str_SafeCopy(char*, const char*, int) {}

void str_SafeCat(char*, const char*, int) {}

const char* str_TempFormat(const char*, int, int) {
    return "";
}

const char* str_CurrentTime() {
    return "";
}
