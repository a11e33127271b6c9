// Feeds arbitrary bytes to the URL splitter and checks what it promises about a URL it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    platform::http::UrlParts parts;
    if (!platform::http::SplitUrl(url, &parts, 255))
        return 0;
    bool sound = !parts.scheme.empty() && !parts.host.empty() && parts.host.size() <= 255 &&
                 !parts.path.empty() && parts.path.size() <= 255 && parts.path.front() == '/';
    for (char c : parts.scheme)
        sound = sound && !(c >= 'A' && c <= 'Z');
    if (!sound)
        std::abort();
    return 0;
}
