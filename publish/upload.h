// Uploading a published release to an object store through rclone, in the order that keeps the
// served release whole: every data file first (named by release or by content, so never
// changed once up: cached for a year), then the signature, then the manifest (both revalidated
// on every request), so that no player meets a manifest whose files are not there yet. Build
// machine only; runs rclone as a child process and waits for it.
#pragma once

#include <string>

namespace publish {

constexpr char kImmutableCacheControl[] = "Cache-Control: public, max-age=31536000, immutable";
constexpr char kRevalidateCacheControl[] = "Cache-Control: no-cache";

// outDirectory as crownfall-publish wrote it (manifestPath relative to it, the history folder
// stays local) to remote (an rclone remote, "name:bucket/folder"). False with *error on the
// first rclone run that fails; what went up before stays, the manifest last.
bool UploadRelease(const std::string& outDirectory, const std::string& manifestPath,
                   const std::string& remote, std::string* error);

}  // namespace publish
