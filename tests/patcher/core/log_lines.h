// Reading the patch log in tests: the file named by CROWNFALL_PATCH_LOG, split into lines.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

// Each line of the file with its line feed (a last line without one is kept as it is).
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The engine's texts of a patch log: each line without its "[HH:MM:SS] Patcher: " prefix.
// A line of another shape is kept whole, so that a test comparing texts sees it.
inline std::vector<std::string> LogTexts(const std::string& path) {
    static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\] Patcher: )");
    std::vector<std::string> texts;
    for (const std::string& line : ReadLines(path)) {
        std::smatch match;
        texts.push_back(std::regex_search(line, match, prefix) ? match.suffix().str() : line);
    }
    return texts;
}

// True when wanted appears in texts in this order, other lines in between allowed.
inline bool ContainsInOrder(const std::vector<std::string>& texts,
                            const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (const std::string& text : texts) {
        if (next < wanted.size() && text == wanted[next]) {
            ++next;
        }
    }
    return next == wanted.size();
}

}  // namespace testing_support
