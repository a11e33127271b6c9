// The peer of the CRC benchmark: zlib's crc32 over every regular file of a directory in
// 32768-byte reads, and nothing else. Prints the files' CRCs folded together.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    DIR* directory = opendir(argv[1]);
    if (directory == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    static unsigned char buffer[32768];
    uLong folded = 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_type != DT_REG) {
            continue;
        }
        const std::string path = std::string(argv[1]) + "/" + entry->d_name;
        int file = open(path.c_str(), O_RDONLY);
        if (file < 0) {
            std::perror(path.c_str());
            return 1;
        }
        uLong crc = crc32(0L, Z_NULL, 0);
        ssize_t got;
        while ((got = read(file, buffer, sizeof buffer)) > 0) {
            crc = crc32(crc, buffer, static_cast<uInt>(got));
        }
        close(file);
        folded ^= crc;
    }
    closedir(directory);
    std::printf("%08lx\n", folded);
    return 0;
}
