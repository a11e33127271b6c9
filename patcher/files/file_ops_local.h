// Helpers shared by the checks, the download and the delta patching of FileNode; internal to
// patcher/files. All run on the worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class DeltaSource;
class ManifestHost;

// The game's library and the name a new version of it is installed under while the game may
// hold the library open; the launch swaps it in.
constexpr char kLibraryName[] = "granny2.dll";
constexpr char kStagedLibraryName[] = "granny2.new";

// Formats into 256 bytes (longer lines are cut at 255 characters) and logs on channel 0.
// Nothing without a patcher.
void LogFormatted(ManifestHost* patcher, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The running executable's file name: the part of its module path after the last backslash, at
// most 255 characters, lower-cased. Read once; the module path does not change while we run.
const std::string& RunningExecutableName();

// True when the manifest name names the running executable: equal ignoring case, or, for an
// executable that runs under a short 8.3 name ("crownf~1.exe"), a name that contains ".exe" and
// starts with the characters before the short name's '~' (1 to 6 of them, ignoring case).
bool MatchesExecutableName(const char* name, const std::string& executableName);

// name itself when it is a drive path or directory is empty, else directory\name. Absent without
// a name or when the path would be longer than 511 characters: a cut path names another file.
std::optional<std::string> FilePathIn(const char* directory, const char* name);

// Where a delta's data is stored while it is applied: its name ("<LocalName>_delta") beside the
// file, so that the download and the read agree whatever LocalPath the File element names.
std::optional<std::string> DeltaDataPath(const DeltaSource& source, const char* directory);
