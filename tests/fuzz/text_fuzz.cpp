// Feeds arbitrary bytes to the text table loader as "globaltext.txt" and reads every text back.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/file.h"
#include "shared/mem.h"
#include "shared/text.h"

namespace {

// The loader reads "globaltext.txt" from the working directory, so each input is loaded inside a
// scratch directory of the target's own; between inputs the start directory is current again,
// where libFuzzer keeps its corpus.
std::string g_startDirectory;
std::string g_scratchDirectory;

void RemoveScratchDirectory() {
    std::remove((g_scratchDirectory + "/globaltext.txt").c_str());
    rmdir(g_scratchDirectory.c_str());
}

// An input that crashes the loader does so inside the scratch directory; unless the command line
// names a place for crash inputs, they go to the start directory. libFuzzer reads its flags after
// this hook.
void KeepArtifactsInStartDirectory(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) {
            return;
        }
    }
    static std::string prefix = "-artifact_prefix=" + g_startDirectory + "/";
    static std::vector<char*> arguments;
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(prefix.data());
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
}

void ChangeDirectory(const std::string& directory) {
    if (chdir(directory.c_str()) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char* start = getcwd(nullptr, 0);
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/text_fuzz.XXXXXX";
    if (start == nullptr || mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    g_startDirectory = start;
    std::free(start);
    g_scratchDirectory = pattern;
    std::atexit(RemoveScratchDirectory);
    KeepArtifactsInStartDirectory(argc, argv);
    mem_Init(0, 0, 0, "memlog.txt");
    FileInit(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = g_scratchDirectory + "/globaltext.txt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
    ChangeDirectory(g_scratchDirectory);
    int count = text_Init(0);
    ChangeDirectory(g_startDirectory);
    if (count < 0 || count > kTextCount) {
        std::abort();
    }
    // Escapes only ever shorten a line, so the texts together never outgrow the file.
    size_t total = 0;
    for (int id = 0; id < count; ++id) {
        total += std::strlen(text_GetOrDefault(id, ""));
    }
    if (total > size) {
        std::abort();
    }
    for (int id : {-1, count, kTextCount, INT_MAX, INT_MIN}) {
        if (text_Find(id) != nullptr || std::strcmp(text_Get(id), "Unknown TextID!") != 0) {
            std::abort();
        }
    }
    return 0;
}
