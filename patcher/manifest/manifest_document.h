// Parsing and saving manifest documents. Every manifest comes from the network or from a file a
// server handed out, so parsing never touches the network, never loads an external DTD and never
// substitutes entities: libxml2's limits on entity expansion and nesting depth stay in force.
// Documents are owned through XmlDocument; any thread may parse its own documents.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>

struct XmlDocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

// The parser options of every manifest: no network, no entity substitution, no DTD loading, no
// error output on stderr.
int ManifestParseOptions();

// Parses length bytes of text; null when they are not a well-formed document.
XmlDocument ParseManifestMemory(const char* text, size_t length);
// Reads the file (a program path) through the platform layer and parses it; null when the file
// cannot be read or is not a well-formed document. Files above maxBytes are refused.
XmlDocument ParseManifestFile(const char* path, size_t maxBytes = 64u << 20);
// Writes the document to a file (a program path); false when it cannot be written.
bool SaveManifestFile(xmlDoc* document, const char* path);
