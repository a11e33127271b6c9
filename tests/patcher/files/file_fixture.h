// Helpers for the tests of the file entries: a patcher that records its notifications, a game
// directory with a patch log, and File nodes built from manifest text.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/files/file_node.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/patcher/manifest/manifest_fixture.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Records "progress <channel> <percent>", "file <name> <activity>", "error <code> <text>",
// "warning <text>", "restart <path> <flag>" and "stop". RequestRestart only records: the base
// would end the test process.
class FilePatcher : public Patcher {
  public:
    ~FilePatcher() override { WaitUntilIdle(); }

    std::function<void(int percent, int channel)> onProgress;

    bool OnFileStatus(const char* name, int activity) override {
        return Record("file " + Or(name) + " " + std::to_string(activity));
    }
    bool ResetTimeEstimate() override { return true; }
    bool OnPatchComplete() override { return true; }
    bool OnStop() override { return Record("stop"); }
    bool ReportError(int code, const char* text) override {
        return Record("error " + std::to_string(code) + " " + Or(text));
    }
    bool ReportErrorAlt(int code, const char* text) override { return ReportError(code, text); }
    bool OnTimeEstimate(int64_t, int) override { return true; }
    bool OnWarning(const char* text) override { return Record("warning " + Or(text)); }
    bool RequestRestart(const char* path, int flag) override {
        return Record("restart " + Or(path) + " " + std::to_string(flag));
    }
    bool OnProgress(int percent, int channel) override {
        Record("progress " + std::to_string(channel) + " " + std::to_string(percent));
        if (onProgress) {
            onProgress(percent, channel);
        }
        return true;
    }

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
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

  private:
    static std::string Or(const char* text) { return text ? text : "<none>"; }
    bool Record(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        return true;
    }
    mutable std::mutex mutex_;  // guards events_
    std::vector<std::string> events_;
};

inline uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline int64_t ModificationTime(const std::string& path) {
    platform::FileTimes times;
    return platform::GetFileTimes(path.c_str(), &times) ? times.lastWrite : -1;
}

// A scratch directory that is the working directory (where "delta.hld" goes), holding the game
// directory "game" and the patch log; and a tree built from a Product element.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::fault::Reset();
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        WriteFile(dir_ / "game/.keep", "");
        ASSERT_TRUE(patcher_.GetDriver()->OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    void TearDown() override { platform::fault::Reset(); }

    // The first File of the product, built from the elements given.
    FileNode* Build(const std::string& productAttributes, const std::string& elements) {
        tree_ = BuildTree(&patcher_,
                          "<Product Name='P' " + productAttributes + ">" + elements + "</Product>");
        auto* file = dynamic_cast<FileNode*>(ChildAt(tree_.node(), 0));
        EXPECT_NE(nullptr, file);
        return file;
    }
    FileNode* Build(const std::string& fileElement) { return Build("", fileElement); }

    std::string Game() const { return dir_ / "game"; }
    std::string GamePath(const std::string& name) const { return dir_ / ("game/" + name); }
    void WriteGameFile(const std::string& name, const std::string& bytes) {
        WriteFile(GamePath(name), bytes);
    }

    std::vector<std::string> Log() const { return LogTexts(dir_ / "patch.log"); }
    // The log lines that start with prefix.
    std::vector<std::string> LogStartingWith(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (const std::string& line : Log()) {
            if (line.rfind(prefix, 0) == 0) {
                matching.push_back(line);
            }
        }
        return matching;
    }
    std::vector<std::string> Discrepancies() const { return LogStartingWith("--- File"); }

    TempDir dir_;
    FilePatcher patcher_;
    Tree tree_;
};

}  // namespace testing_support
