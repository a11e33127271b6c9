#include "patcher/manifest/manifest_document.h"

#include <libxml/parser.h>

#include <climits>
#include <mutex>
#include <string>

#include "platform/file.h"

namespace {

// libxml2's global set-up is not safe to race; the first parse of any thread runs it once.
void InitializeParser() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

int ManifestParseOptions() {
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
}

XmlDocument ParseManifestMemory(const char* text, size_t length) {
    if (text == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    InitializeParser();
    return XmlDocument(xmlReadMemory(text, static_cast<int>(length), "manifest.xml", nullptr,
                                     ManifestParseOptions()));
}

XmlDocument ParseManifestFile(const char* path, size_t maxBytes) {
    if (path == nullptr) {
        return nullptr;
    }
    platform::File file;
    if (!file.Open(path, "rb")) {
        return nullptr;
    }
    int64_t size = file.Size();
    if (size <= 0 || static_cast<uint64_t>(size) > maxBytes) {
        return nullptr;
    }
    std::string text(static_cast<size_t>(size), '\0');
    size_t read = file.Read(text.data(), text.size());
    return ParseManifestMemory(text.data(), read);
}

bool SaveManifestFile(xmlDoc* document, const char* path) {
    if (document == nullptr || path == nullptr) {
        return false;
    }
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(document, &text, &length);
    if (text == nullptr) {
        return false;
    }
    platform::File file;
    bool written = file.Open(path, "wb");
    if (written) {
        written = file.Write(text, static_cast<size_t>(length)) == static_cast<size_t>(length);
        written = file.Close() && written;
    }
    xmlFree(text);
    return written;
}
