#include "patcher/manifest/attributes.h"

#include <strings.h>

#include <string>

namespace {

// An attribute's text with every reference to a declared entity kept as the reference itself
// ("&name;"). Expanding them, as libxml2's own attribute getter does, would let a few bytes of
// manifest cost the entity's whole size on every attribute that names it: the parser checks the
// entity once, not each of its uses.
std::string UnexpandedValue(const xmlNode* child) {
    std::string value;
    for (; child; child = child->next) {
        const char* text = reinterpret_cast<const char*>(
            child->type == XML_ENTITY_REF_NODE ? child->name : child->content);
        if (text == nullptr) {
            continue;
        }
        if (child->type == XML_ENTITY_REF_NODE) {
            value.append("&").append(text).append(";");
        } else {
            value.append(text);
        }
    }
    return value;
}

// Calls visit with the attribute's value, or answers false when there is no such attribute.
// The common case of a plain value (one text child) is read in place, without a copy.
template <typename Visit>
bool WithAttribute(const xmlNode* element, const char* name, Visit visit) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE || name == nullptr) {
        return false;
    }
    xmlAttr* attribute = xmlHasProp(element, reinterpret_cast<const xmlChar*>(name));
    if (attribute == nullptr) {
        return false;
    }
    if (attribute->type == XML_ATTRIBUTE_DECL) {
        // A default value declared in the document's internal subset, as libxml2 reports it.
        const xmlChar* value = reinterpret_cast<xmlAttribute*>(attribute)->defaultValue;
        visit(value ? reinterpret_cast<const char*>(value) : "");
        return true;
    }
    const xmlNode* child = attribute->children;
    if (child == nullptr) {
        visit("");
        return true;
    }
    if (child->type == XML_TEXT_NODE && child->next == nullptr) {
        visit(child->content ? reinterpret_cast<const char*>(child->content) : "");
        return true;
    }
    visit(UnexpandedValue(child).c_str());
    return true;
}

}  // namespace

bool IsNamed(const xmlNode* node, const char* name) {
    return node != nullptr && node->name != nullptr && name != nullptr &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

Text ReadStringAttribute(const xmlNode* element, const char* name, const char* fallback) {
    Text result;
    if (!WithAttribute(element, name, [&](const char* value) { result.emplace(value); })) {
        return CopyText(fallback);
    }
    return result;
}

int32_t ParseManifestInt(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

int32_t ReadIntAttribute(const xmlNode* element, const char* name, int32_t fallback) {
    int32_t result = fallback;
    WithAttribute(element, name, [&](const char* value) { result = ParseManifestInt(value); });
    return result;
}

int ParseManifestBool(const char* text) {
    static const char* const kTrue[] = {"y", "yes", "t", "true", "on", "1"};
    static const char* const kFalse[] = {"n", "no", "f", "false", "off", "0"};
    for (const char* word : kTrue) {
        if (strcasecmp(text, word) == 0) {
            return 1;
        }
    }
    for (const char* word : kFalse) {
        if (strcasecmp(text, word) == 0) {
            return 0;
        }
    }
    return -1;
}

bool ReadBoolAttribute(const xmlNode* element, const char* name, bool fallback) {
    bool result = fallback;
    WithAttribute(element, name, [&](const char* value) {
        int parsed = ParseManifestBool(value);
        if (parsed >= 0) {
            result = parsed == 1;
        }
    });
    return result;
}

int ReadTriStateAttribute(const xmlNode* element, const char* name) {
    int result = 2;
    WithAttribute(element, name, [&](const char* value) {
        int parsed = ParseManifestBool(value);
        if (parsed >= 0) {
            result = parsed;
        }
    });
    return result;
}
