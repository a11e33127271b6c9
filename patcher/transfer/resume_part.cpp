#include "patcher/transfer/resume_part.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "patcher/install/install.h"
#include "platform/confine.h"
#include "platform/error.h"

namespace {

// The record's first line: what makes a record (and so its part) ours.
constexpr char kRecordMark[] = "Crownfall download part 1";
constexpr int kRecordLineLength = 2048;
constexpr size_t kFeedPiece = 64 * 1024;
// Body bytes gathered before one write: a kill loses at most this much of the part, and the
// download pays one system call per piece instead of one per received chunk.
constexpr size_t kWritePiece = 1024 * 1024;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string WithoutLineEnd(const char* line) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

ResumeRecord ResumeRecord::FromResponse(std::string_view url,
                                        const platform::http::ResponseHead& head) {
    ResumeRecord record;
    record.url = url;
    // A weak ETag may not guard a range (the bytes may differ under it).
    if (!head.etag.empty() && !StartsWith(head.etag, "W/")) {
        record.kind = Validator::kETag;
        record.validator = head.etag;
    } else if (!head.lastModified.empty()) {
        record.kind = Validator::kLastModified;
        record.validator = head.lastModified;
    }
    if (head.status != 200 || head.contentLength <= 0) {
        record.kind = Validator::kNone;
    } else {
        record.total = static_cast<uint64_t>(head.contentLength);
    }
    return record;
}

bool ResumeRecord::RangeContinues(const platform::http::ResponseHead& head, uint64_t from) const {
    if (head.status != 206 || head.rangeFirst < 0 ||
        static_cast<uint64_t>(head.rangeFirst) != from || head.rangeTotal < 0 ||
        static_cast<uint64_t>(head.rangeTotal) != total ||
        static_cast<uint64_t>(head.rangeLast) + 1 != total) {
        return false;
    }
    // The server applied If-Range already; a validator it sends along must still be ours.
    const std::string& sent = kind == Validator::kETag ? head.etag : head.lastModified;
    return sent.empty() || sent == validator;
}

ResumePart::ResumePart(const std::string& target, bool compressed)
    : root_(ConfinementRootFor(target)),
      partPath_(target + (compressed ? ".gz.part" : ".part")),
      recordPath_(partPath_ + ".meta") {}

bool ResumePart::Exists(const std::string& path) const {
    platform::File probe;
    if (platform::OpenFileInside(&probe, root_.c_str(), path.c_str(), "rb")) {
        return true;
    }
    // Anything but a missing name (a link, a directory, no permission) counts as taken.
    return platform::LastError() != ENOENT;
}

bool ResumePart::ReadRecord(ResumeRecord* record, bool* complete) {
    *complete = false;
    platform::File file;
    if (!platform::OpenFileInside(&file, root_.c_str(), recordPath_.c_str(), "rb")) {
        return false;
    }
    char line[kRecordLineLength];
    if (!file.ReadLine(line, sizeof line) || WithoutLineEnd(line) != kRecordMark) {
        return false;
    }
    bool haveUrl = false;
    bool haveTotal = false;
    while (file.ReadLine(line, sizeof line)) {
        const std::string text = WithoutLineEnd(line);
        if (StartsWith(text, "url ")) {
            record->url = text.substr(4);
            haveUrl = true;
        } else if (StartsWith(text, "etag ")) {
            record->kind = ResumeRecord::Validator::kETag;
            record->validator = text.substr(5);
        } else if (StartsWith(text, "last-modified ")) {
            record->kind = ResumeRecord::Validator::kLastModified;
            record->validator = text.substr(14);
        } else if (StartsWith(text, "total ")) {
            char* end = nullptr;
            const unsigned long long total = std::strtoull(text.c_str() + 6, &end, 10);
            haveTotal = end != text.c_str() + 6 && *end == '\0';
            record->total = total;
        }
    }
    *complete = haveUrl && haveTotal && record->total > 0 &&
                record->kind != ResumeRecord::Validator::kNone && !record->validator.empty();
    return true;
}

uint64_t ResumePart::Find(std::string_view url) {
    kept_ = 0;
    refusal_ = nullptr;
    ResumeRecord found;
    bool complete = false;
    ours_ = ReadRecord(&found, &complete);
    if (!ours_) {
        return 0;
    }
    if (!complete) {
        refusal_ = "The kept part's record is incomplete";
        return 0;
    }
    if (found.url != url) {
        refusal_ = "The kept part is of another URL";
        return 0;
    }
    // A weak ETag does not promise the same bytes, so it may not guard a range.
    if (found.kind == ResumeRecord::Validator::kETag && StartsWith(found.validator, "W/")) {
        refusal_ = "The kept part's validator is a weak ETag";
        return 0;
    }
    // Opened as it will be appended to: a part that is a second name of some other file (or no
    // regular file at all) is refused here, before any of its bytes count as kept.
    platform::File part;
    if (!platform::OpenFileInside(&part, root_.c_str(), partPath_.c_str(), "r+b")) {
        return 0;
    }
    const int64_t size = part.Size();
    if (size <= 0 || static_cast<uint64_t>(size) >= found.total) {
        refusal_ = "The kept part holds none or all of its body";
        return 0;
    }
    record_ = std::move(found);
    kept_ = static_cast<uint64_t>(size);
    return kept_;
}

bool ResumePart::FeedKept(const std::function<bool(const uint8_t*, size_t)>& sink) {
    platform::File part;
    if (kept_ == 0 || !platform::OpenFileInside(&part, root_.c_str(), partPath_.c_str(), "rb")) {
        return false;
    }
    auto piece = std::make_unique_for_overwrite<uint8_t[]>(kFeedPiece);
    for (uint64_t fed = 0; fed < kept_;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kFeedPiece, kept_ - fed));
        if (part.Read(piece.get(), wanted) != wanted || !sink(piece.get(), wanted)) {
            return false;
        }
        fed += wanted;
    }
    part.Close();
    return platform::OpenFileInside(&file_, root_.c_str(), partPath_.c_str(), "ab");
}

