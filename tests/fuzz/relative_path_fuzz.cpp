// Feeds arbitrary bytes to the relative-path check and checks what it promises about a path it
// accepts: relative, no drive, no ".." or "." or empty component, and accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/confine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string normalized;
    if (platform::CheckRelativePath(path, &normalized) != platform::PathProblem::None)
        return 0;
    bool sound = !normalized.empty() && normalized.front() != '\\' && normalized.back() != '\\' &&
                 normalized.find('/') == std::string::npos &&
                 !(normalized.size() >= 2 && normalized[1] == ':' &&
                   ((normalized[0] | 0x20) >= 'a' && (normalized[0] | 0x20) <= 'z'));
    std::string component;
    for (size_t i = 0; i <= normalized.size(); ++i) {
        if (i < normalized.size() && normalized[i] != '\\') {
            component += normalized[i];
            continue;
        }
        sound = sound && !component.empty() && component != "." && component != "..";
        component.clear();
    }
    std::string again;
    sound = sound &&
            platform::CheckRelativePath(normalized, &again) == platform::PathProblem::None &&
            again == normalized;
    if (!sound)
        std::abort();
    return 0;
}
