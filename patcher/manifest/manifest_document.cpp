#include "patcher/manifest/manifest_document.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "patcher/manifest/compact_attributes_local.h"
#include "platform/file.h"

namespace {

// libxml2's global set-up is not safe to race; the first parse of any thread runs it once.
void InitializeParser() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

void DiscardGenericError(void*, const char*, ...) {}
void DiscardStructuredError(void*, xmlErrorPtr) {}

// libxml2 prints errors that reach no parser context through its per-thread generic handlers;
// while a manifest is parsed they go nowhere, and the caller's handlers come back afterwards.
class QuietErrors {
  public:
    QuietErrors()
        : generic_(xmlGenericError),
          genericContext_(xmlGenericErrorContext),
          structured_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, DiscardGenericError);
        xmlSetStructuredErrorFunc(nullptr, DiscardStructuredError);
    }
    ~QuietErrors() {
        xmlSetGenericErrorFunc(genericContext_, generic_);
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

  private:
    xmlGenericErrorFunc generic_;
    void* genericContext_;
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
};

struct ParserContextFree {
    void operator()(xmlParserCtxt* context) const {
        if (context->myDoc != nullptr) {
            XmlDocumentFree{}(context->myDoc);
            context->myDoc = nullptr;
        }
        xmlFreeParserCtxt(context);
    }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

XmlDocument Fail(ManifestParseStatus* status, ManifestParseError error) {
    if (status != nullptr) {
        *status = ManifestParseStatus{};
        status->error = error;
    }
    return nullptr;
}

bool StartsWith(std::string_view text, size_t position, std::string_view prefix) {
    return text.size() - position >= prefix.size() &&
           text.compare(position, prefix.size(), prefix) == 0;
}

// Counts attributes per element on the raw text, before libxml2 sees it, in one linear pass.
// An attribute is counted by its quoted value, which well-formed XML cannot leave out. Entity
// values of the internal subset are scanned as content too (their character references decoded),
// because libxml2 parses an entity's elements when it is first referenced.
class AttributeScanner {
  public:
    explicit AttributeScanner(size_t limit) : limit_(limit) {}

    // False when some element has more attributes than the limit.
    bool Content(std::string_view text, int depth = 0) {
        size_t position = 0;
        while (!tooMany_ && (position = text.find('<', position)) != std::string_view::npos) {
            if (StartsWith(text, position, "<!--")) {
                position = After(text, position + 4, "-->");
            } else if (StartsWith(text, position, "<![CDATA[")) {
                position = After(text, position + 9, "]]>");
            } else if (StartsWith(text, position, "<?")) {
                position = After(text, position + 2, "?>");
            } else if (StartsWith(text, position, "<!")) {
                position = Declaration(text, position + 2, depth);
            } else if (StartsWith(text, position, "</")) {
                position = After(text, position + 2, ">");
            } else {
                position = StartTag(text, position + 1);
            }
        }
        return !tooMany_;
    }

  private:
    // Entity values that declare parameter entities that declare entities: a few levels reach
    // everything a well-formed internal subset can hide.
    static constexpr int kMaxLiteralDepth = 4;

    static size_t After(std::string_view text, size_t position, std::string_view end) {
        size_t found = text.find(end, position);
        return found == std::string_view::npos ? text.size() : found + end.size();
    }

    size_t StartTag(std::string_view text, size_t position) {
        size_t count = 0;
        while (position < text.size()) {
            char c = text[position];
            if (c == '>')
                return position + 1;
            if (c == '<')
                return position;
            if (c == '"' || c == '\'') {
                size_t close = text.find(c, position + 1);
                if (close == std::string_view::npos)
                    return text.size();
                if (++count > limit_) {
                    tooMany_ = true;
                    return text.size();
                }
                position = close + 1;
                continue;
            }
            ++position;
        }
        return position;
    }