bool ResumePart::Begin(const ResumeRecord& record) {
    Close();
    kept_ = 0;
    if (record.kind == ResumeRecord::Validator::kNone ||
        record.url.find('\n') != std::string::npos) {
        return false;
    }
    const bool partOurs = ours_;
    if (!ours_) {
        ResumeRecord ignored;
        bool complete = false;
        ours_ = ReadRecord(&ignored, &complete);
        // Free names only: the record first, so that a part never stands without it.
        if (!ours_ && (Exists(recordPath_) || Exists(partPath_))) {
            return false;
        }
    }
    // Names of ours are replaced by new files, never written over: whatever else an old file is
    // (a second name of a file elsewhere), it keeps its bytes. The part goes before its record.
    if (partOurs) {
        platform::DeleteFileInside(root_.c_str(), partPath_.c_str());
    }
    if (ours_) {
        platform::DeleteFileInside(root_.c_str(), recordPath_.c_str());
    }
    platform::File file;
    if (!platform::OpenFileInside(&file, root_.c_str(), recordPath_.c_str(), "wbx")) {
        return false;
    }
    ours_ = true;
    const bool etag = record.kind == ResumeRecord::Validator::kETag;
    const bool written =
        file.Printf("%s\nurl %s\n%s %s\ntotal %llu\n", kRecordMark, record.url.c_str(),
                    etag ? "etag" : "last-modified", record.validator.c_str(),
                    static_cast<unsigned long long>(record.total)) > 0;
    if (!file.Close() || !written) {
        Remove();
        return false;
    }
    pending_.reserve(kWritePiece + 64 * 1024);
    if (!platform::OpenFileInside(&file_, root_.c_str(), partPath_.c_str(), "wbx")) {
        // The part's name was taken after all: only the record is ours to remove.
        platform::DeleteFileInside(root_.c_str(), recordPath_.c_str());
        ours_ = false;
        return false;
    }
    record_ = record;
    return true;
}

void ResumePart::Append(const void* data, size_t length) {
    if (!file_.IsOpen()) {
        return;
    }
    pending_.append(static_cast<const char*>(data), length);
    if (pending_.size() >= kWritePiece && !WritePending()) {
        Remove();
    }
}

bool ResumePart::WritePending() {
    const bool written = file_.Write(pending_.data(), pending_.size()) == pending_.size();
    pending_.clear();
    return written;
}

void ResumePart::Close() {
    if (file_.IsOpen() && !pending_.empty() && !WritePending()) {
        Remove();
    }
    file_.Close();
}

void ResumePart::Remove() {
    pending_.clear();
    file_.Close();
    if (!ours_) {
        return;
    }
    platform::DeleteFileInside(root_.c_str(), partPath_.c_str());
    platform::DeleteFileInside(root_.c_str(), recordPath_.c_str());
    ours_ = false;
    kept_ = 0;
}
