// Signed releases against a real nginx: the signature is fetched first and checked on the served
// bytes; a missing, foreign or broken signature, an older serial and an expired release are each
// refused with a code of their own and no tree; the highest serial survives in the game
// directory; bytes the signed manifest names by SHA-256 are used only when they match; a
// verified manifest is kept and not fetched again while the server's copy is unchanged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "patcher/core/kept_manifest.h"
#include "patcher/core/patch_driver.h"
#include "patcher/core/release_check.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

constexpr int64_t kDay = 86400;

struct KeyPair {
    PublicKey publicKey;
    SecretKey secretKey;
};

std::unique_ptr<KeyPair> MakeKeys() {
    auto keys = std::make_unique<KeyPair>();
    EXPECT_TRUE(GenerateKeyPair(&keys->publicKey, &keys->secretKey));
    return keys;
}

std::string Sign(const KeyPair& keys, const std::string& bytes, uint64_t serial, int64_t expires) {
    SignatureFile file;
    EXPECT_EQ(SignatureResult::Ok,
              SignBytes(keys.secretKey, reinterpret_cast<const uint8_t*>(bytes.data()),
                        bytes.size(), FormatReleaseStamp({serial, expires}), "test", &file));
    return FormatSignatureFile(file);
}

// A SHA-256 in hex that is well-formed but proves no bytes of these tests.
const std::string kSomeDigest(64, 'a');

std::string Manifest(const std::string& productContent) {
    return "<HaldenPatcher Version='2'><Product Name='Crownfall'>" + productContent +
           "<File Name='a' SHA256='" + kSomeDigest + "'/></Product></HaldenPatcher>";
}

class SignedReleaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(work_.path().c_str()));
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        driver()->OpenLogChannel(0, (work_ / "patch.log").c_str(), "w");
        peer().releaseKey = FormatPublicKeyLine(keys_->publicKey);
        patcher_->SetAutoScan(false);
    }
    void TearDown() override { patcher_.reset(); }

    PatchDriver* driver() { return DriverOf(*patcher_); }
    PatchDriverTestPeer peer() { return PatchDriverTestPeer(driver()); }
    bool Initialize() {
        return patcher_->Initialize("127.0.0.1", nginx_.port(), "/manifest.xml.gz", kFlagWait);
    }
    // The manifest as served (gzip) and its signature beside it.
    void Publish(const std::string& text, uint64_t serial, int64_t expires,
                 const KeyPair* signer = nullptr) {
        const std::string served = Gzip(text);
        WriteFile(nginx_.file("manifest.xml.gz"), served);
        WriteFile(nginx_.file("manifest.xml.gz.minisig"),
                  Sign(signer ? *signer : *keys_, served, serial, expires));
    }
    uint64_t Accepted() { return ReadAcceptedSerial((work_ / kReleaseStateName).c_str()); }
    std::vector<std::string> Log() { return LogTexts(work_ / "patch.log"); }

    const int64_t now_ = platform::GetTime();
    std::unique_ptr<KeyPair> keys_ = MakeKeys();
    std::unique_ptr<KeyPair> other_ = MakeKeys();
    TempDir work_;
    NginxServer nginx_;
    std::unique_ptr<RecordingPatcher> patcher_;
};

TEST_F(SignedReleaseTest, SignedManifestIsAcceptedAndItsSerialRemembered) {
    Publish(Manifest(""), 7, now_ + 30 * kDay);
    ASSERT_TRUE(Initialize());
    EXPECT_TRUE(peer().releaseVerified);
    EXPECT_NE(nullptr, peer().topDistribution);
    EXPECT_EQ(7u, Accepted());
    EXPECT_TRUE(patcher_->ErrorCodes().empty());
}

