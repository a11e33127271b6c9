// The local-standard-time conversion of file times, cached. mktime looks at the time zone anew
// on every call (a stat of /etc/localtime when TZ is unset) and searches for its answer; a scan
// converts one time per file. The answer is the moment plus a shift that stays the same as long
// as the zone's offset does, so each stretch of constant offset is found once, with localtime_r
// (which does not reload the zone), and its shift taken from mktime at both of its ends.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace platform {

namespace {

// Offsets never change twice within a day (the shortest stretch in the zone database is a
// week), so probing a day apart finds every change; the exact second comes from bisection.
constexpr int64_t kProbeStep = 86400;
constexpr int kProbeSteps = 400;  // how far a stretch is followed each way
constexpr size_t kMaxStretches = 64;

struct Offset {
    long utcOffset = 0;
    int isDst = 0;
    bool valid = false;
    bool operator==(const Offset& other) const {
        return utcOffset == other.utcOffset && isDst == other.isDst && valid == other.valid;
    }
};

// Moments first..last all have the same offset, and a moment t among them converts to t + shift.
struct Stretch {
    int64_t first;
    int64_t last;
    int64_t shift;
};

Offset OffsetAt(int64_t seconds) {
    std::tm broken{};
    Offset offset;
    if (LocalTime(seconds, &broken)) {
        offset = {broken.tm_gmtoff, broken.tm_isdst, true};
    }
    return offset;
}

bool ConvertByLibrary(int64_t seconds, int64_t* out) {
    std::tm broken{};
    if (!LocalTime(seconds, &broken)) {
        return false;
    }
    broken.tm_isdst = 0;
    *out = MakeTime(&broken);
    return true;
}

// The last moment from `inside` towards `outside` whose offset is still `offset`.
int64_t Boundary(int64_t inside, int64_t outside, const Offset& offset) {
    while (inside - outside > 1 || outside - inside > 1) {
        const int64_t middle = inside + (outside - inside) / 2;
        if (OffsetAt(middle) == offset) {
            inside = middle;
        } else {
            outside = middle;
        }
    }
    return inside;
}

// Follows the offset at `seconds` in direction (+1 or -1) to the end of its stretch.
int64_t StretchEnd(int64_t seconds, int direction, const Offset& offset) {
    int64_t inside = seconds;
    for (int step = 0; step < kProbeSteps; ++step) {
        const int64_t probe = inside + direction * kProbeStep;
        if (!(OffsetAt(probe) == offset)) {
            return Boundary(inside, probe, offset);
        }
        inside = probe;
    }
    return inside;
}

class Cache {
  public:
    bool Convert(int64_t seconds, int64_t* out) {
        std::lock_guard<std::mutex> hold(lock_);
        FollowZone();
        for (const Stretch& stretch : stretches_) {
            if (seconds >= stretch.first && seconds <= stretch.last) {
                *out = seconds + stretch.shift;
                return true;
            }
        }
        if (!ConvertByLibrary(seconds, out)) {
            return false;
        }
        Learn(seconds, *out - seconds);
        return true;
    }

  private:
    // A changed TZ makes every stretch wrong; localtime_r itself would not notice the change.
    void FollowZone() {
        const char* zone = std::getenv("TZ");
        if (zone == nullptr ? !hasZone_ : hasZone_ && zone_ == zone) {
            return;
        }
        hasZone_ = zone != nullptr;
        zone_ = zone != nullptr ? zone : "";
        tzset();
        stretches_.clear();
    }

    void Learn(int64_t seconds, int64_t shift) {
        const Offset offset = OffsetAt(seconds);
        if (!offset.valid) {
            return;
        }
        const Stretch stretch = {StretchEnd(seconds, -1, offset), StretchEnd(seconds, 1, offset),
                                 shift};
        // A stretch whose two ends convert with another shift is left to the library.
        int64_t first = 0;
        int64_t last = 0;
        if (!ConvertByLibrary(stretch.first, &first) || first - stretch.first != shift ||
            !ConvertByLibrary(stretch.last, &last) || last - stretch.last != shift) {
            return;
        }
        if (stretches_.size() == kMaxStretches) {
            stretches_.clear();
        }
        stretches_.push_back(stretch);
    }

    std::mutex lock_;  // guards everything below
    bool hasZone_ = false;
    std::string zone_;
    std::vector<Stretch> stretches_;
};

}  // namespace

bool LocalStandardTime(int64_t seconds, int64_t* out) {
    static Cache cache;
    return cache.Convert(seconds, out);
}

}  // namespace platform
