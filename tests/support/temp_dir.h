// Scratch directories and small file helpers for tests. Each TempDir is a fresh directory under
// $TMPDIR (or /tmp), removed with everything in it when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
  public:
    TempDir();
    // A fresh directory below parent (for fixtures that must lie inside another directory).
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Host path of the directory, without a trailing slash.
    const std::string& path() const { return path_; }
    // path() + "/" + relative.
    std::string operator/(std::string_view relative) const;

  private:
    std::string path_;
};

// Makes path the working directory for the object's lifetime, then goes back to the one before.
class CurrentDirectory {
  public:
    explicit CurrentDirectory(const std::string& path);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  private:
    std::string previous_;
};

// Writes bytes to a host path, creating parent directories.
void WriteFile(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Sets the last-write time of a host path (seconds since the epoch).
void SetModificationTime(const std::string& path, int64_t seconds);
// gzip-compresses bytes, as a patch server stores its files.
std::string Gzip(std::string_view bytes);

}  // namespace testing_support
