#include "patcher/manifest/attributes.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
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

// Calls visit with the value of attribute (as found by xmlHasProp: an attribute of the element
// or a default that the document's internal subset declares). The common case of a plain value
// (one text child) is read in place, without a copy.
template <typename Visit>
void VisitValue(const xmlAttr* attribute, Visit visit) {
    if (attribute->type == XML_ATTRIBUTE_DECL) {
        // A default value declared in the document's internal subset, as libxml2 reports it.
        const xmlChar* value = reinterpret_cast<const xmlAttribute*>(attribute)->defaultValue;
        visit(value ? reinterpret_cast<const char*>(value) : "");
        return;
    }
    const xmlNode* child = attribute->children;
    if (child == nullptr) {
        visit("");
        return;
    }
    if (child->type == XML_TEXT_NODE && child->next == nullptr) {
        visit(child->content ? reinterpret_cast<const char*>(child->content) : "");
        return;
    }
    visit(UnexpandedValue(child).c_str());
}

const xmlAttr* FindAttribute(const xmlNode* element, const char* name) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE || name == nullptr) {
        return nullptr;
    }
    return xmlHasProp(element, reinterpret_cast<const xmlChar*>(name));
}

// Calls visit with the attribute's value, or answers false when there is no such attribute.
template <typename Visit>
bool WithAttribute(const xmlAttr* attribute, Visit visit) {
    if (attribute == nullptr) {
        return false;
    }
    VisitValue(attribute, visit);
    return true;
}

Text StringOf(const xmlAttr* attribute, const char* fallback) {
    Text result;
    if (!WithAttribute(attribute, [&](const char* value) { result.emplace(value); })) {
        return CopyText(fallback);
    }
    return result;
}

int32_t IntOf(const xmlAttr* attribute, int32_t fallback) {
    int32_t result = fallback;
    WithAttribute(attribute, [&](const char* value) { result = ParseManifestInt(value); });
    return result;
}

bool BoolOf(const xmlAttr* attribute, bool fallback) {
    bool result = fallback;
    WithAttribute(attribute, [&](const char* value) {
        int parsed = ParseManifestBool(value);
        if (parsed >= 0) {
            result = parsed == 1;
        }
    });
    return result;
}

int TriStateOf(const xmlAttr* attribute) {
    int result = 2;
    WithAttribute(attribute, [&](const char* value) {
        int parsed = ParseManifestBool(value);
        if (parsed >= 0) {
            result = parsed;
        }
    });
    return result;
}

}  // namespace

bool IsNamed(const xmlNode* node, const char* name) {
    return node != nullptr && node->name != nullptr && name != nullptr &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

Text ReadStringAttribute(const xmlNode* element, const char* name, const char* fallback) {
    return StringOf(FindAttribute(element, name), fallback);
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
    return IntOf(FindAttribute(element, name), fallback);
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
    return BoolOf(FindAttribute(element, name), fallback);
}

int ReadTriStateAttribute(const xmlNode* element, const char* name) {
    return TriStateOf(FindAttribute(element, name));
}

AttributeLookup::AttributeLookup(const xmlNode* element, std::initializer_list<const char*> names)
    : count_(std::min(names.size(), kMostNames)) {
    std::copy_n(names.begin(), count_, names_.begin());
    if (element == nullptr || element->type != XML_ELEMENT_NODE) {
        return;
    }
    // The first attribute of each name, as xmlHasProp finds it; the first letter sorts out
    // nearly every other name before a whole comparison.
    size_t missing = count_;
    for (const xmlAttr* attribute = element->properties; attribute && missing != 0;
         attribute = attribute->next) {
        const char* name = reinterpret_cast<const char*>(attribute->name);
        if (name == nullptr) {
            continue;
        }
        for (size_t i = 0; i < count_; ++i) {
            if (found_[i] == nullptr && names_[i] != nullptr && names_[i][0] == name[0] &&
                std::strcmp(names_[i], name) == 0) {
                found_[i] = attribute;
                --missing;
                break;
            }
        }
    }
    // Defaults declared in the document's own subsets are only found by libxml2's lookup.
    const xmlDoc* document = element->doc;
    if (missing != 0 && document != nullptr &&
        (document->intSubset != nullptr || document->extSubset != nullptr)) {
        for (size_t i = 0; i < count_; ++i) {
            if (found_[i] == nullptr) {
                found_[i] = FindAttribute(element, names_[i]);
            }
        }
    }
}

bool AttributeLookup::Has(size_t index) const {
    return index < count_ && found_[index] != nullptr;
}

Text AttributeLookup::String(size_t index, const char* fallback) const {
    return StringOf(index < count_ ? found_[index] : nullptr, fallback);
}

int32_t AttributeLookup::Int(size_t index, int32_t fallback) const {
    return IntOf(index < count_ ? found_[index] : nullptr, fallback);
}

bool AttributeLookup::Bool(size_t index, bool fallback) const {
    return BoolOf(index < count_ ? found_[index] : nullptr, fallback);
}

int AttributeLookup::TriState(size_t index) const {
    return TriStateOf(index < count_ ? found_[index] : nullptr);
}
