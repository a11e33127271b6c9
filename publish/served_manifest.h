// The one place where the manifest's served bytes are made and written: a signing step belongs
// here. Any thread.
#pragma once

#include <optional>
#include <string>

#include "patcher/signing/minisign.h"
#include "patcher/signing/release_stamp.h"

namespace publish {

// How a release is signed: the publisher's key (borrowed) and the stamp its trusted comment
// carries.
struct ManifestSigning {
    const SecretKey* key = nullptr;
    ReleaseStamp stamp;
};

// Gzip-compresses the manifest text and writes it to hostPath (under a temporary name, then
// renamed, so that a server sees the old manifest or the new one, never a part). With signing,
// the signature of the served bytes goes to hostPath + ".minisig" first, the same way, and the
// manifest last: a patcher that fetches the pair in the moment between the two renames gets a
// signature that does not match and refuses the release (it installs nothing and fetches both
// again at its next start); it never accepts a mixed pair.
bool WriteServedManifest(const std::string& xml, const std::string& hostPath,
                         const ManifestSigning* signing);

// The stamp of the release already signed at hostPath (its ".minisig"), if there is one.
std::optional<ReleaseStamp> PreviousReleaseStamp(const std::string& hostPath);

}  // namespace publish
