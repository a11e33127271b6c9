// Read-only mappings of open files: the whole file's bytes, valid after the file is closed; an
// empty file maps to no bytes; a file that is not open does not map.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