    // A DOCTYPE (with its internal subset) or another declaration, from after "<!".
    size_t Declaration(std::string_view text, size_t position, int depth) {
        int brackets = 0;
        while (position < text.size() && !tooMany_) {
            char c = text[position];
            if (c == '"' || c == '\'') {
                size_t close = text.find(c, position + 1);
                if (close == std::string_view::npos)
                    return text.size();
                if (depth < kMaxLiteralDepth)
                    Content(
                        DecodeCharacterReferences(text.substr(position + 1, close - position - 1)),
                        depth + 1);
                position = close + 1;
            } else if (StartsWith(text, position, "<!--")) {
                position = After(text, position + 4, "-->");
            } else if (StartsWith(text, position, "<?")) {
                position = After(text, position + 2, "?>");
            } else {
                if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    --brackets;
                } else if (c == '>' && brackets <= 0) {
                    return position + 1;
                }
                ++position;
            }
        }
        return position;
    }

    // "&#60;" and "&#x3C;" as the characters they stand for, as libxml2 replaces them when it
    // reads an entity value (only markup characters matter to the scan; others stay as written).
    static std::string DecodeCharacterReferences(std::string_view literal) {
        std::string decoded;
        decoded.reserve(literal.size());
        for (size_t i = 0; i < literal.size(); ++i) {
            size_t end = 0;
            long value = literal[i] == '&' ? ReferenceAt(literal, i, &end) : -1;
            if (value == '<' || value == '>' || value == '"' || value == '\'' || value == '&') {
                decoded += static_cast<char>(value);
                i = end;
                continue;
            }
            decoded += literal[i];
        }
        return decoded;
    }

    // The character that a reference "&#...;" or "&#x...;" at literal[i] stands for, with the
    // position of its ';' in *end; -1 when there is none. Leading zeros are allowed, as libxml2
    // allows them, and large values saturate.
    static long ReferenceAt(std::string_view literal, size_t i, size_t* end) {
        size_t j = i + 1;
        if (j >= literal.size() || literal[j] != '#')
            return -1;
        int base = 10;
        if (++j < literal.size() && (literal[j] == 'x' || literal[j] == 'X')) {
            base = 16;
            ++j;
        }
        long value = 0;
        size_t digits = 0;
        for (; j < literal.size(); ++j, ++digits) {
            int digit = DigitValue(literal[j], base);
            if (digit < 0)
                break;
            value = std::min<long>(value * base + digit, 0x110000);
        }
        if (digits == 0 || j >= literal.size() || literal[j] != ';')
            return -1;
        *end = j;
        return value;
    }

    static int DigitValue(char c, int base) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    size_t limit_;
    bool tooMany_ = false;
};

