// Parsing and saving manifest documents. Every manifest comes from the network or from a file a
// server handed out, so parsing never touches the network, never loads an external DTD and never
// substitutes entities: libxml2's limits on entity expansion and nesting depth stay in force.
// Sizes and attribute counts are bounded before libxml2 sees the text, and a caller may cancel
// between chunks. Documents are owned through XmlDocument; any thread may parse its own documents.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Frees the document with everything it owns (the attributes of the model form).
struct XmlDocumentFree {
    void operator()(xmlDoc* document) const;
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentFree>;

// Caps on one manifest (the main one, an external one, a change text read as a manifest). A
// 100,000-file manifest is about 30 MB of text and 3 MB of gzip; the caps leave twice that room
// and more, and bound what a hostile server can make the patcher hold in memory.
constexpr size_t kManifestMaxCompressedBytes = 16u << 20;  // gzip bytes on the wire
constexpr size_t kManifestMaxInflatedBytes = 64u << 20;    // XML text handed to the parser
// libxml2 checks each attribute of an element against the ones before it, so one element's cost
// grows with the square of its count. No element of a manifest needs more than a few dozen.
constexpr size_t kManifestMaxAttributesPerElement = 256;
// Text parsed between two looks at the caller's abort check: a few milliseconds of work.
constexpr size_t kManifestParseChunkBytes = 256u << 10;

enum class ManifestParseError {
    None,
    Empty,                // no text
    TooLarge,             // above kManifestMaxInflatedBytes (or the file's own cap)
    TooManyAttributes,    // an element above kManifestMaxAttributesPerElement
    UnsupportedEncoding,  // not UTF-8 or an ASCII-compatible 8-bit encoding
    Malformed,            // not a well-formed document (libxml2's message kept)
    Aborted,              // the caller's abort check answered true
    Unreadable,           // the file could not be opened or read
};

// What went wrong, for the log; libxml2 never prints anything itself.
struct ManifestParseStatus {
    ManifestParseError error = ManifestParseError::None;
    int line = 0;         // Malformed: the line where libxml2 stopped
    std::string message;  // Malformed: libxml2's message, without its line end
};

// Asked between chunks on the parsing thread; true stops the parse with Aborted.
using ManifestAbortCheck = std::function<bool()>;

// A short English name of the error ("too many attributes on one element").
const char* DescribeManifestParseError(ManifestParseError error);
// The patch-log line for a manifest refused by a limit or a cancel ("Manifest refused: ...\n");
// empty for the errors the callers already report in their own words (malformed, empty).
std::string ManifestRefusalLine(const ManifestParseStatus& status);

// The parser options of every manifest: no network, no entity substitution, no DTD loading, no
// error output on stderr, no white-space nodes between elements.
int ManifestParseOptions();

// What a parsed document holds. Document: libxml2's full tree. Model: the same elements
// without libxml2's attribute nodes (a fraction of the memory and of the parse); their
// attributes are only for this module's readers (attributes.h) and SaveManifestFile, not for
// libxml2's own attribute functions. The engine reads its manifests in the model form.
enum class ManifestForm { Document, Model };

// Parses length bytes of text; null when they are not a well-formed document within the caps,
// or when abort answered true. status, when given, says why.
XmlDocument ParseManifestMemory(const char* text, size_t length,
                                ManifestParseStatus* status = nullptr,
                                const ManifestAbortCheck& abort = {},
                                ManifestForm form = ManifestForm::Document);
// Reads the file (a program path) through the platform layer and parses it; null when the file
// cannot be read or is not a well-formed document. Files above maxBytes are refused.
XmlDocument ParseManifestFile(const char* path, size_t maxBytes = kManifestMaxInflatedBytes,
                              ManifestParseStatus* status = nullptr,
                              const ManifestAbortCheck& abort = {},
                              ManifestForm form = ManifestForm::Document);
// The element every manifest document has, in any letter case.
constexpr const char* kManifestRootName = "HaldenPatcher";
// The document's element when it is named kManifestRootName; null for any other document and
// for none.
xmlNode* ManifestRoot(const xmlDoc* document);

// Writes the document to a file (a program path); false when it cannot be written.
bool SaveManifestFile(xmlDoc* document, const char* path);
