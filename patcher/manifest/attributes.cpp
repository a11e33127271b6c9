#include "patcher/manifest/attributes.h"

#include "patcher/manifest/compact_attributes_local.h"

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

using Found = FoundAttribute;

// Calls visit with the attribute's value. The common case of a plain value (one text child) is
// read in place, without a copy.
template <typename Visit>
void VisitValue(const Found& found, Visit visit) {
    if (found.value != nullptr) {
        visit(found.value);
        return;
    }
    const xmlAttr* attribute = found.attribute;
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

// libxml2's lookup: the element's attribute nodes, then the defaults the document declares.
Found FindDeclared(const xmlNode* element, const char* name) {
    return {xmlHasProp(element, reinterpret_cast<const xmlChar*>(name)), nullptr};
}

Found FindAttribute(const xmlNode* element, const char* name) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE || name == nullptr) {
        return {};
    }
    if (const CompactAttributes* record = CompactAttributesOf(element)) {
        for (size_t i = 0; i < record->count; ++i) {
            if (std::strcmp(record->entries[i].name, name) == 0) {
                return {nullptr, record->entries[i].value};
            }
        }
    }
    return FindDeclared(element, name);
}

// Calls visit with the attribute's value, or answers false when there is no such attribute.
template <typename Visit>
bool WithAttribute(const Found& found, Visit visit) {
    if (!found) {
        return false;
    }
    VisitValue(found, visit);
    return true;
}

Text StringOf(const Found& attribute, const char* fallback) {
    Text result;
    if (!WithAttribute(attribute, [&](const char* value) { result.emplace(value); })) {
        return CopyText(fallback);
    }
    return result;
}

int32_t IntOf(const Found& attribute, int32_t fallback) {
    int32_t result = fallback;
    WithAttribute(attribute, [&](const char* value) { result = ParseManifestInt(value); });
    return result;
}

bool BoolOf(const Found& attribute, bool fallback) {
    bool result = fallback;
    WithAttribute(attribute, [&](const char* value) {
        int parsed = ParseManifestBool(value);
        if (parsed >= 0) {
            result = parsed == 1;
        }
    });
    return result;
}

int TriStateOf(const Found& attribute) {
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
    // The first attribute of each name, as the single readers find it; the first letter sorts
    // out nearly every other name before a whole comparison.
    size_t missing = count_;
    const auto take = [&](const char* name, const xmlAttr* attribute, const char* value) {
        for (size_t i = 0; i < count_ && name != nullptr; ++i) {
            if (!found_[i] && names_[i] != nullptr && names_[i][0] == name[0] &&
                std::strcmp(names_[i], name) == 0) {
                found_[i] = {attribute, value};
                --missing;
                return;
            }
        }
    };
    if (const CompactAttributes* record = CompactAttributesOf(element)) {
        for (size_t i = 0; i < record->count && missing != 0; ++i) {
            take(record->entries[i].name, nullptr, record->entries[i].value);
        }
    } else {
        for (const xmlAttr* attribute = element->properties; attribute && missing != 0;
             attribute = attribute->next) {
            take(reinterpret_cast<const char*>(attribute->name), attribute, nullptr);
        }
    }
    // Defaults declared in the document's own subsets are only found by libxml2's lookup.
    const xmlDoc* document = element->doc;
    if (missing != 0 && document != nullptr &&
        (document->intSubset != nullptr || document->extSubset != nullptr)) {
        for (size_t i = 0; i < count_; ++i) {
            if (!found_[i] && names_[i] != nullptr) {
                found_[i] = FindDeclared(element, names_[i]);
            }
        }
    }
}

bool AttributeLookup::Has(size_t index) const {
    return index < count_ && static_cast<bool>(found_[index]);
}

Text AttributeLookup::String(size_t index, const char* fallback) const {
    return StringOf(index < count_ ? found_[index] : Found{}, fallback);
}

int32_t AttributeLookup::Int(size_t index, int32_t fallback) const {
    return IntOf(index < count_ ? found_[index] : Found{}, fallback);
}

bool AttributeLookup::Bool(size_t index, bool fallback) const {
    return BoolOf(index < count_ ? found_[index] : Found{}, fallback);
}

int AttributeLookup::TriState(size_t index) const {
    return TriStateOf(index < count_ ? found_[index] : Found{});
}