// Each row: what the server does wrong, the code the retrieval ends with.
TEST_F(SignedReleaseTest, BadReleasesAreRefusedBeforeParsing) {
    const auto other = MakeKeys();
    struct Case {
        const char* what;
        std::function<void()> serve;
        int code;
    } cases[] = {
        {"no signature",
         [&] {
             Publish(Manifest(""), 5, now_ + kDay);
             platform::DeleteFile(nginx_.file("manifest.xml.gz.minisig").c_str());
         },
         kResultSignature},
        {"signed by another key", [&] { Publish(Manifest(""), 5, now_ + kDay, other.get()); },
         kResultSignature},
        {"manifest changed after signing",
         [&] {
             Publish(Manifest(""), 5, now_ + kDay);
             WriteFile(nginx_.file("manifest.xml.gz"), Gzip(Manifest("<File Name='evil.exe'/>")));
         },
         kResultSignature},
        {"signature file of garbage",
         [&] {
             Publish(Manifest(""), 5, now_ + kDay);
             WriteFile(nginx_.file("manifest.xml.gz.minisig"), std::string(300, 'x'));
         },
         kResultSignature},
        {"older serial", [&] { Publish(Manifest(""), 3, now_ + kDay); }, kResultRollback},
        {"expired", [&] { Publish(Manifest(""), 5, now_ - 1); }, kResultExpired},
    };
    ASSERT_TRUE(WriteAcceptedSerial((work_ / kReleaseStateName).c_str(), 4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        patcher_->ClearEvents();
        EXPECT_FALSE(Initialize());
        EXPECT_EQ(std::vector<int>{c.code}, patcher_->ErrorCodes());
        EXPECT_EQ(nullptr, peer().manifestDocument);
        EXPECT_FALSE(peer().releaseVerified);
        EXPECT_EQ(4u, Accepted());
    }
}

// The edges of the two rules: a release expires at its expiry time itself, and the serial
// already accepted is accepted again while the one below it is not.
TEST_F(SignedReleaseTest, ExpiryAndSerialBoundaries) {
    const int64_t now = 1800000000;
    const std::string manifest = Gzip(Manifest(""));
    const std::string key = FormatPublicKeyLine(keys_->publicKey);
    struct Case {
        const char* what;
        uint64_t serial;
        int64_t expires;
        int code;
    } cases[] = {
        {"expires one second from now", 5, now + 1, 0},
        {"expires now", 5, now, kResultExpired},
        {"the accepted serial", 5, now + kDay, 0},
        {"one below it", 4, now + kDay, kResultRollback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            c.code,
            CheckRelease(key, Sign(*keys_, manifest, c.serial, c.expires), manifest, 5, now).code);
    }
}

TEST_F(SignedReleaseTest, SameSerialAgainIsAcceptedAndAHigherOneRaisesTheState) {
    Publish(Manifest(""), 9, now_ + kDay);
    ASSERT_TRUE(Initialize());
    ASSERT_TRUE(Initialize());
    Publish(Manifest(""), 12, now_ + kDay);
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(12u, Accepted());
    EXPECT_FALSE(platform::FileExists((work_ / (std::string(kReleaseStateName) + ".new")).c_str()));
}

// The access log lines of requests for path after the first `skip` lines: "<status> <bytes>".
std::vector<std::string> Answers(const std::string& log, const std::string& path, size_t skip) {
    std::vector<std::string> answers;
    size_t line = 0;
    for (size_t at = 0; at < log.size(); ++line) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end;
        const std::string text = log.substr(at, end - at);
        const std::string prefix = "GET " + path + " ";
        if (line >= skip && text.starts_with(prefix)) {
            answers.push_back(text.substr(prefix.size()));
        }
        at = end + 1;
    }
    return answers;
}

