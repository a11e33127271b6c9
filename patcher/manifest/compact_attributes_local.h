// The attributes of a document parsed in the model form (ManifestForm::Model): its elements
// carry no libxml2 attribute nodes; each element's attributes are one record (in the element's
// psvi field) of names and values, all in blocks that the document owns (its _private field)
// and that go with it in one step. Written only by the parse; read by the attribute readers.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <vector>

struct CompactAttribute {
    const char* name;   // the local name, as libxml2 reports it for an attribute node
    const char* value;  // as the readers answer it: references to declared entities kept
};

struct CompactAttributes {
    size_t count;
    const CompactAttribute* entries;  // in document order
};

// Bump allocation in large blocks, freed together with the arena.
class AttributeArena {
  public:
    void* Allocate(size_t bytes, size_t alignment);
    // A NUL-terminated copy of length bytes of text.
    char* Copy(const char* text, size_t length);

  private:
    static constexpr size_t kBlockBytes = 256u << 10;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
};

// The arena of a document in the model form; null for any other document.
AttributeArena* ArenaOf(const xmlDoc* document);
// The element's record in a document of the model form; null otherwise.
inline const CompactAttributes* CompactAttributesOf(const xmlNode* element) {
    return element->psvi != nullptr && ArenaOf(element->doc) != nullptr
               ? static_cast<const CompactAttributes*>(element->psvi)
               : nullptr;
}
