// Read-only mappings of open files: the whole file's bytes, valid after the file is closed; an
// empty file maps to no bytes; a file that is not open does not map; a file cut short under
// its mapping fails the visit of the vanished pages and leaves the process alive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(FileMapping, ViewsTheWholeFileBeyondItsClose) {
    TempDir dir;
    const std::string bytes = std::string(70000, 'x') + "end";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"a.bin", bytes}, {"empty.bin", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::WriteFile(dir / c.name, c.content);
        platform::File file;
        ASSERT_TRUE(file.Open((dir / c.name).c_str(), "rb"));
        platform::FileMapping mapping;
        ASSERT_TRUE(mapping.Map(file));
        file.Close();
        ASSERT_EQ(c.content.size(), mapping.Size());
        EXPECT_EQ(c.content.empty(), mapping.Data() == nullptr);
        if (mapping.Data() != nullptr) {
            EXPECT_EQ(c.content,
                      std::string(reinterpret_cast<const char*>(mapping.Data()), mapping.Size()));
        }
    }
    platform::File closed;
    platform::FileMapping mapping;
    EXPECT_FALSE(mapping.Map(closed));
    EXPECT_EQ(EBADF, platform::LastError());
}

// Sums the visited bytes into *context, touching every one of them.
void SumBytes(const uint8_t* bytes, size_t length, void* context) {
    auto* sum = static_cast<uint64_t*>(context);
    for (size_t i = 0; i < length; ++i) {
        *sum += bytes[i];
    }
}

TEST(FileMapping, VisitOfAFileCutShortUnderItFailsWithoutKillingTheProcess) {
    TempDir dir;
    const size_t pages = 64;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    testing_support::WriteFile(dir / "cut.bin", std::string(pages * page, '\1'));
    platform::File file;
    ASSERT_TRUE(file.Open((dir / "cut.bin").c_str(), "rb"));
    platform::FileMapping mapping;
    ASSERT_TRUE(mapping.Map(file));
    uint64_t sum = 0;
    ASSERT_TRUE(mapping.Visit(0, mapping.Size(), SumBytes, &sum));
    EXPECT_EQ(pages * page, sum);
    ASSERT_EQ(0, truncate((dir / "cut.bin").c_str(), static_cast<off_t>(page + 10)));

    // The pages still backed by the file read as before; every visit past them fails, on this
    // thread again (the first failure must not leave the fault blocked) and on another thread.
    sum = 0;
    EXPECT_TRUE(mapping.Visit(0, page, SumBytes, &sum));
    EXPECT_EQ(page, sum);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(mapping.Visit(0, mapping.Size(), SumBytes, &sum));
        EXPECT_EQ(EIO, platform::LastError());
    }
    bool otherThread = true;
    std::thread([&] { otherThread = mapping.Visit(4 * page, page, SumBytes, &sum); }).join();
    EXPECT_FALSE(otherThread);
    EXPECT_FALSE(mapping.Visit(mapping.Size(), 1, SumBytes, &sum));
    EXPECT_EQ(EINVAL, platform::LastError());
}

}  // namespace