size_t Lines(const std::string& log) {
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Bytes sent of an answer "<status> <bytes>".
long SentBytes(const std::string& answer) {
    return std::stol(answer.substr(answer.find(' ') + 1));
}

// The check after a patch asks only whether the manifest changed: nginx answers 304 with a
// head alone, the signature is fetched whole, and the kept bytes pass the same checks.
TEST_F(SignedReleaseTest, AnUnchangedManifestIsNotFetchedAgain) {
    Publish(Manifest(std::string(20000, ' ')), 7, now_ + 30 * kDay);
    ASSERT_TRUE(Initialize());
    const size_t first = Lines(nginx_.AccessLog());
    ASSERT_TRUE(platform::FileExists((work_ / kKeptManifestName).c_str()));
    ASSERT_TRUE(Initialize());
    const std::string log = nginx_.AccessLog();
    const std::vector<std::string> manifest = Answers(log, "/manifest.xml.gz", first);
    const std::vector<std::string> signature = Answers(log, "/manifest.xml.gz.minisig", first);
    ASSERT_EQ(1u, manifest.size());
    ASSERT_EQ(1u, signature.size());
    EXPECT_TRUE(manifest[0].starts_with("304 ")) << manifest[0];
    EXPECT_LT(SentBytes(manifest[0]) + SentBytes(signature[0]), 1024);
    EXPECT_TRUE(peer().releaseVerified);
    EXPECT_NE(nullptr, peer().topDistribution);
    EXPECT_TRUE(ContainsInOrder(
        Log(), {"The manifest is unchanged on the server; the kept copy is checked again.\n",
                "Release 7 verified; expires " + FormatUtcTime(now_ + 30 * kDay) + ".\n"}));

    // Signed again with a later expiry over the same bytes: the fresh signature decides.
    Publish(Manifest(std::string(20000, ' ')), 8, now_ + 60 * kDay);
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(8u, Accepted());
    // The kept bytes stay subject to the rollback rule like served ones.
    Publish(Manifest(std::string(20000, ' ')), 6, now_ + 60 * kDay);
    EXPECT_FALSE(Initialize());
    EXPECT_EQ(kResultRollback, patcher_->ErrorCodes().back());
}

// Each row spoils the kept copy in one way; the retrieval then fetches the manifest whole,
// verifies it and keeps it afresh, and nothing outside the game directory is touched.
TEST_F(SignedReleaseTest, ABadKeptManifestIsDroppedAndTheManifestFetchedWhole) {
    const std::string kept = work_ / kKeptManifestName;
    const std::string outside = work_ / "elsewhere.txt";
    const std::string kDropLine =
        "The kept manifest does not verify; it is dropped and fetched whole.\n";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        bool checkedFirst = false;  // the kept bytes are read, asked for and fail the check
    } cases[] = {
        {"a byte of the kept bytes changed",
         [&] {
             std::string bytes = ReadFile(kept);
             bytes[bytes.size() - 20] ^= 0x40;
             WriteFile(kept, bytes);
         },
         true},
        {"cut short",
         [&] {
             const std::string bytes = ReadFile(kept);
             WriteFile(kept, bytes.substr(0, bytes.size() - 10));
         }},
        {"planted as a link",
         [&] {
             WriteFile(outside, ReadFile(kept));
             platform::DeleteFile(kept.c_str());
             ASSERT_EQ(0, symlink(outside.c_str(), kept.c_str()));
         }},
        {"the server's copy changed under the same validators",
         [&] {
             struct stat before;
             ASSERT_EQ(0, stat(nginx_.file("manifest.xml.gz").c_str(), &before));
             const std::string served = Gzip(Manifest("<Directory Name='y'/>"));
             ASSERT_EQ(static_cast<size_t>(before.st_size), served.size());
             WriteFile(nginx_.file("manifest.xml.gz"), served);
             WriteFile(nginx_.file("manifest.xml.gz.minisig"),
                       Sign(*keys_, served, 5, now_ + kDay));
             const utimbuf times{before.st_atime, before.st_mtime};
             ASSERT_EQ(0, utime(nginx_.file("manifest.xml.gz").c_str(), &times));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(Manifest("<Directory Name='x'/>"), 5, now_ + kDay);
        ASSERT_TRUE(Initialize());
        c.spoil();
        const std::string outsideBefore =
            platform::FileExists(outside.c_str()) ? ReadFile(outside) : std::string();
        const size_t first = Lines(nginx_.AccessLog());
        const size_t logged = Log().size();
        patcher_->ClearEvents();
        ASSERT_TRUE(Initialize());
        EXPECT_TRUE(patcher_->ErrorCodes().empty());
        const std::vector<std::string> answers =
            Answers(nginx_.AccessLog(), "/manifest.xml.gz", first);
        ASSERT_FALSE(answers.empty());
        EXPECT_TRUE(answers.back().starts_with("200 ")) << answers.back();
        EXPECT_EQ(c.checkedFirst ? 2u : 1u, answers.size());
        const std::vector<std::string> lines = Log();
        EXPECT_EQ(c.checkedFirst ? 1 : 0,
                  std::count(lines.begin() + static_cast<long>(logged), lines.end(), kDropLine));
        struct stat status;
        ASSERT_EQ(0, lstat(kept.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(ReadFile(nginx_.file("manifest.xml.gz")),
                  ReadKeptManifest(
                      work_.path().c_str(),
                      "127.0.0.1:" + std::to_string(nginx_.port()) + "/manifest.xml.gz", 1 << 20)
                      .value_or(KeptManifest{})
                      .served);
        if (!outsideBefore.empty()) {
            EXPECT_EQ(outsideBefore, ReadFile(outside));
        }
        platform::DeleteFile(outside.c_str());
    }
}

// A damaged state is no state: the release is judged by its signature and expiry, and its serial
// replaces the damage, so the player is never locked out by a broken file.
TEST_F(SignedReleaseTest, ADamagedStateIsReplacedByTheSerialOfAVerifiedRelease) {
    for (const std::string damage :
         {"serial:-5\n", "serial:18446744073709551615\n", "not a state at all"}) {
        SCOPED_TRACE(damage);
        WriteFile(work_ / kReleaseStateName, damage);
        Publish(Manifest(""), 3, now_ + 30 * kDay, other_.get());
        EXPECT_FALSE(Initialize()) << "the signature still decides";
        EXPECT_EQ(damage, ReadFile(work_ / kReleaseStateName));
        patcher_->ClearEvents();
        Publish(Manifest(""), 3, now_ + 30 * kDay);
        ASSERT_TRUE(Initialize());
        EXPECT_EQ("serial:3\n", ReadFile(work_ / kReleaseStateName));
        EXPECT_TRUE(ContainsInOrder(
            Log(), {"The release state release.state is damaged; it is "
                    "replaced by the serial of the release if its "
                    "signature holds.\n",
                    "Release 3 verified; expires " + FormatUtcTime(now_ + 30 * kDay) + ".\n"}));
        // From now on the state guards against older releases again.
        Publish(Manifest(""), 2, now_ + 30 * kDay);
        EXPECT_FALSE(Initialize());
        EXPECT_EQ(std::vector<int>{kResultRollback}, patcher_->ErrorCodes());
    }
}

TEST_F(SignedReleaseTest, NamedBytesAreUsedOnlyWithTheirSha256) {
    const std::string changes = "Fixed the bridge.";
    const std::string external =
        "<HaldenPatcher><Distribution Name='Extra'><File Name='x' SHA256='" + kSomeDigest +
        "'/></Distribution></HaldenPatcher>";
    WriteFile(nginx_.file("good.txt"), Gzip(changes));
    WriteFile(nginx_.file("extra.xml"), Gzip(external));
    const std::string goodChanges = Sha256Hex(Sha256Of(changes.data(), changes.size()));
    const std::string goodExternal = Sha256Hex(Sha256Of(external.data(), external.size()));
    const std::string wrong(64, 'a');
    Publish(Manifest("<Changes RemotePath='good.txt' Version='1' Compressed='yes' SHA256='" +
                     goodChanges +
                     "'/>"
                     "<Changes RemotePath='good.txt' Version='2' Compressed='yes' SHA256='" +
                     wrong +
                     "'/>"
                     "<Distribution Name='E1' RemotePath='extra.xml' SHA256='" +
                     goodExternal +
                     "'/>"
                     "<Distribution Name='E2' RemotePath='extra.xml' SHA256='" +
                     wrong + "'/>"),
            1, now_ + kDay);
    ASSERT_TRUE(Initialize());
    ASSERT_NE(nullptr, peer().changeLogs[0]);
    EXPECT_EQ(1u, peer().changeLogs[0]->Count());
    // The wrong digest of each: the product's change texts are read by the engine and by the
    // product's distribution, so the refusal of a change text comes twice.
    EXPECT_EQ(std::vector<int>(3, kResultDigest), patcher_->ErrorCodes());
    EXPECT_EQ(2u, patcher_->EventsStartingWith("68 good.txt").size());
    EXPECT_EQ(1u, patcher_->EventsStartingWith("68 extra.xml").size());
}

// Each row: an entry of a signed manifest that names bytes without their SHA-256. The release is
// refused whole, naming the entry, and nothing it names is asked for.
TEST_F(SignedReleaseTest, AnEntryWithoutSha256RefusesTheWholeReleaseBeforeAnyDownload) {
    const std::string external =
        "<HaldenPatcher><Distribution Name='Extra'><File Name='x.bin'/>"
        "</Distribution></HaldenPatcher>";
    WriteFile(nginx_.file("extra.xml"), Gzip(external));
    const std::string externalDigest = Sha256Hex(Sha256Of(external.data(), external.size()));
    const std::string outer =
        "<HaldenPatcher><Distribution Name='Outer' RemotePath='extra.xml'/>"
        "</HaldenPatcher>";
    WriteFile(nginx_.file("outer.xml"), Gzip(outer));
    const std::string outerDigest = Sha256Hex(Sha256Of(outer.data(), outer.size()));
    const std::string proved = " SHA256='" + kSomeDigest + "'";
    struct Case {
        const char* what;
        std::string content;
        const char* named;      // what the message names; null: the release is accepted
        const char* requested;  // the bytes that must not be asked for
    } cases[] = {
        {"a data file", "<Directory Name='data'><File Name='a.bin' TotalSize='5'/></Directory>",
         "File data\\a.bin", "/a.bin"},
        {"the staged library", "<File Name='granny2.dll' LocalName='granny2.new'/>",
         "File granny2.dll", "/granny2.dll"},
        {"a file with a delta",
         "<File Name='b.bin'><DeltaFile FilePath='b.delta'" + proved + "/></File>", "File b.bin",
         "/b.delta"},
        {"a change text", "<Changes RemotePath='c.txt' Version='1'/>", "change text c.txt",
         "/c.txt"},
        {"an external manifest", "<Distribution Name='E' RemotePath='extra.xml'/>",
         "external manifest extra.xml", "/extra.xml"},
        {"a file of an external manifest",
         "<Distribution Name='E' RemotePath='extra.xml' SHA256='" + externalDigest + "'/>",
         "File x.bin (in extra.xml)", "/x.bin"},
        {"an external manifest named by an external manifest",
         "<Distribution Name='E' RemotePath='outer.xml' SHA256='" + outerDigest + "'/>",
         "external manifest extra.xml (in outer.xml)", "/extra.xml"},
        {"a file being deleted needs none",
         "<Directory Name='old' Delete='yes'><File Name="
         "'gone.bin'/></Directory>",
         nullptr, "/gone.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(Manifest(c.content), 1, now_ + kDay);
        patcher_->ClearEvents();
        const size_t logged = nginx_.AccessLog().size();
        EXPECT_EQ(c.named == nullptr, Initialize());
        if (c.named != nullptr) {
            const std::string message = std::string(
                                            "68 The signed patch manifest gives no "
                                            "SHA-256 for ") +
                                        c.named + "; nothing was installed.\n";
            EXPECT_EQ(std::vector<std::string>{message}, patcher_->EventsStartingWith("68 "));
            EXPECT_FALSE(peer().initialised.load());
        } else {
            EXPECT_EQ(std::vector<int>{}, patcher_->ErrorCodes());
        }
        EXPECT_EQ(std::string::npos,
                  nginx_.AccessLog().substr(logged).find(std::string("GET ") + c.requested + " "))
            << nginx_.AccessLog().substr(logged);
    }
}

TEST_F(SignedReleaseTest, WithoutAKeyNothingIsVerifiedAndTheLogSaysSo) {
    peer().releaseKey.clear();
    WriteFile(nginx_.file("manifest.xml.gz"), Gzip(Manifest("")));
    ASSERT_TRUE(Initialize());
    EXPECT_FALSE(peer().releaseVerified);
    EXPECT_TRUE(ContainsInOrder(
        Log(), {"Releases are not verified: this patcher was built without a release key.\n"}));
}

}  // namespace
