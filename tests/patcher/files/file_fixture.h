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
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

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
        ASSERT_TRUE(DriverOf(patcher_)->OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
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
    RecordingPatcher patcher_{Notation::Lines};
    Tree tree_;
};

}  // namespace testing_support
