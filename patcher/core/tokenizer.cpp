/*
 * Splits text in place: each call writes a zero behind one token and leaves the cursor past it.
 */
#include "patcher/core/tokenizer.h"

#include <cstring>

Tokenizer::Tokenizer(char* text, const char* delimiters, bool quoteAware)
    : cursor_(text), delimiters_(delimiters), quoteAware_(quoteAware) {}

char* Tokenizer::Next() {
    if (cursor_ == nullptr) {
        return nullptr;
    }
    while (delimiters_[0] != '\0' && *cursor_ == delimiters_[0]) {
        ++cursor_;
    }
    if (*cursor_ == '\0') {
        return nullptr;
    }
    char* token = cursor_;
    char* end;
    if (quoteAware_ && (*token == '"' || *token == '\'')) {
        // Empty quotes give an empty token, not null, so the caller's loop goes on.
        const char quote = *token++;
        end = std::strchr(token, quote);
    } else {
        end = std::strpbrk(token, delimiters_);
    }
    // The cursor rests on the final zero, so later calls keep returning null.
    if (end == nullptr) {
        cursor_ = token + std::strlen(token);
    } else {
        *end = '\0';
        cursor_ = end + 1;
    }
    return token;
}
