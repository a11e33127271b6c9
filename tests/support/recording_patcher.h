// RecordingPatcher: the one Patcher test double. It records the notifications a test is about,
// in arrival order, as short texts in one of three notations (each suite reads the one its
// cases are written in), or only the errors for benchmarks and fuzz targets. Header-only, so
// that programs outside the test suite can use it without the test support library. Notifications
// arrive on the worker, download and copy threads as well as the test's thread, so the record is
// guarded; the destructor waits until the engine is idle.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"

namespace testing_support {

enum class Notation {
    // Every notification as a call: "OnProgress(50,1)", "ReportError(81,text)". OnFileStatus
    // answers false, so NotifyFile goes on to OnFileDownloading, OnFileDecompressing, OnFileDone.
    Calls,
    // What a download or an install shows: "progress 1 50", "file a.bin 0", "error 30 text",
    // "disk free needed text", "estimate t s", "warning text", "restart path flag", "opened",
    // "sent", "stop". OnFileStatus answers true; RequestRestart only records.
    Lines,
    // What building a tree shows: "<code> <text>" for errors, "product P", "initialized true",
    // "type 2".
    Tree,
    // Only errors, as in Tree ("<code> <text>"), so that a benchmark or a fuzz target pays
    // next to nothing for the notifications it never reads. OnFileStatus answers true.
    Quiet,
};

class RecordingPatcher : public Patcher {
  public:
    explicit RecordingPatcher(Notation notation = Notation::Calls) : notation_(notation) {}
    ~RecordingPatcher() override { WaitUntilIdle(); }

    // Called on every OnProgress, on the thread that raised it.
    std::function<void(int percent, int channel)> onProgress;

    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (const std::string& event : Events()) {
            if (event.rfind(prefix, 0) == 0) {
                matching.push_back(event);
            }
        }
        return matching;
    }
    bool Saw(const std::string& event) const {
        const std::vector<std::string> events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // Codes of the errors recorded in the Tree or the Quiet notation, in order.
    std::vector<int> ErrorCodes() const {
        std::vector<int> codes;
        for (const std::string& event : Events()) {
            if (!event.empty() && event[0] >= '0' && event[0] <= '9') {
                codes.push_back(std::stoi(event));
            }
        }
        return codes;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    bool OnFileStatus(const char* name, int activity) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        const std::string a = std::to_string(activity);
        Note("OnFileStatus(" + Or(name) + "," + a + ")",
             "file " + std::string(name ? name : "(none)") + " " + a, "");
        return notation_ == Notation::Lines || notation_ == Notation::Quiet;
    }
    bool ResetTimeEstimate() override { return Note("ResetTimeEstimate()", "", ""); }
    bool OnFileDownloading(const char* name) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        return Note("OnFileDownloading(" + Or(name) + ")", "", "");
    }
    bool OnPatchComplete() override { return Note("OnPatchComplete()", "", ""); }
    bool OnStop() override { return Note("OnStop()", "stop", ""); }
    bool ReportError(int code, const char* text) override {
        const std::string c = std::to_string(code);
        if (notation_ == Notation::Quiet) {
            return Record(c + " " + Or(text));
        }
        return Note("ReportError(" + c + "," + Or(text) + ")",
                    "error " + c + " " + (text ? text : ""), c + " " + Or(text));
    }
    bool ReportErrorAlt(int code, const char* text) override {
        if (notation_ != Notation::Calls) {
            return ReportError(code, text);
        }
        return Note("ReportErrorAlt(" + std::to_string(code) + "," + Or(text) + ")", "", "");
    }
    bool OnTimeEstimate(int64_t completionTime, int secondsLeft) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        const std::string t = std::to_string(completionTime);
        const std::string s = std::to_string(secondsLeft);
        return Note("OnTimeEstimate(" + t + "," + s + ")", "estimate " + t + " " + s, "");
    }
    bool OnProductName(const char* name) override {
        return Note("OnProductName(" + Or(name) + ")", "", "product " + Or(name));
    }
    bool OnFileDecompressing(const char* name) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        return Note("OnFileDecompressing(" + Or(name) + ")", "", "");
    }
    bool OnFileDone(const char* name) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        return Note("OnFileDone(" + Or(name) + ")", "", "");
    }
    bool OnWarning(const char* text) override { return Note("", "warning " + Or(text), ""); }
    bool RequestRestart(const char* path, int flag) override {
        if (notation_ != Notation::Lines) {
            return Patcher::RequestRestart(path, flag);
        }
        return Note("", "restart " + Or(path) + " " + std::to_string(flag), "");
    }
    bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) override {
        const std::string f = std::to_string(freeBytes);
        const std::string n = std::to_string(neededBytes);
        return Note("OnDiskSpaceShort(" + f + "," + n + "," + Or(text) + ")",
                    "disk " + f + " " + n + " " + (text ? text : ""), "");
    }
    bool ResetProgress(int maximum, int channel) override {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        return Note(
            "ResetProgress(" + std::to_string(maximum) + "," + std::to_string(channel) + ")", "",
            "");
    }
    bool OnProgress(int percent, int channel) override {
        if (notation_ == Notation::Quiet) {
            if (onProgress) {
                onProgress(percent, channel);
            }
            return true;
        }
        const std::string p = std::to_string(percent);
        const std::string c = std::to_string(channel);
        Note("OnProgress(" + p + "," + c + ")", "progress " + c + " " + p, "");
        if (onProgress) {
            onProgress(percent, channel);
        }
        return true;
    }
    bool OnInternetOpened() override { return Note("OnInternetOpened()", "opened", ""); }
    bool OnRequestSent() override { return Note("OnRequestSent()", "sent", ""); }
    bool OnFirstData() override { return Note("OnFirstData()", "", ""); }
    bool OnInitialized(bool success) override {
        const std::string s = success ? "true" : "false";
        return Note("OnInitialized(" + s + ")", "", "initialized " + s);
    }
    bool OnConnectionTypeChanged(int type) override {
        const std::string t = std::to_string(type);
        return Note("OnConnectionTypeChanged(" + t + ")", "", "type " + t);
    }

  private:
    static std::string Or(const char* text) { return text != nullptr ? text : "<none>"; }
    // Records the text of the patcher's notation; an empty text is not recorded. Always true.
    bool Note(std::string calls, std::string lines, std::string tree) {
        if (notation_ == Notation::Quiet) {
            return true;
        }
        std::string& event = notation_ == Notation::Calls   ? calls
                             : notation_ == Notation::Lines ? lines
                                                            : tree;
        return event.empty() || Record(std::move(event));
    }
    bool Record(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        return true;
    }

    const Notation notation_;
    mutable std::mutex mutex_;  // guards events_
    std::vector<std::string> events_;
};

}  // namespace testing_support
