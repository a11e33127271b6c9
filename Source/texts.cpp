/*
 * Answers a text number from the game's table first, then from a compiled-in English list, and
 * reports a number that had to use the list. The report goes to the error log and to the process's
 * patcher; while there is no patcher, the message waits in a queue that LogTextFallbacks later
 * empties into a patch log. One mutex guards both that queue and the set of numbers already
 * reported.
 */
#include "Source/texts.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Source/patcher_window.h"
#include "platform/mutex.h"
#include "shared/error.h"
#include "shared/text.h"

namespace {

struct BuiltIn {
    int id;
    const char* text;
};

// Entry 266 keeps its %s, and nothing here fills it in, so the caller has to format that text with
// one string.
constexpr BuiltIn kBuiltIn[] = {
    {1, "Cancel"},
    {261, "Crownfall Update"},
    {265, "Bytes Left"},
    {266, "An update of %s MB is ready for Crownfall. Do you want to download it now?"},
    {304, "Applying patch"},
    {322, "STATUS"},
    {560, "No list of changes is available for this version."},
    {561, "What's New in Crownfall"},
    {562, "Time Left"},
    {563, "Completion Time"},
    {564, "Copying"},
    {565, "Unpacking"},
    {566, "Downloading"},
    {567, "Finished"},
    {568, "Verifying"},
    {569, "Please wait"},
    {570, "Checking for Updates"},
    {571,
     "The update check could not be started. Please check your internet connection and try "
     "again."},
    {1413, "Current File"},
    {1746,
     "The last update of Crownfall did not finish.\n\nChoose Yes to check for updates and "
     "complete it, or No to start the game as it is."},
    {1747, "Overall Progress"},
    {1748, "Progress"},
    {1749, "Updating Crownfall"},
    {1750, "Published By:"},
    {1751, "Developed By:"},
};

platform::Mutex notedMutex;
std::set<int> noted GUARDED_BY(notedMutex);
std::vector<std::string> unlogged GUARDED_BY(notedMutex);  // noted before a patch log existed

void NoteFallback(int id) {
    {
        // The insert fails for an id already in the set, so a second request for 304 returns here
        // with nothing written. The lock ends with this block because the queue below takes it
        // again.
        platform::MutexLock lock(notedMutex);
        if (!noted.insert(id).second) {
            return;
        }
    }
    char message[128];
    std::snprintf(message, sizeof(message),
                  "Text %d is missing from globaltext.txt; the built-in wording is shown.\n", id);
    WriteLogRecord(__FILE__, __LINE__, kMessageWarning, message);
    if (PatcherWindow* patcher = GetProcessPatcher()) {
        patcher->Log(message, kLogChannelEngine);
    } else {
        platform::MutexLock lock(notedMutex);
        unlogged.push_back(message);
    }
}

}  // namespace

void LogTextFallbacks(Patcher* patcher) {
    platform::MutexLock lock(notedMutex);
    for (const std::string& message : unlogged) {
        patcher->Log(message.c_str(), kLogChannelEngine);
    }
    // Emptied after the replay, so a second call does not write the same messages again.
    unlogged.clear();
}

const char* BuiltInText(int id) {
    for (const BuiltIn& entry : kBuiltIn) {
        if (entry.id == id) {
            return entry.text;
        }
    }
    return nullptr;
}

const char* FrontEndText(int id) {
    // An empty line is as good as a missing one: a damaged table must not leave a dialog blank.
    const char* table = text_Find(id);
    if (table != nullptr && table[0] != '\0') {
        return table;
    }
    const char* builtIn = BuiltInText(id);
    // Without built-in wording the id is not noted, and text_Get's answer stands.
    if (builtIn == nullptr) {
        return text_Get(id);
    }
    NoteFallback(id);
    return builtIn;
}
