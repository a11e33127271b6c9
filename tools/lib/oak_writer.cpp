/*
 * Turns a directory tree into compressed archive files. PackDirectory reads all files into memory
 * as items, groups them by unpacked size and hands the groups to WriteArchive, which packs and
 * writes one archive file per group. Each item is deflated by itself and its record notes where it
 * lies, so the directory can follow the data. A failure travels up as false with a message in
 * *error, and archive files already written by then stay on disk.
 */
#include "tools/lib/oak_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace oak {

namespace {

void AppendLittleEndian32(std::string* bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes->push_back(static_cast<char>(value >> shift & 0xFF));
    }
}

// Stores each record field by field, low byte first, so the result does not depend on the host's
// byte order or the struct's layout. Five numbers of 4 bytes and the 92-byte name make the 112 of
// kRecordSize; the first and third numbers are written as 0.
std::string DirectoryBytes(const std::vector<DirectoryRecord>& records) {
    std::string bytes;
    bytes.reserve(records.size() * kRecordSize);
    for (const DirectoryRecord& record : records) {
        AppendLittleEndian32(&bytes, 0);
        AppendLittleEndian32(&bytes, record.size);
        AppendLittleEndian32(&bytes, 0);
        AppendLittleEndian32(&bytes, record.offset);
        AppendLittleEndian32(&bytes, record.length);
        bytes.append(record.name, kNameSize);
    }
    return bytes;
}

// Succeeds only when the open, the full byte count and the close all do, so a short write is an
// error as well.
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* error) {
    platform::File file;
    if (!file.Open(path.c_str(), "wb") || file.Write(bytes.data(), bytes.size()) != bytes.size() ||
        !file.Close()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Pads to two digits: part 1 gives "realm.i01" and part 12 "realm.i12".
std::string PartFileName(size_t part) {
    char name[32];
    std::snprintf(name, sizeof name, "realm.i%02zu", part);
    return name;
}

}  // namespace

// compressBound gives the most that compress2 can need, so the buffer is large enough; length then
// comes back as the real size and the string is cut to it. Empty input still gives a short stream,
// not an empty string.
std::string Deflate(const std::string& bytes) {
    uLongf length = compressBound(bytes.size());
    std::string packed(length, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
              reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), Z_BEST_COMPRESSION);
    packed.resize(length);
    return packed;
}

bool PackItems(const std::vector<Item>& items, ArchiveFile* file, std::string* error) {
    file->items.clear();
    file->records.clear();
    for (const Item& item : items) {
        // Must be shorter than the field, so that at least one zero byte ends the name.
        if (item.name.empty() || item.name.size() >= kNameSize) {
            *error = "name does not fit an archive record: \"" + item.name + "\"";
            return false;
        }
        std::string packed = Deflate(item.data);
        DirectoryRecord record;
        record.size = static_cast<uint32_t>(item.data.size());
        // Taken before the item is appended: the first item lies at 20, and if it packs to 18
        // bytes the next lies at 38.
        record.offset = static_cast<uint32_t>(kHeaderSize + file->items.size());
        record.length = static_cast<uint32_t>(packed.size());
        // Copies no terminator; the rest of the field is already zero from the record's
        // initializer.
        std::memcpy(record.name, item.name.data(), item.name.size());
        file->items += packed;
        file->records.push_back(record);
    }
    return true;
}

// An 8-byte tag and three numbers make the 20 bytes of kHeaderSize, which the record offsets
// already count on. With 50 bytes of packed items the directory starts at 70.
std::string ArchiveFileBytes(const ArchiveFile& file) {
    const std::string directory = Deflate(DirectoryBytes(file.records));
    std::string bytes = "OAK 0002";
    AppendLittleEndian32(&bytes, static_cast<uint32_t>(file.records.size()));
    AppendLittleEndian32(&bytes, static_cast<uint32_t>(kHeaderSize + file.items.size()));
    AppendLittleEndian32(&bytes, static_cast<uint32_t>(directory.size()));
    bytes += file.items;
    bytes += directory;
    return bytes;
}

