// Publishing over a live release, as players see it through the shipped nginx.conf: a poller
// that fetches the manifest and then every file, delta and change text it names, checking sizes,
// CRCs and the signature, never meets a mixed release while new ones are published over it; and
// a publish killed with SIGKILL at each of its steps leaves the old release or the new one
// served whole, and a rerun publishes the new one. Plain and content-addressed layouts, signed
// and unsigned.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "patcher/core/release_check.h"
#include "patcher/signing/minisign.h"
#include "patcher/signing/signing.h"
#include "platform/fault.h"
#include "platform/http.h"
#include "publish/gzip_writer.h"
#include "publish/manifest_writer.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/publish/shipped_nginx.h"

namespace {

using namespace publish_testing;
using platform::fault::Operation;

// Used both as a path on the server and as a path below the output directory, so the two must keep
// the same shape.
constexpr char kManifestPath[] = "crownfall/manifest.xml.gz";

// Gives the body of a 200 answer and nothing for any other status or a failed send. Each call
// opens its own session and connection, so no state carries over from one fetch to the next.
std::optional<std::string> Get(uint16_t port, const std::string& path) {
    std::string escaped = "/";
    for (char c : path) {
        // Manifest paths may hold blanks and backslashes. A blank becomes %20 and a backslash a
        // slash; other characters go out unchanged.
        escaped += c == ' ' ? std::string("%20") : std::string(1, c == '\\' ? '/' : c);
    }
    auto session =
        platform::http::Session::Open("Crownfall test", platform::http::ProxyMode::Direct);
    platform::http::Connection connection(*session, "127.0.0.1", port);
    platform::http::Request request(connection, "GET", escaped, "HTTP/1.1", {});
    if (!request.Send() || request.StatusCode() != 200) {
        return std::nullopt;
    }
    std::string body;
    char buffer[16384];
    // A failed read ends the loop just as the end of the body does. A body cut short is therefore
    // returned as it is and shows up in the size and CRC checks of CheckFile.
    for (size_t received = 0; request.Read(buffer, sizeof buffer, &received) && received > 0;) {
        body.append(buffer, received);
    }
    return body;
}

// A missing attribute reads as empty text, which is what Walk and CheckFile test for. The text is
// copied before libxml's string is freed, so the result does not depend on the document.
std::string Attribute(xmlNode* element, const char* name) {
    xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// The node type is tested first because the children of an element also include the text nodes
// between tags. Names are compared without regard to letter case.
bool IsElement(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// What one poll of the served release found: its version, or what was wrong with it.
struct Poll {
    std::string version;  // the HaldenPatcher Version
    std::string problem;  // empty: every named file, delta and text served as described
};

// Reads the release as a player would, over HTTP alone. The key is held by pointer, so it must
// outlive the poller; a null key means the release is unsigned and no signature is asked for.
class Poller {
  public:
    Poller(uint16_t port, const PublicKey* key) : port_(port), key_(key) {}

    // Works from the outside in: manifest bytes, signature, inflation, XML, then the files it
    // names. The first failure ends the poll, and version stays empty if the manifest never got as
    // far as being parsed.
    Poll Once() {
        Poll poll;
        std::optional<std::string> served = Get(port_, kManifestPath);
        // A manifest that could not be fetched skips the signature check and is reported below as
        // missing.
        if (key_ != nullptr && served) {
            // A pair fetched while it switches heals when fetched again a moment later.
            bool matches = Matches(*served);
            // Each try fetches the manifest again as well as the signature, since either one may
            // be the older half. Ten tries with 10 ms between them allow about 100 ms of waiting
            // before the mismatch counts as a problem.
            for (int again = 0; again < 10 && !matches; ++again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                served = Get(port_, kManifestPath);
                matches = served && Matches(*served);
            }
            if (!matches) {
                poll.problem = "the signature does not match the manifest";
                return poll;
            }
        }
        const std::optional<std::string> xml = served ? publish::Gunzip(*served, 0) : std::nullopt;
        if (!xml) {
            poll.problem = "no manifest";
            return poll;
        }
        // The parser may not touch the network and prints no errors; a malformed manifest is
        // recognised by the null result alone.
        xmlDoc* document = xmlReadMemory(xml->data(), static_cast<int>(xml->size()), "m.xml",
                                         nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
        if (document == nullptr) {
            poll.problem = "a manifest that does not parse";
            return poll;
        }
        xmlNode* root = xmlDocGetRootElement(document);
        // Taken before the walk, so that a poll which finds a damaged file can still tell which
        // release it was reading.
        poll.version = Attribute(root, "Version");
        Walk(root, "", &poll.problem);
        xmlFreeDoc(document);
        return poll;
    }

  private:
    // The signature covers the compressed bytes as served, so this has to run before inflation. It
    // is fetched here, after the manifest, and a switch between the two fetches appears as a
    // mismatch. A signature that is not served counts as a mismatch too.
    bool Matches(const std::string& manifest) {
        const std::optional<std::string> signature =
            Get(port_, std::string(kManifestPath) + ".minisig");
        return signature && CheckRelease(FormatPublicKeyLine(*key_), *signature, manifest, 0,
                                         static_cast<int64_t>(std::time(nullptr)))
                                    .code == 0;
    }

    // Goes down the manifest and carries along the server folder that files without a RemotePath
    // of their own are found in. The loop condition stops every level at the first problem, so
    // that message is not overwritten by a later one.
    void Walk(xmlNode* parent, const std::string& directory, std::string* problem) {
        for (xmlNode* node = parent->children; node != nullptr && problem->empty();
             node = node->next) {
            if (IsElement(node, "Product") || IsElement(node, "Distribution")) {
                // Products and distributions group entries without adding a folder, so paths below
                // them start again at the root.
                Walk(node, "", problem);
            } else if (IsElement(node, "Directory")) {
                const std::string remote = Attribute(node, "RemotePath");
                const std::string name = Attribute(node, "Name");
                // A RemotePath replaces the whole folder built up so far, while a Name is added to
                // it. Inside data, a directory named maps gives data/maps, but with RemotePath
                // r/x/maps it gives r/x/maps.
                Walk(node,
                     !remote.empty()     ? remote
                     : directory.empty() ? name
                                         : directory + "/" + name,
                     problem);
            } else if (IsElement(node, "File") && Attribute(node, "Delete") != "true") {
                // Entries marked for deletion are passed over, because the release serves nothing
                // for them.
                CheckFile(node, directory, problem);
            } else if (IsElement(node, "Changes") && !Get(port_, Attribute(node, "RemotePath"))) {
                *problem = Attribute(node, "RemotePath") + ": not served";
            }
        }
    }

    // Fetches one file, inflates it if needed and compares size and CRC, then looks at its deltas.
    // TotalSize and CRC describe the inflated bytes, not the ones on the wire.
    void CheckFile(xmlNode* file, const std::string& directory, std::string* problem) {
        const std::string remote = Attribute(file, "RemotePath");
        // The file's own RemotePath wins over the folder passed in, and the deltas below are
        // looked up in the same folder.
        const std::string folder = !remote.empty() ? remote : directory;
        const std::string path = (folder.empty() ? "" : folder + "/") + Attribute(file, "Name");
        std::optional<std::string> bytes = Get(port_, path);
        // Compressed is the default: a missing attribute means gzip, and just an explicit false
        // skips inflation. Data that does not inflate leaves bytes empty, which the next check
        // reports.
        if (bytes && strcasecmp(Attribute(file, "Compressed").c_str(), "false") != 0) {
            bytes = publish::Gunzip(*bytes, 0);
        }
        // Reading into a wider type first accepts the CRC written as a signed or an unsigned
        // number. For example, -1 and 4294967295 both become 0xFFFFFFFF.
        const auto crc = static_cast<uint32_t>(std::stoll(Attribute(file, "CRC")));
        if (!bytes || bytes->size() != std::stoul(Attribute(file, "TotalSize")) ||
            crc32(0, reinterpret_cast<const Bytef*>(bytes->data()),
                  static_cast<uInt>(bytes->size())) != crc) {
            *problem = path + ": not served as the manifest describes it";
            return;
        }
        // A delta is checked for being served, for inflating and for its inflated size. It is not
        // applied here, as the poller has no older version to apply it to.
        for (xmlNode* delta = file->children; delta != nullptr; delta = delta->next) {
            if (!IsElement(delta, "DeltaFile")) {
                continue;
            }
            const std::string deltaPath =
                (folder.empty() ? "" : folder + "/") + Attribute(delta, "FilePath");
            const std::optional<std::string> served = Get(port_, deltaPath);
            const std::optional<std::string> data =
                served ? publish::Gunzip(*served, 0) : std::nullopt;
            if (!data || data->size() != std::stoul(Attribute(delta, "TotalSize"))) {
                *problem = deltaPath + ": not served as the manifest describes it";
                return;
            }
        }
    }

    uint16_t port_;
    const PublicKey* key_;
};

// One row of the test parameters. The name also becomes part of the test's name, so it must stay
// unique once its punctuation is replaced.
struct Layout {
    const char* name;
    bool contentAddressed;
    bool signedRelease;
};

// GoogleTest finds this by its name and parameter types and uses it to print the parameter in
// messages; otherwise it would print the struct's raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

constexpr Layout kLayouts[] = {
    {"plain, unsigned", false, false},
    {"plain, signed", false, true},
    {"content-addressed, unsigned", true, false},
    {"content-addressed, signed", true, true},
};

// Holds one output directory that a test publishes into again and again, with keys that last as
// long as the options and pollers pointing at them.
class LivePublishTest : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override { ASSERT_TRUE(GenerateKeyPair(&publicKey_, &secretKey_)); }
    void TearDown() override { platform::fault::Reset(); }

    std::string Out() const { return prefix_.path() + "/release"; }
    // version 1 is 1.1.0 from 1.0.0; version 2 is 1.2.0 from both.
    publish::PublishOptions Options(size_t version) const {
        publish::PublishOptions options = releases_.Options(Out());
        // The layout and signature come from the parameter; the rest of the options are the
        // fixture's own, which describe version 2.
        options.contentAddressed = GetParam().contentAddressed;
        options.signingKey = GetParam().signedRelease ? &secretKey_ : nullptr;
        // The tests go back from 1.2.0 to 1.1.0 between steps, and the publisher refuses a lower
        // version without this.
        options.allowLowerVersion = true;
        if (version == 1) {
            options.version = "1.1.0";
            options.newDirectory = releases_.dir(1);
            options.from = {{"1.0.0", releases_.dir(0)}};
        }
        return options;
    }
    // The assertion leaves just this helper. A failed publish is recorded, but the calling test
    // carries on.
    void Publish(size_t version) {
        std::string error;
        ASSERT_TRUE(publish::Publish(Options(version), nullptr, nullptr, &error)) << error;
    }
    // Null for an unsigned layout, which turns off the signature check in Poller.
    const PublicKey* Key() const { return GetParam().signedRelease ? &publicKey_ : nullptr; }

    Releases releases_;
    TempDir prefix_;
    PublicKey publicKey_;
    SecretKey secretKey_;
};

// Versions as the manifest encodes them, three digits for each of the last two parts: 1.1.0 is 1 *
// 1000000 + 1 * 1000 + 0 = 1001000.
constexpr char kVersion11[] = "1001000";
constexpr char kVersion12[] = "1002000";

TEST_P(LivePublishTest, APollerNeverMeetsAMixedReleaseWhileReleasesArePublishedOverIt) {
    Publish(1);
    ShippedNginx nginx(prefix_.path());
    Poller poller(nginx.port(), Key());
    // One poll with nothing else going on shows that server and release are in order, so a later
    // problem comes from publishing over it.
    ASSERT_EQ(poller.Once().problem, "");

    std::atomic<bool> stop{false};
    std::vector<Poll> polls;
    // Just this thread touches polls until it is joined, so the vector needs no lock; the atomic
    // flag is the one thing shared while both sides run.
    std::thread polling([&] {
        Poller own(nginx.port(), Key());
        while (!stop.load()) {
            polls.push_back(own.Once());
        }
    });
    // Switches in both directions, six publishes in the loop and one after it, so that the last
    // release is known to be 1.2.0 when polling ends.
    for (int round = 0; round < 3; ++round) {
        Publish(2);
        Publish(1);
    }
    Publish(2);
    stop.store(true);
    // The join has to come before polls is read below.
    polling.join();
    std::set<std::string> versions;
    for (const Poll& poll : polls) {
        EXPECT_EQ(poll.problem, "") << "version " << poll.version;
        versions.insert(poll.version);
    }
    EXPECT_TRUE(versions <= (std::set<std::string>{kVersion11, kVersion12}));
    // Guards against a run in which the thread hardly polled and the checks above had next to
    // nothing to look at.
    EXPECT_GT(polls.size(), 3u);
    const Poll last = poller.Once();
    EXPECT_EQ(last.problem, "");
    EXPECT_EQ(last.version, kVersion12);
}

// Every plain-layout release folder but those of version (what a prune leaves), so that the next
// publish of another version moves its folder in anew.
void DropReleaseFoldersBut(const std::string& out, const std::string& version) {
    std::error_code code;
    // With an error code the iterator of a missing folder is simply at its end, so a release
    // without an r folder is left alone.
    for (const auto& entry : std::filesystem::directory_iterator(out + "/r", code)) {
        // A folder stays if its name begins with the given text. The caller includes the dash,
        // since 1.1.0 alone would also match a name such as 1.1.05-.
        if (entry.path().filename().string().rfind(version, 0) != 0) {
            std::filesystem::remove_all(entry.path());
        }
    }
}

// Publishes version 2 over version 1 in a child process that the armed crash point kills.
// Answers whether the child died by SIGKILL.
bool PublishKilled(const publish::PublishOptions& options, const std::function<void()>& arm) {
    // The child works on its own copy of the process, so the crash point armed there is not set in
    // the parent, and the kill does not take the test down.
    const pid_t child = fork();
    if (child == 0) {
        arm();
        std::string error;
        publish::Publish(options, nullptr, nullptr, &error);
        // Leaves without running the destructors and exit handlers copied from the parent, which
        // would otherwise act on the parent's temporary directories. The exit code is 0 even if
        // publishing failed, because the parent asks just about SIGKILL.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that ends normally never reached its crash point, so the answer is false and the
    // caller's expectation fails.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_P(LivePublishTest, APublishKilledAtAnyStepLeavesTheOldOrTheNewReleaseWhole) {
    const std::string out = Out();
    const std::string manifest = out + "/" + kManifestPath;
    // The steps follow the order of a publish. Up to the switch the old version has to be served,
    // and once the manifest has been renamed the new one, even though the publish never got to
    // finish. For a signed release the crash before the switch is set at the signature's rename,
    // where the old pair is still whole.
    const struct {
        const char* step;
        std::function<void()> arm;
        const char* served;  // the version served afterwards
    } steps[] = {
        {"staging", [&] { platform::fault::ArmCrash(Operation::Rename, out + ".staging-*", 3); },
         kVersion11},
        {"moving data in",
         [&] {
             // The folder to watch depends on the layout: content-addressed data arrives under c,
             // plain data as a release folder under r.
             platform::fault::ArmCrash(Operation::AfterRename,
                                       out + (GetParam().contentAddressed ? "/c/*" : "/r/*"),
                                       GetParam().contentAddressed ? 3 : 1);
         },
         kVersion11},
        {"switching the manifest, before",
         [&] {
             platform::fault::ArmCrash(Operation::Rename,
                                       GetParam().signedRelease ? manifest + ".minisig" : manifest);
         },
         kVersion11},
        {"switching the manifest, after",
         [&] { platform::fault::ArmCrash(Operation::AfterRename, manifest); }, kVersion12},
    };
    Publish(1);
    ShippedNginx nginx(prefix_.path());
    Poller poller(nginx.port(), Key());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        // The rerun of the previous step left the 1.2.0 folder in place. With it there, no folder
        // would be moved in and the crash point on that rename would not be reached. On the first
        // pass there is nothing to drop.
        DropReleaseFoldersBut(out, "1.1.0-");
        EXPECT_TRUE(PublishKilled(Options(2), step.arm));
        // Polls what the killed publish left behind, before anything has had a chance to tidy up.
        const Poll killed = poller.Once();
        EXPECT_EQ(killed.problem, "");
        EXPECT_EQ(killed.version, step.served);

        // The rerun publishes the new release whole; then the old one goes back for the next
        // step.
        Publish(2);
        const Poll rerun = poller.Once();
        EXPECT_EQ(rerun.problem, "");
        EXPECT_EQ(rerun.version, kVersion12);
        Publish(1);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LivePublishTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // Test names may hold letters, digits and underscores, so each
                                 // other character becomes an underscore: "plain, signed" turns
                                 // into plain__signed.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