// The attribute scan reads bytes as ASCII, which holds for UTF-8 and the 8-bit code pages. Text
// with NUL bytes (UTF-16, UTF-32) or declaring another encoding is refused; so is text that does
// not start with markup (EBCDIC).
ManifestParseError CheckEncoding(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return ManifestParseError::UnsupportedEncoding;
    size_t position = StartsWith(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
    position = text.find_first_not_of(" \t\r\n", position);
    if (position == std::string_view::npos || text[position] != '<')
        return ManifestParseError::Malformed;
    if (!StartsWith(text, position, "<?xml"))
        return ManifestParseError::None;
    std::string_view declaration = text.substr(position, text.find("?>", position) - position);
    size_t name = declaration.find("encoding");
    if (name == std::string_view::npos)
        return ManifestParseError::None;
    size_t quote = declaration.find_first_of("\"'", name);
    if (quote == std::string_view::npos)
        return ManifestParseError::Malformed;
    size_t close = declaration.find(declaration[quote], quote + 1);
    std::string encoding(declaration.substr(quote + 1, close - quote - 1));
    static const char* const kWhole[] = {"utf-8", "utf8", "us-ascii", "ascii", "latin1"};
    static const char* const kFamilies[] = {"iso-8859-", "iso8859-", "windows-125", "cp125"};
    for (const char* whole : kWhole) {
        if (strcasecmp(encoding.c_str(), whole) == 0)
            return ManifestParseError::None;
    }
    for (const char* family : kFamilies) {
        if (strncasecmp(encoding.c_str(), family, std::strlen(family)) == 0)
            return ManifestParseError::None;
    }
    return ManifestParseError::UnsupportedEncoding;
}

XmlDocument FailMalformed(ManifestParseStatus* status, xmlParserCtxt* context) {
    Fail(status, ManifestParseError::Malformed);
    const xmlError* error = xmlCtxtGetLastError(context);
    if (status != nullptr && error != nullptr) {
        status->line = error->line;
        if (error->message != nullptr) {
            status->message = error->message;
            while (!status->message.empty() && status->message.back() == '\n')
                status->message.pop_back();
        }
    }
    return nullptr;
}

// An attribute value as the readers answer it for libxml2's attribute node: character
// references and the predefined entities decoded, a reference to any other entity kept as
// written. libxml2 hands over the raw text unless it holds a reference; then '&' itself comes
// as "&#38;" and every other predefined entity and character reference already decoded.
char* ModelValue(AttributeArena& arena, const char* value, size_t length) {
    const char* ampersand = static_cast<const char*>(std::memchr(value, '&', length));
    if (ampersand == nullptr) {
        return arena.Copy(value, length);
    }
    std::string decoded(value, ampersand);
    const char* end = value + length;
    for (const char* p = ampersand; p < end;) {
        const char* semicolon =
            *p == '&' ? static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)))
                      : nullptr;
        if (semicolon == nullptr) {
            decoded.push_back(*p++);
            continue;
        }
        const std::string_view reference(p + 1, static_cast<size_t>(semicolon - p - 1));
        static const std::pair<std::string_view, char> kPredefined[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        bool known = false;
        if (reference.size() > 1 && reference[0] == '#') {
            const bool hex = reference[1] == 'x';
            const std::string digits(reference.substr(hex ? 2 : 1));
            char* stop = nullptr;
            const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (!digits.empty() && *stop == '\0' && code > 0 && code <= 0x10FFFF) {
                xmlChar bytes[8];
                const int count = xmlCopyCharMultiByte(bytes, static_cast<int>(code));
                decoded.append(reinterpret_cast<const char*>(bytes),
                               static_cast<size_t>(std::max(count, 0)));
                known = true;
            }
        }
        for (const auto& [name, character] : kPredefined) {
            if (!known && reference == name) {
                decoded.push_back(character);
                known = true;
            }
        }
        if (!known) {
            decoded.append(p, semicolon + 1);
        }
        p = semicolon + 1;
    }
    return arena.Copy(decoded.data(), decoded.size());
}

// libxml2's element start without its attribute nodes; the attributes go into the element's
// record in the arena (the parser context's _private) instead.
void StartModelElement(void* context, const xmlChar* localName, const xmlChar* prefix,
                       const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                       int attributeCount, int defaultedCount, const xmlChar** attributes) {
    auto* parser = static_cast<xmlParserCtxt*>(context);
    xmlNode* const before = parser->node;
    xmlSAX2StartElementNs(context, localName, prefix, uri, namespaceCount, namespaces, 0, 0,
                          nullptr);
    xmlNode* element = parser->node;
    // Defaulted attributes come last; libxml2 itself leaves them out of the tree unless asked to
    // complete attributes, which the manifest options never do.
    const int count = attributeCount - defaultedCount;
    if (element == nullptr || element == before || count <= 0) {
        return;
    }
    auto& arena = *static_cast<AttributeArena*>(parser->_private);
    auto* entries = static_cast<CompactAttribute*>(arena.Allocate(
        sizeof(CompactAttribute) * static_cast<size_t>(count), alignof(CompactAttribute)));
    for (int i = 0; i < count; ++i) {
        // Each attribute is five pointers: local name, prefix, URI, value and the value's end.
        const xmlChar* const* attribute = attributes + 5 * i;
        const char* name = reinterpret_cast<const char*>(attribute[0]);
        // A prefix that names no namespace stays part of the name, as libxml2 names the node.
        if (attribute[1] != nullptr && attribute[2] == nullptr) {
            if (const xmlChar* whole = xmlDictQLookup(parser->dict, attribute[1], attribute[0])) {
                name = reinterpret_cast<const char*>(whole);
            }
        }
        if (xmlDictOwns(parser->dict, reinterpret_cast<const xmlChar*>(name)) != 1) {
            name = arena.Copy(name, std::strlen(name));
        }
        const auto* value = reinterpret_cast<const char*>(attribute[3]);
        entries[i] = {name,
                      ModelValue(arena, value, static_cast<size_t>(attribute[4] - attribute[3]))};
    }
    auto* record = static_cast<CompactAttributes*>(
        arena.Allocate(sizeof(CompactAttributes), alignof(CompactAttributes)));
    *record = {static_cast<size_t>(count), entries};
    element->psvi = record;
}

