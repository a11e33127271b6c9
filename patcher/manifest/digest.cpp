/*
 * Compares bytes with the SHA-256 a manifest gives for them, and searches a manifest for entries
 * that lack one. The three DigestAllows forms share one rule: a null digest is decided by required
 * alone, and a given one must parse and match. The search goes depth first in document order and
 * stops at the first entry it can describe.
 */
#include "patcher/manifest/digest.h"

#include <cstring>

#include "patcher/manifest/attributes.h"

namespace {

// A malformed value counts as no digest, the same as a missing attribute.
bool HasDigest(const xmlNode* element) {
    Text hex = ReadStringAttribute(element, "SHA256", nullptr);
    Sha256Digest digest{};
    return hex && ParseSha256Hex(*hex, &digest);
}

std::string Joined(const std::string& directory, const char* name) {
    const std::string own = name != nullptr ? name : "";
    return directory.empty() ? own : directory + "\\" + own;
}

// directory: the Directory names on the way down, for the message. Attributes are read only
// where they decide something or name the entry found.
std::string FindEntryWithoutDigest(const xmlNode* element, bool deleted,
                                   const std::string& directory) {
    if (element->type != XML_ELEMENT_NODE) {
        return "";
    }
    // Passed down by value, so Delete on a directory covers everything below it but not its
    // siblings. Only File entries are excused by it.
    deleted = deleted || ReadBoolAttribute(element, "Delete", false);
    if (IsNamed(element, "File")) {
        if (deleted || HasDigest(element)) {
            return "";
        }
        return "File " +
               Joined(directory, TextOrNull(ReadStringAttribute(element, "Name", nullptr)));
    }
    if (IsNamed(element, "Changes")) {
        return HasDigest(element)
                   ? ""
                   : "change text " +
                         ReadStringAttribute(element, "RemotePath", nullptr).value_or("");
    }
    // Without children the element only points to an external manifest. One with children falls
    // through and is searched like any other element.
    if (IsNamed(element, "Distribution") && element->children == nullptr) {
        const Text remotePath = ReadStringAttribute(element, "RemotePath", nullptr);
        return !remotePath || HasDigest(element) ? "" : "external manifest " + *remotePath;
    }
    // Only Directory elements lengthen the path in the message: File "a.bin" in Directory "data"
    // reads "data\a.bin".
    const std::string below =
        IsNamed(element, "Directory")
            ? Joined(directory, TextOrNull(ReadStringAttribute(element, "Name", nullptr)))
            : directory;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (std::string found = FindEntryWithoutDigest(child, deleted, below); !found.empty()) {
            return found;
        }
    }
    return "";
}

}  // namespace

bool DigestAllows(const char* expectedHex, bool required, const Sha256Digest& actual) {
    if (expectedHex == nullptr) {
        return !required;
    }
    Sha256Digest expected{};
    return ParseSha256Hex(expectedHex, &expected) && expected == actual;
}

bool DigestAllowsBytes(const char* expectedHex, bool required, const void* data, size_t length) {
    // Settled before hashing, since without an expected digest the hash could not change the
    // answer.
    if (expectedHex == nullptr) {
        return !required;
    }
    return DigestAllows(expectedHex, required, Sha256Of(data, length));
}

bool DigestAllowsFile(const char* expectedHex, bool required, const char* path) {
    // Without an expected digest the file is not even opened, so an unreadable file is refused
    // only when a digest is given or one is required.
    if (expectedHex == nullptr) {
        return !required;
    }
    Sha256Digest actual{};
    return Sha256OfFile(path, &actual) && DigestAllows(expectedHex, required, actual);
}

std::string EntryWithoutDigest(const xmlNode* element) {
    return element != nullptr ? FindEntryWithoutDigest(element, false, "") : "";
}
