// A Patcher for tests that records every notification as one text ("ReportError(81,Initial
// scan could not execute.\n)") in arrival order. Safe to notify from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"

namespace testing_support {

// Turns each notification into one line of text and appends it to a shared list, so that a test
// can compare whole call sequences as plain strings. The overrides format their arguments and hand
// the text to Record, the one place that appends; tests read the list back through Events or
// EventsStartingWith. Both sides take mutex_, so notifications may arrive while a test is reading.
// OnFileStatus answers false, the other overrides pass on the true that Record returns.
class RecordingPatcher : public Patcher {
  public:
    // The wait belongs in this destructor and not in a base one: after it, mutex_ and events_ are
    // destroyed and virtual calls no longer reach these overrides.
    ~RecordingPatcher() override { WaitUntilIdle(); }

    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // appending; later events are not in it.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Events whose text starts with prefix.
    std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (const std::string& event : Events()) {
            // With position 0 rfind tests the start alone: "OnFile" matches "OnFileDone(a)", and
            // an empty prefix matches every event.
            if (event.rfind(prefix, 0) == 0) {
                matching.push_back(event);
            }
        }
        return matching;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    bool OnFileStatus(const char* name, int activity) override {
        // The result of Record is dropped here because this override answers false.
        Record("OnFileStatus(" + Text(name) + "," + std::to_string(activity) + ")");
        return false;
    }
    bool ResetTimeEstimate() override { return Record("ResetTimeEstimate()"); }
    bool OnFileDownloading(const char* name) override {
        return Record("OnFileDownloading(" + Text(name) + ")");
    }
    bool OnPatchComplete() override { return Record("OnPatchComplete()"); }
    bool OnStop() override { return Record("OnStop()"); }
    bool ReportError(int code, const char* text) override {
        return Record("ReportError(" + std::to_string(code) + "," + Text(text) + ")");
    }
    bool ReportErrorAlt(int code, const char* text) override {
        return Record("ReportErrorAlt(" + std::to_string(code) + "," + Text(text) + ")");
    }
    bool OnTimeEstimate(int64_t completionTime, int secondsLeft) override {
        return Record("OnTimeEstimate(" + std::to_string(completionTime) + "," +
                      std::to_string(secondsLeft) + ")");
    }
    bool OnProductName(const char* name) override {
        return Record("OnProductName(" + Text(name) + ")");
    }
    bool OnFileDecompressing(const char* name) override {
        return Record("OnFileDecompressing(" + Text(name) + ")");
    }
    bool OnFileDone(const char* name) override { return Record("OnFileDone(" + Text(name) + ")"); }
    bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) override {
        return Record("OnDiskSpaceShort(" + std::to_string(freeBytes) + "," +
                      std::to_string(neededBytes) + "," + Text(text) + ")");
    }
    bool ResetProgress(int maximum, int channel) override {
        return Record("ResetProgress(" + std::to_string(maximum) + "," + std::to_string(channel) +
                      ")");
    }
    bool OnProgress(int percent, int channel) override {
        return Record("OnProgress(" + std::to_string(percent) + "," + std::to_string(channel) +
                      ")");
    }
    bool OnInternetOpened() override { return Record("OnInternetOpened()"); }
    bool OnRequestSent() override { return Record("OnRequestSent()"); }
    bool OnFirstData() override { return Record("OnFirstData()"); }
    bool OnInitialized(bool success) override {
        // The first literal is made a std::string because two character pointers cannot be joined
        // with +.
        return Record(std::string("OnInitialized(") + (success ? "true" : "false") + ")");
    }
    bool OnConnectionTypeChanged(int type) override {
        return Record("OnConnectionTypeChanged(" + std::to_string(type) + ")");
    }

  private:
    // A std::string must not be built from a null pointer, so null gets a visible text of its own.
    static std::string Text(const char* text) { return text != nullptr ? text : "<none>"; }
    // Takes the finished text by value and moves it in, so the lock is held just for the append.
    // The constant true lets an override record and answer in one statement.
    bool Record(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        return true;
    }

    // Mutable so that the const reader Events can lock it.
    mutable std::mutex mutex_;  // guards events_
    std::vector<std::string> events_;
};

}  // namespace testing_support
