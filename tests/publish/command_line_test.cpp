// crownfall-publish as a studio runs it: what it prints and the exit code, for help, usage
// errors, refusals over a live release, a dry run, signing and --verify with the public key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "patcher/signing/key_files.h"
#include "patcher/signing/signing.h"
#include "platform/file.h"
#include "tests/publish/release_fixture.h"

namespace {

using namespace publish_testing;

// An exitCode of -1 means the tool did not exit by itself, for example because a signal killed it,
// so it can't be mistaken for one of the tool's own codes.
struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// The command goes through a shell, so arguments is shell text: options are split at spaces and
// the caller quotes paths with Quoted. The closing 2>&1 is needed because popen captures standard
// output alone, while the tests also look for error messages.
Outcome RunTool(const std::string& arguments) {
    const std::string command = "'" + std::string(CROWNFALL_BINARY_DIR) +
                                "/publish/crownfall-publish' " + arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    // Reads to the end of the stream before pclose; closing early could cut the tool off while it
    // is still writing and change its exit code.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        outcome.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    // pclose returns a wait status, not an exit code; WEXITSTATUS is meaningful only after
    // WIFEXITED holds.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Single quotes keep spaces and dollar signs from the shell. A path that itself holds a single
// quote would end the quoting early.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

class CommandLineTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no test starts with a half-written
    // set of keys.
    void SetUp() override {
        PublicKey publicKey;
        ASSERT_TRUE(GenerateKeyPair(&publicKey, &secretKey_));
        std::string keyText;
        // The password must match the one in the password file below. That file ends in a newline,
        // which the tool has to leave out of the password for signing to work.
        ASSERT_EQ(SignatureResult::Ok,
                  FormatSecretKey(secretKey_, "sesame", kKeyDerivationMinimum, &keyText));
        testing_support::WriteFile(dir_ / "release.key", keyText);
        testing_support::WriteFile(dir_ / "release.pub", FormatPublicKeyFile(publicKey));
        testing_support::WriteFile(dir_ / "password", "sesame\n");
        // The second pair supplies a well-formed public key that signed nothing; its secret half
        // is dropped.
        PublicKey other;
        SecretKey otherSecret;
        ASSERT_TRUE(GenerateKeyPair(&other, &otherSecret));
        testing_support::WriteFile(dir_ / "other.pub", FormatPublicKeyFile(other));
        // The tool inherits this process's environment, so a password set in the developer's shell
        // could otherwise influence the runs.
        unsetenv("CROWNFALL_KEY_PASSWORD");
    }
    // The output lies inside dir_, so a snapshot of dir_ covers the release, the keys and anything
    // left beside the output.
    std::string Out() const { return dir_.path() + "/out"; }
    std::string Key() const {
        return "--key " + Quoted(dir_ / "release.key") + " --key-password-file " +
               Quoted(dir_ / "password");
    }
    // Publishes version (0, 1 or 2 of the fixture) to the output directory with extra options.
    Outcome Publish(size_t version, const std::string& extra) {
        std::string from;
        // Every older version is offered as a delta source: version 0 gets no --from, version 2
        // gets two.
        for (size_t older = 0; older < version; ++older) {
            from += " --from " + releases_.version(older).name + "=" + Quoted(releases_.dir(older));
        }
        return RunTool("--version " + releases_.version(version).name + from + " " + extra + " " +
                       Quoted(releases_.dir(version)) + " " + Quoted(Out()));
    }

    Releases releases_;
    TempDir dir_;
    SecretKey secretKey_;
};

TEST_F(CommandLineTest, UsageAndItsErrorsNameTheOption) {
    // Malformed options exit with 2, and so does an unreadable --layout; an unreadable password
    // file exits with 1. The operands a and b are placeholders, as each of those runs is expected
    // to stop at its option.
    const struct {
        const char* arguments;
        int exitCode;
        const char* output;
    } cases[] = {
        {"--help", 0, "usage: crownfall-publish [options] NEW_DIR OUT_DIR"},
        {"-h", 0, "--dry-run"},
        {"--threads abc a b", 2, "crownfall-publish: --threads takes a number from 1 to 1024"},
        {"--threads 0 a b", 2, "--threads takes a number"},
        {"--layout /nonexistent a b", 2,
         "--layout /nonexistent: cannot be read (No such file or directory)"},
        {"--optional Addons a b", 2, "--optional: "},
        {"--version 1.0 --key k --key-password-file /nonexistent a b", 1,
         "--key-password-file /nonexistent: cannot be read (No such file or directory)"},
        {"--frobnicate 1 a b", 2, "--frobnicate: unknown option"},
        {"--mirror ftp://m.example a b", 2, "--mirror takes http://HOST[:PORT] (or https://)"},
        {"--mirror http://m.example/crownfall a b", 2, "--mirror takes http://HOST[:PORT]"},
        {"--mirror http://m.example:0 a b", 2, "--mirror takes http://HOST[:PORT]"},
    };
    for (const auto& test : cases) {
        const Outcome outcome = RunTool(test.arguments);
        EXPECT_EQ(outcome.exitCode, test.exitCode) << test.arguments << "\n" << outcome.output;
        // A substring is enough, so the rest of the help text can change without touching the
        // table.
        EXPECT_NE(outcome.output.find(test.output), std::string::npos) << test.arguments << "\n"
                                                                       << outcome.output;
    }
}

// Each --mirror becomes a Mirror element of the product, in the order given.
TEST_F(CommandLineTest, MirrorsAreNamedInTheManifest) {
    const Outcome outcome =
        Publish(0, "--mirror http://m1.example:8080 --mirror https://m2.example/");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    // The manifest is unpacked with the system's zcat rather than the project's own gzip code, so
    // zcat must be on the PATH.
    FILE* pipe = popen(("zcat " + Quoted(Out() + "/crownfall/manifest.xml.gz")).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string manifest;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        manifest.append(buffer, got);
    }
    pclose(pipe);
    // The URLs are expected exactly as given, including the second one's trailing slash.
    const size_t first = manifest.find("<Mirror URL=\"http://m1.example:8080\"/>");
    const size_t second = manifest.find("<Mirror URL=\"https://m2.example/\"/>");
    // Both must be found before their order is compared: npos is the largest size_t, so a missing
    // second mirror would pass the EXPECT_LT below.
    ASSERT_NE(first, std::string::npos) << manifest;
    ASSERT_NE(second, std::string::npos) << manifest;
    EXPECT_LT(manifest.find("<Product"), first);
    EXPECT_LT(first, second);
}

TEST_F(CommandLineTest, SignedReleasesOverALiveOneAndTheirVerification) {
    // A signed first release with the manifest in its folder (the default path) on a fresh output.
    Outcome outcome = Publish(1, Key());
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("opening the signing key"), std::string::npos);
    const std::string manifest = Out() + "/crownfall/manifest.xml.gz";
    EXPECT_TRUE(platform::FileExists((manifest + ".minisig").c_str()));

