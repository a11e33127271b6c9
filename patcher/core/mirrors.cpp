// The mirrors a manifest names for its files.
#include <libxml/tree.h>

#include "patcher/core/patch_driver.h"
#include "patcher/manifest/attributes.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/text_format.h"

void PatchDriver::TakeManifestMirrors(const xmlNode* product) {
    // Only for the run's own server: a manifest read from a file has none to stand in for.
    if (!serverHost_) {
        return;
    }
    for (const xmlNode* child = product->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !IsNamed(child, "Mirror")) {
            continue;
        }
        const Text url = ReadStringAttribute(child, "URL", nullptr);
        const std::optional<ServerAddress> server = ServerOfUrl(TextOrNull(url));
        if (!server) {
            Log(Format("The mirror \"%.200s\" is not a server this patcher can use; skipped.\n",
                       TextOrNull(url) ? TextOrNull(url) : "")
                    .c_str(),
                kLogChannelEngine);
            continue;
        }
        if (servers_.Add(*server)) {
            Log(Format("Mirror %s:%d after the servers known so far.\n", server->host.c_str(),
                       server->port)
                    .c_str(),
                kLogChannelEngine);
        }
    }
}
