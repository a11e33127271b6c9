#include "shared/text.h"

int text_Init(int) {
    return 0;
}

const char* text_Get(int id) {
    return text_GetOrDefault(id, "Unknown TextID!");
}

const char* text_GetOrDefault(int id, const char* defaultText) {
    const char* text = text_Find(id);
    return text != nullptr ? text : defaultText;
}

char* text_Find(int) {
    return nullptr;
}
