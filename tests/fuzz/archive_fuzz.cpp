// Feeds the bytes as "realm.oak" (and as its part file "realm.i01"), opens the archive, looks up
// every record and a few fixed names, and reads each item whole and cut short.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/TolvaGD.h"
#include "shared/TolvaGD_local.h"
#include "shared/mem.h"

namespace {

void WriteBytes(const char* name, const uint8_t* data, size_t size) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A scratch directory for the whole run; every input overwrites the same two files.
void EnterScratchDirectory() {
    std::string pattern =
        std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/archive-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        abort();
    }
    static const std::string directory = pattern;
    atexit([] { std::filesystem::remove_all(directory); });
}

void ReadItem(const char* name) {
    TolvaGD_OpenFile entry;
    if (!TolvaGD_Find(name, &entry)) {
        return;
    }
    std::vector<char> whole(entry.archiveItem->size);
    TolvaGD_Read(&entry, whole.data(), static_cast<uint32_t>(whole.size()));
    char part[16];
    TolvaGD_Read(&entry, part, sizeof part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        mem_Init(0, 0, 0, nullptr);
        EnterScratchDirectory();
        return true;
    }();
    (void)started;
    WriteBytes("realm.oak", data, size);
    WriteBytes("realm.i01", data, size);

    TolvaGD_Init();
    for (int i = 0; i < TolvaGD_RecordCount(); ++i) {
        ReadItem(TolvaGD_RecordAt(i)->name);
    }
    ReadItem("data\\globaltext.txt");
    ReadItem("");
    TolvaGD_Shutdown();
    return 0;
}
