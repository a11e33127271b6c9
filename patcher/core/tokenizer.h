// Tokenizer: cuts a writable text into tokens in place, for the command line and the blank- or
// comma-separated lists of the engine. The text is borrowed and must outlive the tokenizer; one
// thread at a time.
#pragma once

class Tokenizer {
  public:
    // delimiters is a set of characters; the first one is also the one skipped in runs before
    // a token. With quoteAware, a token that starts with a double or single quote runs to the
    // next copy of the same quote, and the quotes are not part of it.
    Tokenizer(char* text, const char* delimiters, bool quoteAware);

    // The next token, or null at the end. The delimiter (or closing quote) behind the token is
    // overwritten with a terminating zero.
    char* Next();

  private:
    char* cursor_;
    const char* delimiters_;
    bool quoteAware_;
};
