// Feeds the bytes as the profile file "Profile00.ppr" and loads it, alone and with the whole
// store. The first byte chooses whether the rest is padded with zeros to a full profile file, so
// that small inputs reach the paths of a complete record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Source/playerprofile.h"
#include "shared/file.h"
#include "shared/mem.h"

namespace {

constexpr size_t kFullFileSize = 4 + kProfileRecordSize;

void EnterScratchDirectory() {
    std::string pattern =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/profile-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        abort();
    }
    static const std::string directory = pattern;
    atexit([] { std::filesystem::remove_all(directory); });
}

PlayerProfile record;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        mem_Init(0, 0, 0, nullptr);
        FileInit(nullptr);
        EnterScratchDirectory();
        return true;
    }();
    (void)started;
    if (size == 0) {
        return 0;
    }
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0 && file.size() < kFullFileSize) {
        file.resize(kFullFileSize, '\0');
    }
    {
        std::ofstream out("Profile00.ppr", std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    playerprofile_LoadProfile(&record, "Profile00.ppr");
    if ((data[0] & 2) != 0) {
        playerprofile_Init();
    }
    return 0;
}
