// The publisher's last look at a manifest before it is published: the text is parsed with the
// engine's own parser and limits, and checked the way the engine checks a retrieved manifest
// (document element, Product element, names its tree build accepts). Pure; any thread.
#pragma once

#include <string>

namespace publish {

// Empty when the patcher takes the manifest text xml, else why it would refuse it (one line).
std::string ManifestProblem(const std::string& xml);

}  // namespace publish
