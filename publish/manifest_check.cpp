/*
 * Parses a finished manifest text and gives the first reason to refuse it, or an empty string.
 * ManifestProblem goes from the parse result to the document element and the first element below
 * it, then hands that to NamesProblem, which walks the tree and stops at the first bad name. The
 * publisher calls it before any data moves into the output directory.
 */
#include "publish/manifest_check.h"

#include <libxml/tree.h>
#include <strings.h>

#include "patcher/manifest/confined_names.h"
#include "patcher/manifest/manifest_document.h"

namespace publish {
namespace {

bool IsElement(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* FirstElement(const xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) {
        node = node->next;
    }
    return node;
}

// The names the tree build confines below the game directory.
std::string NamesProblem(const xmlNode* element) {
    // Depth first, in document order. An element of another kind is passed over with everything
    // below it, so a DeltaFile is not examined.
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (!IsElement(child, "File") && !IsElement(child, "Directory") &&
            !IsElement(child, "Distribution")) {
            continue;
        }
        for (const char* attribute : {"Name", "LocalName"}) {
            xmlChar* value = xmlGetProp(child, reinterpret_cast<const xmlChar*>(attribute));
            if (value == nullptr) {
                continue;
            }
            const std::string name(reinterpret_cast<const char*>(value));
            // xmlGetProp hands over an allocated copy, freed here so that the early return below
            // cannot leak it.
            xmlFree(value);
            // A Distribution's own names are exempt, but the walk still enters it for the files
            // and directories inside.
            const std::string problem =
                IsElement(child, "Distribution") ? "" : NameProblem(name.c_str(), false);
            if (!problem.empty()) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): an error exit
                return std::string(attribute) + " \"" + name + "\": " + problem;
            }
        }
        if (std::string problem = NamesProblem(child); !problem.empty()) {
            return problem;
        }
    }
    return "";
}

}  // namespace

std::string ManifestProblem(const std::string& xml) {
    ManifestParseStatus status;
    const XmlDocument document = ParseManifestMemory(xml.data(), xml.size(), &status);
    if (!document) {
        std::string why = DescribeManifestParseError(status.error);
        if (status.error == ManifestParseError::Malformed) {
            why += " at line " + std::to_string(status.line) + ": " + status.message;
        }
        return "the patcher could not read the manifest (" + why + ")";
    }
    // The nodes belong to document, which must outlive root and product. A null root is refused by
    // IsElement.
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!IsElement(root, "HaldenPatcher")) {
        return "the manifest's document element is not HaldenPatcher";
    }
    const xmlNode* product = FirstElement(root->children);
    if (!IsElement(product, "Product")) {
        return "the manifest's first element is not Product";
    }
    if (std::string problem = NamesProblem(product); !problem.empty()) {
        return "the patcher would refuse the manifest's " + problem;
    }
    return "";
}

}  // namespace publish
