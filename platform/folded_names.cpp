#include "platform/folded_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::folded_names {

namespace {

// A listing is read again once this many names are held in all, so a scan of a huge tree cannot
// grow the process without bound; the folder being worked on is read once more.
constexpr size_t kMaxHeldNames = 1u << 18;

struct DirectoryKey {
    dev_t device;
    ino_t inode;
    bool operator<(const DirectoryKey& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// The names of one directory as read at `modified`, by folded name; the stored names of one
// folded name in listing order.
struct Listing {
    timespec modified{};
    std::unordered_map<std::string, std::vector<std::string>> names;
};

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

class Listings {
  public:
    std::string Find(int directory, std::string_view name) {
        // The time is taken under the lock: a time read before another thread's change, paired
        // with a listing read after it, would make every later lookup read the folder again.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        struct stat status;
        if (fstat(directory, &status) != 0)
            return {};
        const DirectoryKey key{status.st_dev, status.st_ino};
        auto found = listings_.find(key);
        // A directory changes its modification time with every entry added, removed or renamed
        // (with the fine-grained stamps that a stat asks the kernel for), so an unchanged time
        // means an unchanged set of names.
        if (found == listings_.end() || !SameTime(found->second.modified, status.st_mtim)) {
            Listing listing;
            if (!Read(directory, status.st_mtim, &listing))
                return {};
            Forget(key);
            if (held_ + listing.names.size() > kMaxHeldNames) {
                listings_.clear();
                held_ = 0;
            }
            held_ += listing.names.size();
            found = listings_.insert_or_assign(key, std::move(listing)).first;
        }
        auto entry = found->second.names.find(Fold(name));
        return entry == found->second.names.end() ? std::string() : entry->second.front();
    }

    // Answers the directory's time after the change, which the next change of the same
    // Change compares with.
    timespec Note(int directory, const timespec& before, std::string_view name, bool added) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        struct stat status;
        if (fstat(directory, &status) != 0)
            return {};
        const DirectoryKey key{status.st_dev, status.st_ino};
        auto found = listings_.find(key);
        if (found == listings_.end())
            return status.st_mtim;
        if (!SameTime(found->second.modified, before)) {
            Forget(key);
            return status.st_mtim;
        }
        Listing& listing = found->second;
        const std::string folded = Fold(name);
        std::vector<std::string>& stored = listing.names[folded];
        auto same = std::find(stored.begin(), stored.end(), name);
        if (added && same == stored.end()) {
            stored.emplace_back(name);
            ++held_;
        } else if (!added && same != stored.end()) {
            stored.erase(same);
            --held_;
        }
        if (stored.empty())
            listing.names.erase(folded);
        listing.modified = status.st_mtim;
        return status.st_mtim;
    }

    std::recursive_mutex& Mutex() { return mutex_; }

  private:
    static bool Read(int directory, const timespec& modified, Listing* listing) {
        int copy = dup(directory);
        if (copy < 0)
            return false;
        std::unique_ptr<DIR, DirectoryCloser> stream(fdopendir(copy));
        if (!stream) {
            close(copy);
            return false;
        }
        // The copy shares its position with the original, which an earlier read moved.
        rewinddir(stream.get());
        while (const dirent* entry = readdir(stream.get())) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            listing->names[Fold(entry->d_name)].emplace_back(entry->d_name);
        }
        listing->modified = modified;
        return true;
    }

    void Forget(const DirectoryKey& key) {
        auto found = listings_.find(key);
        if (found == listings_.end())
            return;
        for (const auto& [folded, stored] : found->second.names)
            held_ -= stored.size();
        listings_.erase(found);
    }

    std::recursive_mutex mutex_;
    std::map<DirectoryKey, Listing> listings_;
    size_t held_ = 0;
};

Listings& TheListings() {
    static Listings listings;
    return listings;
}

}  // namespace

std::string Find(int directory, std::string_view name) {
    return TheListings().Find(directory, name);
}

Change::Change(int directory) : lock_(TheListings().Mutex()), directory_(directory) {
    struct stat status;
    known_ = directory_ >= 0 && fstat(directory_, &status) == 0;
    if (known_)
        before_ = status.st_mtim;
}

Change::Change(const std::string& hostPath) : lock_(TheListings().Mutex()) {
    size_t slash = hostPath.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : hostPath.substr(0, slash);
    if (parent.empty())
        parent = "/";
    name_ = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
    directory_ = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    owned_ = directory_ >= 0;
    struct stat status;
    known_ = directory_ >= 0 && fstat(directory_, &status) == 0;
    if (known_)
        before_ = status.st_mtim;
}

Change::~Change() {
    if (owned_)
        close(directory_);
}

void Change::Added(std::string_view name) {
    Note(name, true);
}

void Change::Removed(std::string_view name) {
    Note(name, false);
}

void Change::Note(std::string_view name, bool added) {
    if (known_)
        before_ = TheListings().Note(directory_, before_, name, added);
}

}  // namespace platform::folded_names
