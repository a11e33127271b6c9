// A release published to a real object store through rclone: every data object goes up before
// the signature and manifest pair, the data cached for good and the pair revalidated, and what
// the store serves is what was published.
#include "publish/upload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "patcher/signing/signing.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/object_store.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace publish;
using namespace publish_testing;
using testing_support::ObjectStore;
using testing_support::ReadFile;
using testing_support::RunChild;
using testing_support::TempDir;

// The order of upload is read from the store's own request log, not from what UploadRelease
// reports.
TEST(UploadTest, DataGoesUpBeforeTheSignatureAndTheManifestWhichComeLast) {
    if (!ObjectStore::Available()) {
        GTEST_SKIP() << "the object store's programs are not installed";
    }
    // Keeps rclone from reading the configuration of whoever runs the test.
    setenv("RCLONE_CONFIG", "/dev/null", 1);
    ObjectStore store;
    Releases releases;
    TempDir dir;
    PublicKey publicKey;
    SecretKey secretKey;
    ASSERT_TRUE(GenerateKeyPair(&publicKey, &secretKey));
    PublishOptions options = releases.Options(dir / "out");
    options.signingKey = &secretKey;
    std::string error;
    ASSERT_TRUE(Publish(options, nullptr, nullptr, &error)) << error;
    ASSERT_TRUE(
        UploadRelease(options.outDirectory, options.manifestPath, store.RcloneRemote(), &error))
        << error;

    std::vector<std::string> puts;
    for (const std::string& line : store.RequestLog()) {
        // rfind with position 0 is a prefix test; it keeps the uploads of objects and drops other
        // requests.
        if (line.rfind("PUT " + store.ObjectPath("/"), 0) == 0) {
            puts.push_back(line);
        }
    }
    const std::string manifest = store.ObjectPath(options.manifestPath);
    // Guards the indexing from the end below and proves that data went up besides the pair.
    ASSERT_GT(puts.size(), 3u);
    // The signature precedes its manifest, so a client that sees the new manifest can already
    // fetch the matching signature.
    EXPECT_EQ("PUT " + manifest + ".minisig 201", puts[puts.size() - 2]);
    EXPECT_EQ("PUT " + manifest + " 201", puts.back());
    // Written as i + 2 to avoid unsigned subtraction. Together with the two checks above it shows
    // that nothing under /history/ is uploaded.
    for (size_t i = 0; i + 2 < puts.size(); ++i) {
        EXPECT_EQ(std::string::npos, puts[i].find("manifest")) << puts[i];
        EXPECT_EQ(std::string::npos, puts[i].find("/history/")) << puts[i];
    }

    // Served to anyone as published, the pair revalidated, the data cached for good.
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(store.port());
    const std::string log = dir / "curl.out";
    // With -f curl exits non-zero on an HTTP error, and no credentials are passed, so success
    // means the object is public.
    ASSERT_EQ(
        0, RunChild({"/usr/bin/curl", "-sfD", dir / "head", "-o", dir / "got", endpoint + manifest},
                    log));
    EXPECT_EQ(ReadFile(options.outDirectory + "/" + options.manifestPath), ReadFile(dir / "got"));
    EXPECT_NE(std::string::npos, ReadFile(dir / "head").find(kRevalidateCacheControl));
    // Cuts the path out of a log line: in "PUT /b/x 201" the last space is at 8, so 8 - 4 = 4
    // characters from position 4 give "/b/x".
    const std::string data = puts.front().substr(4, puts.front().rfind(' ') - 4);
    ASSERT_EQ(
        0,
        RunChild({"/usr/bin/curl", "-sfD", dir / "head", "-o", dir / "got", endpoint + data}, log));
    EXPECT_NE(std::string::npos, ReadFile(dir / "head").find(kImmutableCacheControl));
}

}  // namespace
