// Lookups of a name in a directory regardless of letter case, for the layer's own path code only.
// One listing per directory is kept for the process, so that a patch run creating thousands of
// files in one folder reads that folder once instead of once per file. Any thread may call; one
// lock guards the listings.
#pragma once

#include <time.h>

#include <mutex>
#include <string>
#include <string_view>

namespace platform::folded_names {

// The stored name of the entry of directory (an open descriptor) equal to name regardless of
// ASCII letter case, or empty when there is none. When two stored names differ only in case, the
// one the directory listed first.
std::string Find(int directory, std::string_view name);

// One of the layer's own changes to a directory, made between construction and the calls that
// report it: keeps the directory's listing current without reading it again. Made before the
// change, so that a listing another program made stale meanwhile is dropped, not patched. A
// Change holds the listings' lock for its life, so the changes of several threads to one
// directory follow one another and each finds the listing as the one before left it: keep it
// around the one system call that makes the change, never around file contents.
class Change {
  public:
    explicit Change(int directory);                // the directory, open; not taken over
    explicit Change(const std::string& hostPath);  // the parent directory of a path
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    void Added(std::string_view name);
    void Removed(std::string_view name);
    // The path's own last component, for the path form.
    void Added() { Added(name_); }
    void Removed() { Removed(name_); }

  private:
    void Note(std::string_view name, bool added);

    std::unique_lock<std::recursive_mutex> lock_;
    int directory_ = -1;
    bool owned_ = false;
    bool known_ = false;
    struct timespec before_ {};
    std::string name_;
};

}  // namespace platform::folded_names
