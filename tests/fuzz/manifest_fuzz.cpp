// Feeds arbitrary bytes to manifest validation and the tree build, then walks the tree. The
// product root is taken out before validation so that runs create no directories, and the
// driver is aborted so that no download starts, whatever servers the input names.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "patcher/core/patcher.h"
#include "patcher/manifest/attributes.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using testing_support::Notation;
using testing_support::RecordingPatcher;

void DropProductRoot(xmlDoc* document) {
    xmlNode* root = xmlDocGetRootElement(document);
    for (xmlNode* child = root ? root->children : nullptr; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            xmlUnsetProp(child, reinterpret_cast<const xmlChar*>("Root"));
            return;
        }
    }
}

// The model form must read every attribute as the full document does; the two trees have the
// same elements in the same order.
void CompareModelForm(const xmlDoc* document, const uint8_t* data, size_t size) {
    XmlDocument model = ParseManifestMemory(reinterpret_cast<const char*>(data), size, nullptr, {},
                                            ManifestForm::Model);
    if (!model) {
        abort();
    }
    const xmlNode* full = xmlDocGetRootElement(document);
    const xmlNode* compact = xmlDocGetRootElement(model.get());
    while (full != nullptr && compact != nullptr) {
        if (full->type == XML_ELEMENT_NODE) {
            for (const xmlAttr* attribute = full->properties; attribute;
                 attribute = attribute->next) {
                const char* name = reinterpret_cast<const char*>(attribute->name);
                if (ReadStringAttribute(full, name, nullptr) !=
                    ReadStringAttribute(compact, name, nullptr)) {
                    abort();
                }
            }
        }
        if (full->children != nullptr && full->type == XML_ELEMENT_NODE) {
            full = full->children;
            compact = compact->children;
            continue;
        }
        while (full != nullptr && full->next == nullptr) {
            full = full->parent && full->parent->type == XML_ELEMENT_NODE ? full->parent : nullptr;
            compact = compact && compact->parent && compact->parent->type == XML_ELEMENT_NODE
                          ? compact->parent
                          : nullptr;
        }
        if (full != nullptr) {
            full = full->next;
            compact = compact ? compact->next : nullptr;
        }
    }
    if ((full == nullptr) != (compact == nullptr)) {
        abort();
    }
}

char runDirectory[] = "/tmp/manifest_fuzz_XXXXXX";

void RemoveRunDirectory() {
    unlink("PatchTest.xml");
    rmdir(runDirectory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // PatchTest.xml, the only file validation writes here, lands in a directory of the run's
    // own, removed at exit.
    if (mkdtemp(runDirectory) == nullptr || chdir(runDirectory) != 0) {
        abort();
    }
    atexit(RemoveRunDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XmlDocument document = ParseManifestMemory(reinterpret_cast<const char*>(data), size);
    if (!document) {
        return 0;
    }
    CompareModelForm(document.get(), data, size);
    DropProductRoot(document.get());
    RecordingPatcher patcher(Notation::Quiet);
    PatchDriver* driver = DriverOf(patcher);
    PatchDriverTestPeer(driver).abort.store(true);
    driver->SetManifestDocument(std::move(document));
    if (driver->ValidateManifest() && driver->GetTopDistribution()) {
        Distribution* top = driver->GetTopDistribution();
        top->CountFiles(nullptr, 0);
        top->SumFileSizes(nullptr, 0x100);
        top->SumTotalSize(nullptr, 0x800);
        top->SumDownloadSize(nullptr, 0);
        top->MaxSpaceNeeded(nullptr, 0);
        top->SetSelectedRecursive(true, kSelectionForced);
        top->CollectState();
        top->CollectState();
        top->CountFiles(nullptr, 0x20000);
        top->FindDistribution("a");
    }
    return 0;
}
