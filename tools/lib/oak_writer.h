// Writer of the game data archive: packs named items into "realm.oak" and its part files
// ("realm.i01" to "realm.i99") in the layout the archive reader opens. Used by the oakpack tool
// and by tests, which build their archives with it instead of keeping binary files. No state;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oak {

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kRecordSize = 112;
constexpr uint32_t kNameSize = 92;  // with its terminator
constexpr uint32_t kMaxPartFiles = 99;

struct Item {
    std::string name;  // relative path with '\' separators, at most 91 characters
    std::string data;
};

// One directory record as stored. The name is kept as its 92 raw bytes so that tests can write
// damaged ones.
struct DirectoryRecord {
    uint32_t size = 0;    // bytes once inflated
    uint32_t offset = 0;  // of the packed data from the start of the archive file
    uint32_t length = 0;  // bytes of packed data
    char name[kNameSize] = {};
};

// The contents of one archive file before it is laid out: the packed items, which follow the
// header, and their records, whose offsets count from the start of the file.
struct ArchiveFile {
    std::string items;
    std::vector<DirectoryRecord> records;
};

// zlib stream of bytes, as the reader's uncompress takes it.
std::string Deflate(const std::string& bytes);

// Packs items in order. False (with *error set) when a name does not fit a record.
bool PackItems(const std::vector<Item>& items, ArchiveFile* file, std::string* error);

// The file's bytes: the header, the packed items, then the packed directory.
std::string ArchiveFileBytes(const ArchiveFile& file);

// Writes "realm.oak" holding files[0] and one part file "realm.iNN" (NN from 01) for each
// further entry into directory, which must exist. False (with *error set) when a name does not
// fit, there are more than 99 part files or a file cannot be written.
bool WriteArchive(const std::string& directory, const std::vector<std::vector<Item>>& files,
                  std::string* error);

// Every file below source as an item named by its relative path with '\' separators, in the
// order the directory lists them, subdirectories after the files of their parent.
bool CollectDirectory(const std::string& source, std::vector<Item>* items, std::string* error);

// Splits items, in order, over archive files so that the items of each file hold at most
// maxFileBytes bytes of data (0: no limit; a larger item gets a file of its own).
std::vector<std::vector<Item>> SplitItems(const std::vector<Item>& items, uint64_t maxFileBytes);

// Packs the directory source into realm.oak and part files in outputDirectory, which is created
// when it does not exist (its parent must).
bool PackDirectory(const std::string& source, const std::string& outputDirectory,
                   uint64_t maxFileBytes, std::string* error);

}  // namespace oak
