// Readers of manifest attributes and element names over libxml2 nodes, of documents in either
// form (manifest_document.h). Every reader answers its default for an absent or unreadable
// attribute and never fails; a reference to an entity that the document declares is read as
// written ("&name;"), never expanded. Pure functions over the document: callable from any
// thread that may read the document.
#pragma once

#include <libxml/tree.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

// A heap string of the manifest model: absent (no attribute) and empty are distinct.
using Text = std::optional<std::string>;

// The text's characters, or null when it is absent.
inline const char* TextOrNull(const Text& text) {
    return text ? text->c_str() : nullptr;
}
// Present and not empty.
inline bool HasText(const Text& text) {
    return text && !text->empty();
}
inline Text CopyText(const char* text) {
    return text ? Text(text) : std::nullopt;
}

// True for an element (or any node) whose name equals name regardless of letter case.
bool IsNamed(const xmlNode* node, const char* name);

// The attribute's text; when absent, a copy of fallback (absent when fallback is null).
Text ReadStringAttribute(const xmlNode* element, const char* name, const char* fallback);
// Leading white space, an optional sign, then decimal digits up to the first non-digit,
// accumulated in 32 bits with wrap-around (so 3735928559 and -559038737 read alike); no digits
// give 0. Absent: fallback.
int32_t ReadIntAttribute(const xmlNode* element, const char* name, int32_t fallback);
// "y", "yes", "t", "true", "on", "1" and "n", "no", "f", "false", "off", "0", in any letter
// case; any other text and absence give fallback.
bool ReadBoolAttribute(const xmlNode* element, const char* name, bool fallback);
// 1 for the true words, 0 for the false words, 2 (inherit) otherwise.
int ReadTriStateAttribute(const xmlNode* element, const char* name);

// One attribute as the readers find it: libxml2's node (an attribute of the element, or a
// default the document's internal subset declares) or the value of the model form
// (ManifestForm::Model).
struct FoundAttribute {
    const xmlAttr* attribute = nullptr;
    const char* value = nullptr;
    explicit operator bool() const { return attribute != nullptr || value != nullptr; }
};

// The same readers over the attributes an element's reader asks for, found in one walk of the
// element's attribute list (each name's first attribute, or the default the document declares)
// instead of one walk per name. Borrows the element and the names, which must outlive it.
class AttributeLookup {
  public:
    static constexpr size_t kMostNames = 16;
    // Names beyond kMostNames are never found.
    AttributeLookup(const xmlNode* element, std::initializer_list<const char*> names);

    // By the position of the name in the constructor's list.
    bool Has(size_t index) const;
    Text String(size_t index, const char* fallback) const;
    int32_t Int(size_t index, int32_t fallback) const;
    bool Bool(size_t index, bool fallback) const;
    int TriState(size_t index) const;

  private:
    size_t count_;
    std::array<const char*, kMostNames> names_{};
    std::array<FoundAttribute, kMostNames> found_{};
};

// The conversions behind the readers, for texts that do not come from an attribute.
int32_t ParseManifestInt(const char* text);
// 1 true, 0 false, -1 neither.
int ParseManifestBool(const char* text);