// Gives every element of a document in the model form libxml2's attribute nodes again (for a
// dump of the document).
void RestoreAttributeNodes(xmlDoc* document) {
    xmlNode* node = xmlDocGetRootElement(document);
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE && node->psvi != nullptr &&
            node->properties == nullptr) {
            const auto* record = static_cast<const CompactAttributes*>(node->psvi);
            for (size_t i = 0; i < record->count; ++i) {
                xmlNewProp(node, reinterpret_cast<const xmlChar*>(record->entries[i].name),
                           reinterpret_cast<const xmlChar*>(record->entries[i].value));
            }
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node != nullptr && node->type == XML_DOCUMENT_NODE) {
                node = nullptr;
            }
        }
        if (node != nullptr) {
            node = node->next;
        }
    }
}

// libxml2's push parser, fed in chunks so that the abort check is asked every few milliseconds.
XmlDocument PushParse(std::string_view text, ManifestParseStatus* status,
                      const ManifestAbortCheck& abort, ManifestForm form) {
    // The first bytes go in with the context so that libxml2 can detect the encoding.
    const size_t head = std::min<size_t>(4, text.size());
    ParserContext context(xmlCreatePushParserCtxt(nullptr, nullptr, text.data(),
                                                  static_cast<int>(head), "manifest.xml"));
    if (!context)
        return Fail(status, ManifestParseError::Malformed);
    xmlCtxtUseOptions(context.get(), ManifestParseOptions());
    context->sax->serror = DiscardStructuredError;
    std::unique_ptr<AttributeArena> arena;
    if (form == ManifestForm::Model) {
        arena = std::make_unique<AttributeArena>();
        context->_private = arena.get();
        context->sax->startElementNs = StartModelElement;
    }
    size_t position = head;
    for (;;) {
        if (abort && abort())
            return Fail(status, ManifestParseError::Aborted);
        const size_t length = std::min(kManifestParseChunkBytes, text.size() - position);
        const bool last = position + length == text.size();
        int result = xmlParseChunk(context.get(), text.data() + position, static_cast<int>(length),
                                   last ? 1 : 0);
        position += length;
        if (result != 0 || !context->wellFormed)
            return FailMalformed(status, context.get());
        if (last)
            break;
    }
    if (context->myDoc == nullptr)
        return FailMalformed(status, context.get());
    XmlDocument document(context->myDoc);
    context->myDoc = nullptr;
    document->_private = arena.release();
    if (status != nullptr)
        *status = ManifestParseStatus{};
    return document;
}

}  // namespace

const char* DescribeManifestParseError(ManifestParseError error) {
    switch (error) {
        case ManifestParseError::None:
            return "no error";
        case ManifestParseError::Empty:
            return "empty manifest";
        case ManifestParseError::TooLarge:
            return "manifest too large";
        case ManifestParseError::TooManyAttributes:
            return "too many attributes on one element";
        case ManifestParseError::UnsupportedEncoding:
            return "unsupported text encoding";
        case ManifestParseError::Malformed:
            return "not a well-formed document";
        case ManifestParseError::Aborted:
            return "parsing cancelled";
        case ManifestParseError::Unreadable:
            return "manifest file cannot be read";
    }
    return "unknown error";
}

