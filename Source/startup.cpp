#include "Source/startup.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Source/playerprofile.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shared/TolvaGD.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "shared/str.h"
#include "shared/text.h"

namespace {

// Present means the operating system answers a non-zero attribute word.
bool IsPresent(const char* path) {
    return platform::GetFileAttributes(path) != 0;
}

void SetWorkingDirectoryToModule(const char* modulePath) {
    char directory[260];
    std::snprintf(directory, sizeof(directory), "%s", modulePath);
    if (char* slash = std::strrchr(directory, '\\')) {
        slash[slash == directory ? 1 : 0] = '\0';
        platform::SetCurrentDirectory(directory);
    }
}

void LowerCase(char* text) {
    for (char* c = text; *c; ++c)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
}

// The entry works on the arguments after the program name, as the game receives them. The
// process's whole line ends with the same text and is lowered there too, so that code reading
// it later (the self-update looks for the program's name in it) sees what the entry saw, with
// the program name in its own letter case.
void LowerCaseCommandLine(char* arguments) {
    LowerCase(arguments);
    char* line = platform::GetCommandLine();
    const size_t lineLength = std::strlen(line);
    const size_t argumentsLength = std::strlen(arguments);
    if (lineLength >= argumentsLength)
        LowerCase(line + lineLength - argumentsLength);
}

}  // namespace

std::string StagedExecutableName(const char* patcherFileName) {
    std::string name = patcherFileName;
    if (!name.empty())
        name[0] = '_';
    name = name.substr(0, name.find('.'));
    return name + ".ree";
}

void RunStartup(StartupState* state) {
    state->commandLine = platform::GetCommandLineArguments();
    std::snprintf(state->modulePath, sizeof(state->modulePath), "%s",
                  platform::GetModulePath().c_str());
    SetWorkingDirectoryToModule(state->modulePath);

    state->stagedExecutable = StagedExecutableName(str_FileNamePart(state->modulePath));
    state->stagedExecutablePresent = IsPresent(state->stagedExecutable.c_str());
    state->patchInProgressMarkerPresent = IsPresent("oak\\Patch.hlf");
    state->firstProfilePresent = IsPresent("profile00.ppr");

    LowerCaseCommandLine(state->commandLine);
    // "/verify" asks for a check of every file, so it asks for the check itself too.
    state->patchRequestedOnCommandLine = std::strstr(state->commandLine, "/patch") != nullptr ||
                                         std::strstr(state->commandLine, "/verify") != nullptr;

    // The order matters: the file manager and the profiles read through the archive, and the
    // archive is closed before the front end runs so that a patch can replace it.
    mem_Init(0, 0, 0, "memlog.txt");
    TolvaGD_Init();
    state->archiveFound = TolvaGD_IsActive();
    FileInit(nullptr);
    playerprofile_Init();
    for (int slot = 0; slot < kProfileSlots; ++slot) {
        state->profilesInUse += playerprofile_GetSlot(slot)->inUse != 0 ? 1 : 0;
    }
    if (const PlayerProfile* current = playerprofile_GetCurrent()) {
        std::snprintf(state->currentProfile, sizeof(state->currentProfile), "%.*s",
                      static_cast<int>(kProfileNameSize), current->name);
    }
    state->textLines = text_Init(0);
    TolvaGD_Shutdown();
}

RunDecision DecideRun(const StartupState& state, bool* quiet) {
    *quiet = false;
    if (state.patchInProgressMarkerPresent)
        return RunDecision::AskToResumePatch;
    if (state.patchRequestedOnCommandLine || !state.stagedExecutablePresent ||
        !state.firstProfilePresent) {
        *quiet = !state.firstProfilePresent;
        return RunDecision::RunFrontEnd;
    }
    return RunDecision::LaunchGame;
}
