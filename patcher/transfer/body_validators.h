// What identifies one version of a served body, as the transfer code sends and receives it. A
// plain value; any thread.
#pragma once

#include <string>

// The body's strong ETag and its Last-Modified date, "" each when the server gave none. A
// request that carries them asks for the body only if it changed.
struct BodyValidators {
    std::string etag;
    std::string lastModified;
    bool Empty() const { return etag.empty() && lastModified.empty(); }
};