int ManifestParseOptions() {
    // Text between elements is never read: white space between them is dropped (white space
    // that is an element's whole content stays, so an empty element keeps its meaning), and
    // short texts live inside their nodes instead of in blocks of their own.
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS |
           XML_PARSE_COMPACT;
}

std::string ManifestRefusalLine(const ManifestParseStatus& status) {
    switch (status.error) {
        case ManifestParseError::None:
        case ManifestParseError::Empty:
        case ManifestParseError::Malformed:
            return {};
        default:
            return std::string("Manifest refused: ") + DescribeManifestParseError(status.error) +
                   ".\n";
    }
}

void XmlDocumentFree::operator()(xmlDoc* document) const {
    if (document == nullptr) {
        return;
    }
    std::unique_ptr<AttributeArena> arena(ArenaOf(document));
    document->_private = nullptr;
    xmlFreeDoc(document);
}

AttributeArena* ArenaOf(const xmlDoc* document) {
    return document != nullptr ? static_cast<AttributeArena*>(document->_private) : nullptr;
}

void* AttributeArena::Allocate(size_t bytes, size_t alignment) {
    const size_t padding = (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
    if (next_ == nullptr || padding + bytes > left_) {
        const size_t size = std::max(bytes + alignment, kBlockBytes);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        next_ = blocks_.back().get();
        left_ = size;
        return Allocate(bytes, alignment);
    }
    void* result = next_ + padding;
    next_ += padding + bytes;
    left_ -= padding + bytes;
    return result;
}

char* AttributeArena::Copy(const char* text, size_t length) {
    auto* copy = static_cast<char*>(Allocate(length + 1, 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

XmlDocument ParseManifestMemory(const char* text, size_t length, ManifestParseStatus* status,
                                const ManifestAbortCheck& abort, ManifestForm form) {
    if (text == nullptr || length == 0)
        return Fail(status, ManifestParseError::Empty);
    if (length > kManifestMaxInflatedBytes)
        return Fail(status, ManifestParseError::TooLarge);
    std::string_view view(text, length);
    if (ManifestParseError error = CheckEncoding(view); error != ManifestParseError::None)
        return Fail(status, error);
    if (!AttributeScanner(kManifestMaxAttributesPerElement).Content(view))
        return Fail(status, ManifestParseError::TooManyAttributes);
    InitializeParser();
    QuietErrors quiet;
    return PushParse(view, status, abort, form);
}

XmlDocument ParseManifestFile(const char* path, size_t maxBytes, ManifestParseStatus* status,
                              const ManifestAbortCheck& abort, ManifestForm form) {
    if (path == nullptr)
        return Fail(status, ManifestParseError::Unreadable);
    platform::File file;
    if (!file.Open(path, "rb"))
        return Fail(status, ManifestParseError::Unreadable);
    int64_t size = file.Size();
    if (size < 0)
        return Fail(status, ManifestParseError::Unreadable);
    if (size == 0)
        return Fail(status, ManifestParseError::Empty);
    if (static_cast<uint64_t>(size) > std::min(maxBytes, kManifestMaxInflatedBytes))
        return Fail(status, ManifestParseError::TooLarge);
    std::string text(static_cast<size_t>(size), '\0');
    size_t read = file.Read(text.data(), text.size());
    return ParseManifestMemory(text.data(), read, status, abort, form);
}

xmlNode* ManifestRoot(const xmlDoc* document) {
    xmlNode* root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    return root != nullptr && root->name != nullptr &&
                   strcasecmp(reinterpret_cast<const char*>(root->name), kManifestRootName) == 0
               ? root
               : nullptr;
}

bool SaveManifestFile(xmlDoc* document, const char* path) {
    if (document == nullptr || path == nullptr) {
        return false;
    }
    if (ArenaOf(document) != nullptr) {
        RestoreAttributeNodes(document);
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
