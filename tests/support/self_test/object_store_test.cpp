// The object store takes uploads through rclone with their headers, serves objects to anyone,
// answers ranges, and logs each request in order.
#include "tests/support/object_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

TEST(ObjectStoreTest, ServesWhatRcloneUploadedToAnyoneInUploadOrder) {
    if (!ObjectStore::Available())
        GTEST_SKIP() << "the object store's programs are not installed";
    ObjectStore store;
    TempDir dir;
    WriteFile(dir / "a.bin", "first object");
    WriteFile(dir / "b.bin", "second object");
    // Each child process writes its output here, so that a failed assertion can show it.
    const std::string log = dir / "client.out";
    // An empty configuration keeps rclone settings of the user's own out of the test. The variable
    // stays set for the rest of the process.
    setenv("RCLONE_CONFIG", "/dev/null", 1);
    ASSERT_EQ(0, RunChild({"/usr/bin/rclone", "copyto", dir / "a.bin",
                           store.RcloneRemote() + "/data/a.bin", "--header-upload",
                           "Cache-Control: no-cache"},
                          log))
        << ReadFile(log);
    ASSERT_EQ(
        0, RunChild({"/usr/bin/rclone", "copyto", dir / "b.bin", store.RcloneRemote() + "/b.bin"},
                    log))
        << ReadFile(log);

    const std::string url =
        "http://127.0.0.1:" + std::to_string(store.port()) + store.ObjectPath("data/a.bin");
    // The -f option turns an HTTP error into a non-zero exit, and -D puts the head in a file apart
    // from the body. No credentials are passed, so this also checks anonymous reading.
    ASSERT_EQ(0, RunChild({"/usr/bin/curl", "-sfD", dir / "head", "-o", dir / "got", url}, log));
    EXPECT_EQ("first object", ReadFile(dir / "got"));
    EXPECT_NE(std::string::npos, ReadFile(dir / "head").find("Cache-Control: no-cache"));
    // Range "6-" skips the six bytes of "first " and leaves "object".
    ASSERT_EQ(0, RunChild({"/usr/bin/curl", "-sf", "-r", "6-", "-o", dir / "part", url}, log));
    EXPECT_EQ("object", ReadFile(dir / "part"));

    std::vector<std::string> puts;
    for (const std::string& line : store.RequestLog()) {
        // Objects only: rclone also makes the container, if it has to.
        if (line.rfind("PUT " + store.ObjectPath("/"), 0) == 0)
            puts.push_back(line);
    }
    // This has to be an ASSERT, because the lines below index both entries.
    ASSERT_EQ(2u, puts.size());
    // The position in the log proves the upload order, and 201 that the object was created.
    EXPECT_EQ("PUT " + store.ObjectPath("data/a.bin") + " 201", puts[0]);
    EXPECT_EQ("PUT " + store.ObjectPath("b.bin") + " 201", puts[1]);
}

}  // namespace
}  // namespace testing_support
