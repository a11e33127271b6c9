#include "publish/served_manifest.h"

#include "publish/file_io.h"
#include "publish/gzip_writer.h"

namespace publish {

bool WriteServedManifest(const std::string& xml, const std::string& hostPath) {
    const std::optional<std::string> served = Gzip(xml, kSmallCompressionLevel);
    return served && WriteWholeFile(hostPath, *served);
}

}  // namespace publish
