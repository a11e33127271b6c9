// A Patcher for the transfer tests that records every notification it receives, in order, as
// short text lines ("progress 1 50", "file a.bin 0", "error 30 <text>"). Notifications arrive
// on the download threads as well as the calling thread, so the record is guarded.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"

namespace testing_support {

class RecordingPatcher : public Patcher {
  public:
    ~RecordingPatcher() override { WaitUntilIdle(); }

    bool OnFileStatus(const char* fileName, int activity) override {
        Record("file " + std::string(fileName ? fileName : "(none)") + " " +
               std::to_string(activity));
        return true;
    }
    bool ResetTimeEstimate() override { return true; }
    bool OnPatchComplete() override { return true; }
    bool OnStop() override {
        Record("stop");
        return true;
    }
    bool ReportError(int code, const char* text) override {
        Record("error " + std::to_string(code) + " " + (text ? text : ""));
        return true;
    }
    bool ReportErrorAlt(int code, const char* text) override { return ReportError(code, text); }
    bool OnTimeEstimate(int64_t completionTime, int secondsLeft) override {
        Record("estimate " + std::to_string(completionTime) + " " + std::to_string(secondsLeft));
        return true;
    }
    bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) override {
        Record("disk " + std::to_string(freeBytes) + " " + std::to_string(neededBytes) + " " +
               (text ? text : ""));
        return true;
    }
    bool OnProgress(int percent, int channel) override {
        Record("progress " + std::to_string(channel) + " " + std::to_string(percent));
        if (onProgress) {
            onProgress(percent, channel);
        }
        return true;
    }
    bool OnInternetOpened() override {
        Record("opened");
        return true;
    }
    bool OnRequestSent() override {
        Record("sent");
        return true;
    }

    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The recorded lines that start with prefix.
    std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> matches;
        for (const std::string& event : Events()) {
            if (event.rfind(prefix, 0) == 0) {
                matches.push_back(event);
            }
        }
        return matches;
    }
    bool Saw(const std::string& event) const {
        const std::vector<std::string> events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    // Called on every OnProgress, on the thread that raised it.
    std::function<void(int percent, int channel)> onProgress;

  private:
    void Record(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;  // guards events_
    std::vector<std::string> events_;
};

}  // namespace testing_support
