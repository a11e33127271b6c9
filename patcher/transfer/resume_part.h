// Kept bodies of large file downloads: the body as it arrives under "<local path>.gz.part"
// (".part" when the body is not gzip), and beside it a record ("<part>.meta") of the URL, the
// server's validator and the body's total length, so that an interrupted download can later ask
// for the rest. The record is written before the part and removed after it: a part is ours only
// while our record stands beside it, and a name that exists without our record is never written.
// One ResumePart belongs to one thread (the download job's); it closes, never removes, on
// destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/http.h"

// Bodies smaller than this are not kept: fetching them again costs less than keeping them.
constexpr uint64_t kResumeThresholdBytes = 4 * 1024 * 1024;

struct ResumeRecord {
    enum class Validator { kNone, kETag, kLastModified };
    std::string url;
    Validator kind = Validator::kNone;
    std::string validator;  // the ETag or the Last-Modified date as the server sent it
    uint64_t total = 0;     // bytes of the whole body

    // The record a fresh answer allows: its strong ETag, else its Last-Modified, and its length;
    // kind kNone when the answer has no validator or no length, and cannot be resumed.
    static ResumeRecord FromResponse(std::string_view url,
                                     const platform::http::ResponseHead& head);
    // False when the answer to a range request is not the rest of this body: another start, an
    // end short of the total, another total, or another validator of the same kind.
    bool RangeContinues(const platform::http::ResponseHead& head, uint64_t from) const;
};

class ResumePart {
  public:
    // target: the local path of the file the body is for; compressed: the body is gzip.
    ResumePart(const std::string& target, bool compressed);
    ~ResumePart() { Close(); }
    ResumePart(const ResumePart&) = delete;
    ResumePart& operator=(const ResumePart&) = delete;

    // The bytes an earlier attempt kept of url's body (more than 0, fewer than its total), or 0
    // when there is nothing to resume. Record() then holds what the server must still match.
    // When a part of ours is there but cannot be continued (another URL, a weak or missing
    // validator, no bytes or all of them), Refusal() says why, so that it is dropped at once.
    uint64_t Find(std::string_view url);
    const char* Refusal() const { return refusal_; }
    const ResumeRecord& Record() const { return record_; }
    // Hands the kept bytes to sink in pieces, then leaves the part open for Append. False when
    // they cannot be read in full or sink refuses them.
    bool FeedKept(const std::function<bool(const uint8_t*, size_t)>& sink);
    // Starts keeping a fresh body: writes the record, then an empty part. False (and nothing
    // kept) when a name belongs to someone else or a write fails.
    bool Begin(const ResumeRecord& record);
    // Appends the next body bytes; a failed write stops the keeping and removes the part, since
    // the download does not depend on it.
    void Append(const void* data, size_t length);
    bool Keeping() const { return file_.IsOpen(); }
    // Flushes and closes the part, which stays on disk for the next attempt.
    void Close();
    // Removes the part, then its record, when they are ours.
    void Remove();

    const std::string& PartPath() const { return partPath_; }
    const std::string& RecordPath() const { return recordPath_; }

  private:
    // True when the record on disk is ours (its first line is our mark); the record's fields go
    // to *record when complete.
    bool ReadRecord(ResumeRecord* record, bool* complete);
    bool Exists(const std::string& path) const;
    // Writes the gathered bytes; false when the write came up short.
    bool WritePending();

    std::string root_;
    std::string partPath_;
    std::string recordPath_;
    ResumeRecord record_;
    uint64_t kept_ = 0;
    bool ours_ = false;  // the record on disk is ours, so both names may be written
    const char* refusal_ = nullptr;
    platform::File file_;
    std::string pending_;  // appended bytes not yet written
};
