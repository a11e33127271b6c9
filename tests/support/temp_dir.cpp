/*
 * Makes and removes scratch directories, switches the working directory for a scope, and writes,
 * reads, dates and compresses files for tests. Constructors and most helpers throw when the system
 * refuses, which ends a test at its setup. Destructors must not throw, so they ignore the error or
 * record it as a test failure.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made at the file system's
    // root.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/crownfall-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why pattern must be writable and is
    // read back afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::TempDir(const std::string& parent) {
    std::string pattern = parent + "/crownfall-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave files read-only; give the owner write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // A directory gets its bits before the next increment enters it, so its contents can then
        // be listed and removed.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
    // With a null buffer getcwd allocates the result, so it is freed on both paths; free accepts
    // null.
    char* previous = getcwd(nullptr, 0);
    if (!previous || chdir(path.c_str()) != 0) {
        std::free(previous);
        throw std::runtime_error("cannot change into " + path);
    }
    previous_ = previous;
    std::free(previous);
}

CurrentDirectory::~CurrentDirectory() {
    if (chdir(previous_.c_str()) != 0)
        ADD_FAILURE() << "cannot go back to " << previous_;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::filesystem::path target(path);
    // A bare file name has no parent, and create_directories would fail on an empty path.
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    // A missing file and an empty one both insert no characters and so both give an empty string.
    contents << in.rdbuf();
    return contents.str();
}

bool Exists(const std::string& path) {
    struct stat info;
    // stat follows symbolic links, so a link whose target is gone does not exist here.
    return ::stat(path.c_str(), &info) == 0;
}

void SetModificationTime(const std::string& path, int64_t seconds) {
    struct utimbuf times {
        static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    if (::utime(path.c_str(), &times) != 0)
        throw std::runtime_error("utime failed: " + path);
}

std::string Gzip(std::string_view bytes) {
    z_stream stream{};
    // Adding 16 to the window bits of 15 selects a gzip wrapper rather than a zlib one.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
    // the surplus is cut off below.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

}  // namespace testing_support
