#include "publish/served_manifest.h"

#include "patcher/signing/key_files.h"
#include "patcher/signing/signing.h"
#include "publish/file_io.h"
#include "publish/gzip_writer.h"

namespace publish {

bool WriteServedManifest(const std::string& xml, const std::string& hostPath,
                         const ManifestSigning* signing) {
    const std::optional<std::string> served = Gzip(xml, kSmallCompressionLevel);
    if (!served) {
        return false;
    }
    if (signing != nullptr) {
        SignatureFile signature;
        if (SignBytes(*signing->key, reinterpret_cast<const uint8_t*>(served->data()),
                      served->size(), FormatReleaseStamp(signing->stamp),
                      "signature from crownfall-publish", &signature) != SignatureResult::Ok ||
            WriteSignatureFile(SignatureFilePath(hostPath).c_str(), signature) !=
                SignatureResult::Ok) {
            return false;
        }
    }
    return WriteWholeFile(hostPath, *served);
}

std::optional<ReleaseStamp> PreviousReleaseStamp(const std::string& hostPath) {
    std::string text;
    SignatureFile signature;
    ReleaseStamp stamp;
    if (!ReadWholeFile(SignatureFilePath(hostPath), &text) ||
        ParseSignatureFile(text, &signature) != SignatureResult::Ok ||
        !ParseReleaseStamp(signature.trustedComment, &stamp)) {
        return std::nullopt;
    }
    return stamp;
}

}  // namespace publish
