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

// Gzip-compresses the manifest text and switches hostPath to it. Both halves of the pair are
// written whole under temporary names first; then the signature (hostPath + ".minisig") and the
// manifest are renamed into place back to back, so they stand apart only for the moment between
// two renames (a patcher that fetches them then sees a signature that does not match and
// installs nothing). Without signing, removeSignature deletes a stale signature right after the
// manifest's rename. False when a step fails, with the system's reason in *error; before the
// renames the served pair is then the old one.
bool SwitchServedManifest(const std::string& xml, const std::string& hostPath,
                          const ManifestSigning* signing, bool removeSignature, std::string* error);

// The stamp of the release already signed at hostPath (its ".minisig"), if there is one.
std::optional<ReleaseStamp> PreviousReleaseStamp(const std::string& hostPath);

}  // namespace publish
