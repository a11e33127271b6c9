// The one place where the manifest's served bytes are made and written: a signing step belongs
// here. Any thread.
#pragma once

#include <string>

namespace publish {

// Gzip-compresses the manifest text and writes it to hostPath (under a temporary name, then
// renamed, so that a server sees the old manifest or the new one, never a part).
bool WriteServedManifest(const std::string& xml, const std::string& hostPath);

}  // namespace publish
