// The publisher on its own: what it refuses (and that it then writes nothing), that its output
// does not depend on the machine's cores, that --verify finds damage, and that publishing over
// an earlier release keeps the old manifest's files until the new manifest replaces it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "patcher/signing/signing.h"
#include "platform/fault.h"
#include "publish/gzip_writer.h"
#include "publish/manifest_check.h"
#include "publish/manifest_writer.h"
#include "publish/publisher.h"
#include "publish/verify.h"
#include "tests/publish/release_fixture.h"

namespace {

using namespace publish_testing;
namespace fs = std::filesystem;

// Reads the manifest from disk, without a server, and inflates it so that tests can search and
// compare its text.
std::string ManifestText(const std::string& root) {
    std::string served;
    EXPECT_TRUE(
        publish::Gunzip(testing_support::ReadTree(root).at("crownfall/manifest.xml.gz"), 0));
    return *publish::Gunzip(testing_support::ReadTree(root).at("crownfall/manifest.xml.gz"), 0);
}

// The release lies one level below the temporary directory, so a snapshot of out_ also takes in
// anything a publish leaves beside it, such as a staging folder.
class PublisherTest : public ::testing::Test {
  protected:
    void TearDown() override { platform::fault::Reset(); }
    std::string Out() const { return out_.path() + "/release"; }
    // Each run writes its figures into summary_, so a test that compares two runs has to copy them
    // in between.
    bool Run(const publish::PublishOptions& options, std::string* error) {
        return publish::Publish(options, nullptr, &summary_, error);
    }

