// The SHA-256 a manifest gives for bytes it names (attribute SHA256, hex of the bytes as used:
// inflated), checked before the bytes are used. Pure functions; any thread.
#pragma once

#include <cstddef>

#include "patcher/signing/sha256.h"

// True when the bytes may be used: the expected digest is given and matches, or none is given
// and none is required (an unverified manifest). A digest that is not 64 hex digits never
// matches.
bool DigestAllows(const char* expectedHex, bool required, const Sha256Digest& actual);
bool DigestAllowsBytes(const char* expectedHex, bool required, const void* data, size_t length);
// The file is read whole (a program path); unreadable is not allowed.
bool DigestAllowsFile(const char* expectedHex, bool required, const char* path);
