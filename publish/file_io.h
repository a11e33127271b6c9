// Whole-file reads and writes and directory creation for the publisher, through the platform
// layer. Host paths; any thread (each call uses its own stream).
#pragma once

#include <string>
#include <string_view>

namespace publish {

bool ReadWholeFile(const std::string& path, std::string* bytes);
// Creates the parent directories, then writes the bytes under a temporary name and renames it,
// so that a reader never sees a half-written file.
bool WriteWholeFile(const std::string& path, std::string_view bytes);
// Writes the bytes to path itself (no temporary name, no parent directories): for a temporary
// file that the caller renames.
bool WriteOnly(const std::string& path, std::string_view bytes);
bool EnsureDirectories(const std::string& directory);

// The system's reason for the calling thread's last failed call above, in parentheses after a
// blank (" (No space left on device)"); empty when the system gave none.
std::string SystemReason();

}  // namespace publish
