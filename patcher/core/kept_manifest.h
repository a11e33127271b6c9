// The last verified manifest of a signed release, kept in the game directory with the server's
// validators of it, so that a check of an unchanged release asks only whether it changed and a
// 304 answer uses the kept bytes. The kept bytes are trusted for nothing: they pass the same
// signature, serial and expiry checks as served bytes. Called on the worker during a retrieval;
// no state of its own, the caller owns every buffer.
#pragma once

#include <optional>
#include <string>

#include "patcher/transfer/body_validators.h"

// The kept copy's file in the game directory.
constexpr const char* kKeptManifestName = "manifest.kept";

struct KeptManifest {
    std::string source;  // where the bytes came from: validators of another place prove nothing
    BodyValidators validators;
    std::string served;  // the manifest exactly as served
};

// The copy kept in directory for source; absent when there is none, when it is for another
// source, is damaged, is larger than limit or is not a plain file (a link or a second name
// planted under the name is not read through).
std::optional<KeptManifest> ReadKeptManifest(const char* directory, const std::string& source,
                                             size_t limit);
// Keeps manifest in directory through a fresh file beside the kept one, renamed over it: a
// reader finds the old copy or the new one whole, and a name planted there is replaced, never
// written through. False when a step fails; no copy is kept then.
bool WriteKeptManifest(const char* directory, const KeptManifest& manifest);
// Removes the kept copy (a link planted under its name is removed itself).
void DropKeptManifest(const char* directory);