    Releases releases_;
    TempDir out_;
    publish::PublishSummary summary_;
};

// One way to spoil a good publish. The function may change the options, change the tree or arm a
// fault, and the message is a part of the expected error, not the whole of it.
struct BadInput {
    const char* name;
    std::function<void(publish::PublishOptions&, const std::string& newDir)> spoil;
    const char* message;
};

TEST_F(PublisherTest, BadInputIsRefusedWithItsReasonAndLeavesTheLiveReleaseAsItWas) {
    SecretKey key;
    PublicKey publicKey;
    ASSERT_TRUE(GenerateKeyPair(&publicKey, &key));
    // The baseline is a signed 1.1.0. The attempts below publish 1.2.0 with the same key, so
    // without the spoiled detail they would be an ordinary update.
    publish::PublishOptions live = releases_.Options(Out());
    live.version = "1.1.0";
    live.newDirectory = releases_.dir(1);
    live.from = {{"1.0.0", releases_.dir(0)}};
    live.signingKey = &key;
    std::string error;
    ASSERT_TRUE(Run(live, &error)) << error;
    // Taken over the whole temporary directory, so stray files next to the release count as a
    // change as well.
    const GameTree served = testing_support::ReadTree(out_.path());

    // 210 characters, which is over the limit of 200 even before the folder is added.
    const std::string longName(210, 'x');
    const BadInput cases[] = {
        {"name that is not UTF-8",
         [](auto&, const std::string& dir) {
             // The byte E9 would have to be followed by continuation bytes in UTF-8, but a dot
             // comes next. The error shows the byte as an escape, which keeps the message
             // printable.
             testing_support::WriteFile(dir + "/data/caf\xE9.txt", "x");
         },
         "data/caf\\xE9.txt: name not valid UTF-8"},
        {"unsigned over a signed release",
         [](auto& options, const std::string&) { options.signingKey = nullptr; },
         "serves a signed release: sign this one too (--key), or give --unsigned"},
        {"lower version", [](auto& options, const std::string&) { options.version = "1.0.5"; },
         "serves a higher version (1.1.0) than 1.0.5; give --allow-lower-version"},
        {"another product",
         [](auto& options, const std::string&) { options.product = "Otherfall"; },
         "serves the product 'Crownfall', not 'Otherfall'; give --allow-other-product"},
        {"disk full on the output",
         [](auto&, const std::string&) { platform::fault::ArmDiskFull("", 5000); },
         ": cannot be written (No space left on device)"},
        {"link leaving the tree",
         [](auto&, const std::string& dir) {
             // An absolute target outside the tree. Following it would publish a file of the
             // machine itself.
             fs::create_symlink("/etc/hostname", dir + "/data/escape.txt");
         },
         "symbolic link that leaves the tree"},
        {"names differing in case",
         [](auto&, const std::string& dir) { testing_support::WriteFile(dir + "/DATA/x", "x"); },
         "differ only in letter case"},
        {"character Windows refuses",
         [](auto&, const std::string& dir) { testing_support::WriteFile(dir + "/a:b.txt", "x"); },
         "character that Windows file systems refuse"},
        {"device name",
         [](auto&, const std::string& dir) { testing_support::WriteFile(dir + "/con.txt", "x"); },
         "Windows device name"},
        {"trailing dot",
         [](auto&, const std::string& dir) { testing_support::WriteFile(dir + "/notes.", "x"); },
         "ends in a blank or a dot"},
        {"path too long",
         [&](auto&, const std::string& dir) {
             testing_support::WriteFile(dir + "/data/" + longName, "x");
         },
         "longer than 200 characters"},
        {"unreadable file",
         [](auto&, const std::string& dir) {
             // The open is made to fail by a fault, not by file permissions, so the case also
             // works for a user whom permissions do not stop.
             platform::fault::Arm(platform::fault::Operation::OpenRead, dir + "/data/same.bin", -1);
         },
         "cannot be read"},
        {"--from is the new tree",
         [](auto& options, const std::string& dir) {
             // The directory is the one already set as the new version, so this older version
             // would be compared with itself.
             options.from.push_back({"0.9.0", dir});
         },
         "the new version's own directory"},
        {"--from holds the same files",
         [](auto& options, const std::string& dir) {
             // The copy lies beside the temporary directory, not in it, so the loop has to remove
             // it separately.
             fs::copy(dir, dir + "-copy", fs::copy_options::recursive);
             options.from.push_back({"0.9.0", dir + "-copy"});
         },
         "holds the same files as the new version"},
        {"output inside an input",
         [](auto& options, const std::string&) {
             // Puts the output below the first older version, where publishing would add files to
             // one of its own inputs.
             options.outDirectory = options.from[0].directory + "/served";
         },
         "must not contain one another"},
        {"distribution path names nothing",
         [](auto& options, const std::string&) {
             // The path is well formed, but the new version has nothing under it.
             options.distributions[0].paths.push_back("music");
         },
         "names nothing in the new version"},
        {"restricted key published",
         [](auto&, const std::string& dir) { testing_support::WriteFile(dir + "/beta.key", "k"); },
         "is part of the release"},
        {"file time before 1980",
         [](auto&, const std::string& dir) {
             // Far below 315532800, the first second of 1980 in UTC, where the manifest's time
             // stamps begin.
             platform::SetFileLastWriteTime((dir + "/data/same.bin").c_str(), 1);
         },
         "before 1980"},
        {"version that is no number",
         [](auto& options, const std::string&) { options.version = "1.2-beta"; },
         "--version must be"},
        {"staged name already in the tree",
         [](auto&, const std::string& dir) {
             // The library granny2.dll is installed under the name granny2.new, so a real file of
             // that name would collide with it.
             testing_support::WriteFile(dir + "/granny2.new", "x");
         },
         "installed as granny2.new"},
    };
    for (const BadInput& bad : cases) {
        SCOPED_TRACE(bad.name);
        // Each case gets its own copy of version 2, so damage to the tree does not reach the next
        // case.
        TempDir fresh;
        WriteTree(fresh.path(), releases_.version(2));
        publish::PublishOptions options = releases_.Options(Out());
        options.newDirectory = fresh.path();
        options.signingKey = &key;
        // Runs last, so that a case can override what was set above, such as the signing key.
        bad.spoil(options, fresh.path());
        EXPECT_FALSE(Run(options, &error));
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
        // The reason must fit on one line, even where it quotes a file name.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Compared inside EXPECT_TRUE so that a failure prints this short message and not the
        // contents of both trees.
        EXPECT_TRUE(testing_support::ReadTree(out_.path()) == served) << "the live release changed";
        // A fault that stayed armed, such as the full disk, would also hit the next case while it
        // writes its tree.
        platform::fault::Reset();
        // Most cases make no such copy, so the result of the removal is ignored.
        std::error_code ignored;
        fs::remove_all(fresh.path() + "-copy", ignored);
    }
}

// Publishes the same input with one thread and with eight, into two folders, and compares the
// trees byte for byte. This also shows that the output path does not find its way into the
// release.
TEST_F(PublisherTest, SameInputGivesTheSameBytesOnAnyNumberOfCores) {
    publish::PublishOptions options = releases_.Options(Out());
    options.threads = 1;
    std::string error;
    ASSERT_TRUE(Run(options, &error)) << error;
    options.threads = 8;
    options.outDirectory = out_.path() + "/again/";  // a trailing slash changes nothing
    ASSERT_TRUE(Run(options, &error)) << error;
    EXPECT_EQ(testing_support::ReadTree(Out()), testing_support::ReadTree(out_ / "again"));
    EXPECT_EQ(summary_.deltasOffered, 4u);  // the pack and the executable, from both versions
}

TEST_F(PublisherTest, ManifestCarriesStagedNamesDistributionsAndDeltaOffers) {
    std::string error;
    ASSERT_TRUE(Run(releases_.Options(Out()), &error)) << error;
    // The expected pieces are searched for in the raw text, so the order and spacing of attributes
    // are part of what is checked.
    const std::string xml = ManifestText(Out());
    for (const char* expected : {
             "<File Name=\"Crownfall.ree\" LocalName=\"_rownfall.ree\"",
             "<File Name=\"granny2.dll\" LocalName=\"granny2.new\"",
             "<Distribution Name=\"Addons\" Optional=\"true\">",
             "<Distribution Name=\"Beta\" Title=\"Beta Test\" Restricted=\"true\" "
             "RestrictedFile=\"beta.key\">",
             "/changes/1.2.0.txt\" Compressed=\"true\" Version=\"1002000\"",
             "<DeltaFile FilePath=\"big.pak.from-1.0.0.delta\"",
             // Dropped after 1.0.0: a Delete entry, nothing served for it.
             "<File Name=\"old_only.txt\" Delete=\"true\"/>",
             "TimeStamp=\"2020:7:15:0:0:0\"",
             "<File Name=\"same.bin\" RemotePath=\"r/1.2.0-",
             "TotalSize=\"1000\" DownloadSize=\"1000\" TimeStamp=\"2020:1:1:0:0:0\"",
         }) {
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
    }
}

TEST_F(PublisherTest, VerifyFindsAMissingFileAndADamagedDelta) {
    std::string error;
    ASSERT_TRUE(Run(releases_.Options(Out()), &error)) << error;
    publish::VerifyOptions verify;
    verify.outDirectory = Out();
    // The older trees are needed to apply the deltas and compare the result with the new files.
    verify.from = releases_.Options(Out()).from;
    publish::VerifyReport report;
    ASSERT_TRUE(publish::VerifyRelease(verify, &report, &error)) << error;
    EXPECT_EQ(report.problems, std::vector<std::string>{});
    // Two files with a delta from each of two older versions: 2 * 2 = 4.
    EXPECT_EQ(report.deltasRebuilt, 4u);

    // The folder's name goes on after the version, so it is looked up and not written out here.
    const std::string folder = ReleaseFolder(Out());
    fs::remove(Out() + "/" + folder + "/data/readme.txt");
    // A delta that still inflates to its size but copies from the wrong place.
    const std::string deltaPath = Out() + "/" + folder + "/data/big.pak.from-1.1.0.delta";
    std::string delta = *publish::Gunzip(
        testing_support::ReadTree(Out()).at(folder + "/data/big.pak.from-1.1.0.delta"), 0);
    // Flipping one bit keeps the length, and compressing again below gives the file a valid gzip
    // checksum. Neither the size nor inflation gives the damage away, just the rebuilt file does.
    delta[delta.size() - 1] ^= 1;
    const std::string served = *publish::Gzip(delta, 9);
    testing_support::WriteFile(deltaPath, served);
    // The call succeeds even though the release is damaged: its result says that the check could
    // be carried out, and the findings are in the report.
    ASSERT_TRUE(publish::VerifyRelease(verify, &report, &error));
    // Looks for the text anywhere in any of the problems, so the tests below depend neither on
    // their order nor on what follows.
    auto reported = [&](const std::string& text) {
        for (const std::string& problem : report.problems) {
            if (problem.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(reported(folder + "/data/readme.txt: missing"));
    EXPECT_TRUE(reported(folder + "/data/big.pak.from-1.1.0.delta: does not rebuild data/big.pak"));
}

TEST_F(PublisherTest, PublishingOverAnEarlierReleaseReplacesTheManifestLast) {
    // An earlier release with its own data folder, so that old and new files can be told apart on
    // disk.
    publish::PublishOptions first = releases_.Options(Out());
    first.version = "1.1.0";
    first.newDirectory = releases_.dir(1);
    first.from = {{"1.0.0", releases_.dir(0)}};
    std::string error;
    ASSERT_TRUE(Run(first, &error)) << error;
    const std::string oldManifest = ManifestText(Out());

    // The new manifest cannot be written: every data file has arrived, the old manifest stays.
    platform::fault::Arm(platform::fault::Operation::OpenWrite,
                         Out() + "/crownfall/manifest.xml.gz.part");
    // The publish gets as far as writing the manifest and fails there, with the old manifest still
    // in place.
    EXPECT_FALSE(Run(releases_.Options(Out()), &error));
    EXPECT_EQ(ManifestText(Out()), oldManifest);
    // Two release folders: that of 1.1.0, which the old manifest still needs, and that of 1.2.0,
    // which has already arrived.
    EXPECT_EQ(std::distance(fs::directory_iterator(Out() + "/r"), fs::directory_iterator()), 2);

    platform::fault::Reset();
    // The same publish again, over what the failed one left behind, now has to go through.
    ASSERT_TRUE(Run(releases_.Options(Out()), &error)) << error;
    EXPECT_NE(ManifestText(Out()), oldManifest);
    publish::VerifyOptions verify;
    verify.outDirectory = Out();
    publish::VerifyReport report;
    ASSERT_TRUE(publish::VerifyRelease(verify, &report, &error));
    EXPECT_EQ(report.problems, std::vector<std::string>{});
    // The staging folder is named after the process. Both attempts ran in this process, so the one
    // name covers what either of them could have left.
    EXPECT_FALSE(fs::exists(Out() + ".staging-" + std::to_string(getpid())));
}

TEST_F(PublisherTest, DryRunSaysWhatChangesForEachOlderVersionAndWritesNothing) {
    publish::PublishOptions live = releases_.Options(Out());
    live.version = "1.1.0";
    live.newDirectory = releases_.dir(1);
    live.from = {{"1.0.0", releases_.dir(0)}};
    std::string error;
    ASSERT_TRUE(Run(live, &error)) << error;
    // The snapshot includes the folder around the release, so a dry run that left a staging folder
    // behind would be noticed.
    const GameTree served = testing_support::ReadTree(out_.path());

    publish::PublishOptions options = releases_.Options(Out());
    options.dryRun = true;
    ASSERT_TRUE(Run(options, &error)) << error;
    EXPECT_TRUE(testing_support::ReadTree(out_.path()) == served);
    // One entry for each older version, in the order in which the options list them.
    ASSERT_EQ(summary_.versions.size(), 2u);
    // These refer into summary_, which the next run writes again, so they are used just before
    // that run.
    const publish::VersionChanges& from10 = summary_.versions[0];
    const publish::VersionChanges& from11 = summary_.versions[1];
    EXPECT_EQ(from10.version, "1.0.0");
    // The map and the escaped name are new; the pack, executable, library, readme and the two
    // distributions' files changed; old_only.txt went after 1.0.0.
    EXPECT_EQ(std::tie(from10.added, from10.changed, from10.dropped), std::make_tuple(2u, 6u, 1u));
    // The same counts as from 1.0.0 except for the dropped file, which 1.1.0 no longer had.
    EXPECT_EQ(std::tie(from11.added, from11.changed, from11.dropped), std::make_tuple(2u, 6u, 0u));
    // The deltas of the pack and the executable spare most of their bytes.
    EXPECT_LT(from11.download, summary_.servedBytes - 200000);
    EXPECT_EQ(summary_.deltasOffered, 4u);

    // The same publish for real: the bytes the dry run promised.
    const publish::PublishSummary promised = summary_;
    // The figures of the dry run were copied first, because this run replaces them in summary_.
    options.dryRun = false;
    ASSERT_TRUE(Run(options, &error)) << error;
    EXPECT_EQ(summary_.versions[0].download, promised.versions[0].download);
    EXPECT_EQ(summary_.servedBytes, promised.servedBytes);
}

TEST(ManifestTimeStamp, FieldsOfTheMomentInUtcWithinThePatchersClock) {
    // Midnight UTC on 15 July 2020. The fields are written without leading zeros, so July is 7 and
    // not 07.
    EXPECT_EQ(publish::ManifestTimeStamp(1594771200), "2020:7:15:0:0:0");
    // 3 * 3600 + 4 * 60 + 5 = 11045 seconds later, which gives each of the time fields a different
    // value.
    EXPECT_EQ(publish::ManifestTimeStamp(1594771200 + 3 * 3600 + 4 * 60 + 5), "2020:7:15:3:4:5");
    // One second before 315532800, the start of 1980. A moment out of range gives empty text
    // instead of a wrong date.
    EXPECT_EQ(publish::ManifestTimeStamp(315532799), "");   // before 1980
    EXPECT_EQ(publish::ManifestTimeStamp(0x7FFFFFFF), "");  // the end of 32-bit time
}

TEST(ManifestProblem, WhatThePatcherWouldRefuseIsNamed) {
    const struct {
        const char* xml;
        const char* problem;  // empty: taken
    } cases[] = {
        {"<HaldenPatcher><Product Name='C'><File Name='a.txt'/></Product></HaldenPatcher>", ""},
        {"<HaldenPatcher><Product><File Name='caf\xE9'/></Product></HaldenPatcher>",
         "the patcher could not read the manifest (not a well-formed document"},
        {"<Other><Product/></Other>", "document element is not HaldenPatcher"},
        {"<HaldenPatcher><File Name='a'/></HaldenPatcher>", "first element is not Product"},
        {"<HaldenPatcher><Product><Directory Name='d'><File Name='../../evil.dll'/></Directory>"
         "</Product></HaldenPatcher>",
         "would refuse the manifest's Name \"../../evil.dll\""},
    };
    for (const auto& test : cases) {
        const std::string problem = publish::ManifestProblem(test.xml);
        // An empty expected text is found in any string, so for the accepted manifest this line
        // proves nothing.
        EXPECT_NE(problem.find(test.problem), std::string::npos) << test.xml << ": " << problem;
        // Closes that gap: the answer must be empty exactly when the table expects no problem.
        EXPECT_EQ(problem.empty(), *test.problem == '\0') << problem;
    }
}

// Each part has three decimal digits, so 0.19.12 is 19 * 1000 + 12 = 19012, and parts left out
// count as zero. That is why 1.1000 is refused: it would come to 2000000, the same number as
// 2.0.0.
TEST(EncodeVersion, ThreeNumbersBelowAThousand) {
    const struct {
        const char* text;
        int32_t encoded;  // -1: refused
    } cases[] = {{"1.2.0", 1002000}, {"1.2", 1002000}, {"7", 7000000}, {"0.19.12", 19012},
                 {"1.2.0.1", -1},    {"1.1000", -1},   {"1..2", -1},   {"1.2-beta", -1}};
    for (const auto& test : cases) {
        int32_t encoded = -1;
        const bool accepted = publish::EncodeVersion(test.text, &encoded);
        // For a refused version the output value is not looked at; -1 stands for the refusal
        // itself.
        EXPECT_EQ(accepted ? encoded : -1, test.encoded) << test.text;
    }
}

}  // namespace
