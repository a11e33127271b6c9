/*
 * Replaces the served manifest and its signature as a pair, and reads back the stamp of the one in
 * place. The text is compressed once, and those same bytes are both signed and written, so the
 * signature covers the gzip data and not the XML. Everything that can fail early, such as
 * compressing, signing and writing, happens on ".part" files before the first rename touches a
 * served name.
 */
#include "publish/served_manifest.h"

#include "patcher/signing/key_files.h"
#include "patcher/signing/signing.h"
#include "platform/file.h"
#include "publish/file_io.h"
#include "publish/gzip_writer.h"

namespace publish {

bool SwitchServedManifest(const std::string& xml, const std::string& hostPath,
                          const ManifestSigning* signing, bool removeSignature,
                          std::string* error) {
    const std::optional<std::string> served = Gzip(xml, kSmallCompressionLevel);
    if (!served) {
        *error = "the manifest cannot be compressed";
        return false;
    }
    const std::string signaturePath = SignatureFilePath(hostPath);
    // The temporary files sit beside their final names, so each rename stays within one directory
    // and replaces the old file in a single step.
    const std::string manifestPart = hostPath + ".part";
    const std::string signaturePart = signaturePath + ".part";
    const size_t slash = hostPath.rfind('/');
    if (slash != std::string::npos && !EnsureDirectories(hostPath.substr(0, slash))) {
        *error = hostPath.substr(0, slash) + ": cannot be created" + SystemReason();
        return false;
    }
    if (signing != nullptr) {
        SignatureFile signature;
        if (SignBytes(*signing->key, reinterpret_cast<const uint8_t*>(served->data()),
                      served->size(), FormatReleaseStamp(signing->stamp),
                      "signature from crownfall-publish", &signature) != SignatureResult::Ok) {
            *error = "the manifest cannot be signed";
            return false;
        }
        if (!WriteOnly(signaturePart, FormatSignatureFile(signature))) {
            *error = signaturePart + ": cannot be written" + SystemReason();
            return false;
        }
    }
    if (!WriteOnly(manifestPart, *served)) {
        *error = manifestPart + ": cannot be written" + SystemReason();
        platform::DeleteFile(signaturePart.c_str());
        return false;
    }
    // If this first rename fails, the old signature and manifest are both still in place, and only
    // the unused manifest part has to go.
    if (signing != nullptr && !platform::RenameFile(signaturePart.c_str(), signaturePath.c_str())) {
        *error = signaturePath + ": cannot be written" + SystemReason();
        platform::DeleteFile(manifestPart.c_str());
        return false;
    }
    if (!platform::RenameFile(manifestPart.c_str(), hostPath.c_str())) {
        *error = hostPath + ": cannot be written" + SystemReason();
        return false;
    }
    // Runs only after the new manifest is in place, so the old manifest never stands without its
    // signature.
    if (signing == nullptr && removeSignature && platform::FileExists(signaturePath.c_str()) &&
        !platform::DeleteFile(signaturePath.c_str())) {
        *error = signaturePath + ": the stale signature cannot be removed" + SystemReason();
        return false;
    }
    return true;
}

std::optional<ReleaseStamp> PreviousReleaseStamp(const std::string& hostPath) {
    std::string text;
    SignatureFile signature;
    ReleaseStamp stamp;
    // A missing file, a malformed signature and a comment without a stamp all give nullopt, so the
    // caller cannot tell them apart.
    if (!ReadWholeFile(SignatureFilePath(hostPath), &text) ||
        ParseSignatureFile(text, &signature) != SignatureResult::Ok ||
        !ParseReleaseStamp(signature.trustedComment, &stamp)) {
        return std::nullopt;
    }
    return stamp;
}

}  // namespace publish
