// oakpack: packs a directory into the game data archive "realm.oak" and its part files.
//
//   oakpack [--part-size BYTES] SOURCE_DIRECTORY OUTPUT_DIRECTORY
//
// Every file below SOURCE_DIRECTORY becomes an item named by its relative path with '\'
// separators. With --part-size the items are spread over "realm.i01" and further part files so
// that each file holds at most BYTES bytes of item data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/lib/oak_writer.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: oakpack [--part-size BYTES] SOURCE_DIRECTORY OUTPUT_DIRECTORY\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t partSize = 0;
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "--part-size") == 0) {
        if (next + 1 >= argc) {
            return Usage();
        }
        char* end = nullptr;
        partSize = std::strtoull(argv[next + 1], &end, 10);
        if (end == argv[next + 1] || *end != '\0') {
            return Usage();
        }
        next += 2;
    }
    if (argc - next != 2) {
        return Usage();
    }
    std::string error;
    if (!oak::PackDirectory(argv[next], argv[next + 1], partSize, &error)) {
        std::fprintf(stderr, "oakpack: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
