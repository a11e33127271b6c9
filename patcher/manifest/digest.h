// The SHA-256 a manifest gives for bytes it names (attribute SHA256, hex of the bytes as used:
// inflated), checked before the bytes are used. Pure functions; any thread.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <string>

#include "patcher/signing/sha256.h"

// True when the bytes may be used: the expected digest is given and matches, or none is given
// and none is required (an unverified manifest). A digest that is not 64 hex digits never
// matches.
bool DigestAllows(const char* expectedHex, bool required, const Sha256Digest& actual);
bool DigestAllowsBytes(const char* expectedHex, bool required, const void* data, size_t length);
// The file is read whole (a program path); unreadable is not allowed.
bool DigestAllowsFile(const char* expectedHex, bool required, const char* path);

// A verified release must prove every byte it installs: the first entry below element (itself
// included) that names bytes without a well-formed SHA256 (a File not being deleted, a Changes
// text, an external manifest: a Distribution with a RemotePath and no children), described for
// a message ("File data\\a.bin", "change text changes.txt"); empty when every one has it. A
// DeltaFile needs none of its own: what it rebuilds is proved by its File's.
std::string EntryWithoutDigest(const xmlNode* element);