bool WriteArchive(const std::string& directory, const std::vector<std::vector<Item>>& files,
                  std::string* error) {
    // The extra one is realm.oak, which is not a part file, so up to 100 files pass.
    if (files.size() > kMaxPartFiles + 1) {
        *error = "more than 99 part files";
        return false;
    }
    // One group without items, so that an empty list still produces a realm.oak, with 0 records.
    const std::vector<std::vector<Item>> empty(1);
    const auto& contents = files.empty() ? empty : files;
    for (size_t i = 0; i < contents.size(); ++i) {
        ArchiveFile file;
        if (!PackItems(contents[i], &file, error)) {
            return false;
        }
        std::string path = directory + "\\";
        path += i == 0 ? "realm.oak" : PartFileName(i);
        if (!WriteWholeFile(path, ArchiveFileBytes(file), error)) {
            return false;
        }
    }
    return true;
}

// Goes over the listing twice, files first and then subdirectories, which gives the promised
// order. relative grows with each level and becomes the item name: "Menu" and "Title.tga" give
// "Menu\Title.tga". On failure the items gathered so far stay in *items.
bool CollectBelow(const std::string& root, const std::string& relative, std::vector<Item>* items,
                  std::string* error) {
    const std::string directory = relative.empty() ? root : root + "\\" + relative;
    const std::vector<platform::DirectoryEntry> entries =
        platform::ListDirectory((directory + "\\*").c_str());
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.isDirectory) {
            continue;
        }
        Item item;
        item.name = relative.empty() ? entry.name : relative + "\\" + entry.name;
        platform::File file;
        if (!file.Open((directory + "\\" + entry.name).c_str(), "rb")) {
            *error = "cannot read " + directory + "\\" + entry.name;
            return false;
        }
        item.data.resize(static_cast<size_t>(entry.size));
        // Cut to what was really read, which may be less than the listed size.
        item.data.resize(file.Read(item.data.data(), item.data.size()));
        items->push_back(std::move(item));
    }
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.isDirectory) {
            const std::string below = relative.empty() ? entry.name : relative + "\\" + entry.name;
            if (!CollectBelow(root, below, items, error)) {
                return false;
            }
        }
    }
    return true;
}

bool CollectDirectory(const std::string& source, std::vector<Item>* items, std::string* error) {
    if (!platform::IsDirectory(source.c_str())) {
        *error = "not a directory: " + source;
        return false;
    }
    return CollectBelow(source, "", items, error);
}

std::vector<std::vector<Item>> SplitItems(const std::vector<Item>& items, uint64_t maxFileBytes) {
    std::vector<std::vector<Item>> files(1);
    uint64_t bytes = 0;
    for (const Item& item : items) {
        // A new file is started only when the current one holds something, so an oversized first
        // item leaves no empty file before it. Reaching the limit exactly still fits. Unpacked
        // bytes are counted, not the size on disk.
        if (maxFileBytes != 0 && !files.back().empty() && bytes + item.data.size() > maxFileBytes) {
            files.emplace_back();
            bytes = 0;
        }
        files.back().push_back(item);
        bytes += item.data.size();
    }
    return files;
}

bool PackDirectory(const std::string& source, const std::string& outputDirectory,
                   uint64_t maxFileBytes, std::string* error) {
    std::vector<Item> items;
    // Collecting comes first, so a source that cannot be read leaves no new output directory
    // behind.
    if (!CollectDirectory(source, &items, error)) {
        return false;
    }
    if (!platform::IsDirectory(outputDirectory.c_str()) &&
        !platform::CreateDirectory(outputDirectory.c_str())) {
        *error = "cannot create " + outputDirectory;
        return false;
    }
    return WriteArchive(outputDirectory, SplitItems(items, maxFileBytes), error);
}

}  // namespace oak