    // Each step runs against the live signed 1.1.0 release. The dry run succeeds and the other
    // three are refused, but none may change a file.
    const struct {
        const char* name;
        size_t version;
        std::string extra;
        int exitCode;
        const char* output;
    } steps[] = {
        {"dry run", 2, Key() + " --dry-run", 0,
         "from 1.0.0: 2 added, 6 changed, 1 dropped; its players download"},
        {"unsigned over signed", 2, "", 1,
         "serves a signed release: sign this one too (--key), or give --unsigned"},
        {"lower version", 0, Key(), 1,
         "serves a higher version (1.1.0) than 1.0.0; give --allow-lower-version"},
        {"another product", 2, Key() + " --product Otherfall", 1,
         "serves the product 'Crownfall', not 'Otherfall'"},
    };
    // Taken once, before the steps, and compared after each, so a change made by one step also
    // shows in those after it.
    const GameTree served = testing_support::ReadTree(dir_.path());
    for (const auto& step : steps) {
        outcome = Publish(step.version, step.extra);
        EXPECT_EQ(outcome.exitCode, step.exitCode) << step.name << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find(step.output), std::string::npos) << step.name << "\n"
                                                                       << outcome.output;
        // Comparing inside EXPECT_TRUE keeps the bytes of whole releases out of a failure message.
        EXPECT_TRUE(testing_support::ReadTree(dir_.path()) == served) << step.name;
    }

    const std::string verify = "--verify " + Quoted(Out()) + " --public-key ";
    outcome = RunTool(verify + Quoted(dir_ / "release.pub"));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(", signed: serial "), std::string::npos) << outcome.output;
    // The release is intact and only the key is wrong, so the failure must name the signature
    // file.
    outcome = RunTool(verify + Quoted(dir_ / "other.pub"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("manifest.xml.gz.minisig: "), std::string::npos)
        << outcome.output;

    // Asked for: the release goes out unsigned and the stale signature goes with the switch.
    outcome = Publish(2, "--unsigned");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_FALSE(platform::FileExists((manifest + ".minisig").c_str()));
    // With a public key given, a missing signature is a failure in itself; verification must not
    // fall back to accepting the unsigned release.
    outcome = RunTool(verify + Quoted(dir_ / "release.pub"));
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("manifest.xml.gz.minisig: missing"), std::string::npos)
        << outcome.output;
}

}  // namespace
