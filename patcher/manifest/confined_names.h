// The check every name and local path from a manifest passes when the tree is built, so that
// nothing the server names can lead a write, a delete or a probe out of the game directory (or
// out of the folder a path macro names). Pure apart from ResolveInsideRoot's look at the disk;
// any thread.
#pragma once

#include <string>

// Empty when name may stand below its directory (a relative path without ".."; "." too when
// allowDot, a directory that stands for its parent); else why not ("absolute path").
std::string NameProblem(const char* name, bool allowDot);
// Empty when a LocalPath or Root value is acceptable: absent, a path macro (a location macro's
// folder is where its names then stay), a relative path without "..", or a full path that
// resolves inside gameDirectory; else why not.
std::string LocalPathProblem(const char* value, const char* gameDirectory);
