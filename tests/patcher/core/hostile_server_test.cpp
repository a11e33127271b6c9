// The hostile patch server, one row per attack: our own scriptable server answers a whole
// retrieval, scan and patch run (and, where the attack needs it, the restart) against a game
// directory with the player's own files in it and a directory beside it that nothing may touch.
// Every row checks the same things: nothing outside the game directory is written, none of the
// player's files changes unless the manifest rightly replaces it, the run ends with its error
// code and log line, and the bytes written and the time taken stay within the row's bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "platform/path.h"
#include "platform/thread.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/fault_server.h"
#include "tests/support/hostile_routes.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// These texts serve as file contents, and as arrays their sizeof counts the closing NUL. Code that
// needs the real length therefore takes sizeof minus 1, which is 28 for kServed.
constexpr char kPrecious[] = "the player's own bytes";
constexpr char kServed[] = "served by the hostile server";
constexpr char kHonest[] = "the honest file";
// The shift yields an int, 1048576, which is then widened to 64 bits. Products such as 1024 * kMiB
// are therefore computed in 64 bits, and 1 GiB and more cannot overflow.
constexpr uint64_t kMiB = 1 << 20;
// What any run writes besides the files: the patch log, the journal, small work files.
constexpr uint64_t kBaseDisk = 2 * kMiB;

// Size and CRC attributes of a File whose honest content is bytes.
std::string Describes(const std::string& bytes) {
    // The leading space lets callers append the result straight after a quoted attribute. The CRC
    // is printed as a signed 32-bit number, so 0xFFFFFFFF would appear as -1; for kServed the size
    // reads TotalSize='28'.
    return " TotalSize='" + std::to_string(bytes.size()) + "' CRC='" +
           std::to_string(static_cast<int32_t>(Crc(bytes))) + "'";
}

// One 32-bit big-endian number of delta data.
std::string DeltaWord(uint32_t value) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first whatever the machine's own byte order:
    // 28 becomes 00 00 00 1c. Negative counts are passed as their unsigned two's complement.
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return bytes;
}

// Only the product's children vary between rows. The content may be empty, which still gives a
// well-formed manifest with a product that holds nothing.
std::string Manifest(const std::string& productContent) {
    return "<HaldenPatcher Version='2'><Product Name='Crownfall'>" + productContent +
           "</Product></HaldenPatcher>";
}

// Bytes this process has handed to write() so far: every file it wrote, deleted ones included
// (sockets are written with send and do not count).
uint64_t BytesWritten() {
    // The Linux file holds pairs of a key with its colon and a number, so two extractions read one
    // line. The counter covers the whole process and only grows, so Run takes the difference of
    // two readings. Without a wchar line the result is 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// The permission bits of every entry below directory (links as links).
std::map<std::string, fs::perms> Modes(const std::string& directory) {
    // Keys are relative to the directory, so two maps taken at different times compare entry by
    // entry, and an added or removed entry makes them unequal as well. symlink_status reads the
    // link itself, not what it points to.
    std::map<std::string, fs::perms> modes;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        modes[entry.path().lexically_relative(directory).string()] =
            entry.symlink_status().permissions();
    }
    return modes;
}

// The last-write time of every entry below directory (links as links).
std::map<std::string, fs::file_time_type> Times(const std::string& directory) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // lstat keeps the time of a link apart from its target's. Whole Unix seconds are stored
        // directly as a file clock value, so the result is good for comparing two maps from this
        // function but not as a calendar time.
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        times[entry.path().lexically_relative(directory).string()] =
            fs::file_time_type(std::chrono::seconds(status.st_mtim.tv_sec));
    }
    return times;
}

// Every file below directory (links as links) with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // The iterator does not descend into links to directories, so a folder linked from the
        // game shows up as one entry. The link test must come first, because is_regular_file
        // follows links and would record the target's bytes instead of the link.
        const std::string relative = entry.path().lexically_relative(directory).string();
        if (entry.is_symlink()) {
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[relative] = ReadFile(entry.path().string());
        } else {
            // Whatever is neither a link nor a regular file lands here, including a FIFO. That
            // keeps ReadFile away from a FIFO, whose opening for reading would block until
            // somebody writes to it.
            files[relative] = "(directory)";
        }
    }
    return files;
}

// Adds no separators between the lines; the text is used only in failure messages.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

// One game directory, the directory beside it, and the server of one row.
struct Arena {
    // The directory must be declared first, since the two paths below are built from it in
    // declaration order. Members are destroyed in reverse, so the server goes before the directory
    // does.
    TempDir top;
    const std::string game = top / "game";
    const std::string outside = top / "outside";
    FaultServer server;
    // Both keys stay null unless ServeSignedManifest runs. Run reads that as its signal: with a
    // public key it sets the driver's release key, without one it leaves the driver as it is.
    std::unique_ptr<PublicKey> publicKey;
    std::unique_ptr<SecretKey> secretKey;

    Arena() {
        // The two directories are siblings, so one step up from the game and down again, as in
        // ../outside/victim, reaches the file that must stay untouched.
        fs::create_directories(game);
        fs::create_directories(outside);
        WriteFile(outside + "/victim", kPrecious);
        // Read-only, so that making it writable (as a replaced target once was) shows.
        fs::permissions(outside + "/victim",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // No row's manifest names this save file, so it has to come out of every run with the same
        // bytes.
        WriteFile(game + "/save/slot1.sav", kPrecious);
    }
    std::string InGame(const std::string& relative) const { return game + "/" + relative; }
    // Serves bytes gzip-compressed at path.
    void Serve(const std::string& path, const std::string& bytes) {
        // The route holds gzip data while manifests describe the plain bytes, so TotalSize, CRC
        // and SHA256 in a row refer to the content after inflating.
        server.Set(path, Route::Ok(Gzip(bytes)));
    }
    void ServeManifest(const std::string& text) { Serve("/manifest.xml", text); }
    // Serves text as a manifest signed with a key of the arena's own; the patcher trusts it.
    void ServeSignedManifest(const std::string& text) {
        // Makes a fresh key pair, compresses the manifest and signs exactly those compressed
        // bytes, because they are what the server sends. The stamp carries serial 1, which rows
        // expect back as "serial:1" in release.state, and a time 86400 seconds, one day, ahead. A
        // failing ASSERT leaves only this function, not the whole row.
        publicKey = std::make_unique<PublicKey>();
        secretKey = std::make_unique<SecretKey>();
        ASSERT_TRUE(GenerateKeyPair(publicKey.get(), secretKey.get()));
        const std::string served = Gzip(text);
        SignatureFile file;
        ASSERT_EQ(
            SignatureResult::Ok,
            SignBytes(*secretKey, reinterpret_cast<const uint8_t*>(served.data()), served.size(),
                      FormatReleaseStamp({1, platform::GetTime() + 86400}), "test", &file));
        server.Set("/manifest.xml", Route::Ok(served));
        server.Set("/manifest.xml.minisig", Route::Ok(FormatSignatureFile(file)));
    }
};

// One scenario together with what must be true after it. Members with defaults may be left out of
// a row, but designated initializers must follow the order of declaration, so a new member has to
// be placed with the existing rows in mind.
struct Row {
    const char* attack;
    // Serves what the row's server answers and plants what its game directory holds.
    std::function<void(Arena&)> setUp;
    // Further codes may be reported beside these. An empty list is stricter: then the run must
    // report no error at all.
    std::vector<int> codes;  // each is among the codes the run reports
    const char* logLine;     // a line of the patch log holds this
    // Files of the game directory that the run rightly replaces, with their new bytes.
    std::map<std::string, std::string> replaced = {};
    // Compared with everything the process writes during the run, so downloads that are later
    // deleted count too. A row raises it only where the run may rightly write more.
    uint64_t diskBound = kBaseDisk;
    // Wall time for the whole run, including the pause after a restart and the destruction of the
    // patcher.
    int seconds = 10;
    // Files the run installs beside the attack, with their bytes: the rest of the run goes on.
    std::map<std::string, std::string> installed = {};
    // Paths the server must never be asked for: what a refused entry names.
    std::vector<std::string> neverRequested = {};
    // Run then calls RestartNow after patching and waits a moment, so that a program started by it
    // has time to leave a trace.
    bool restart = false;        // the run ends with the restart into a new patcher
    const char* skip = nullptr;  // why the engine still fails the row
};

// The parameter is an index into Rows(). The fixture changes settings that belong to the whole
// process, namely working directory, HTTP timeouts and retry policy, and puts them back after each
// row so that other tests see their usual values.
class HostileServerTest : public ::testing::TestWithParam<size_t> {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        previousDirectory_ = fs::current_path().string();
        // A stall or a silent server is found out in seconds, not minutes.
        platform::http::Timeouts timeouts;
        timeouts.connectSeconds = 2;
        timeouts.stallSeconds = 2;
        HttpGet::SetDefaultTimeouts(timeouts);
        // The policy must be read before it is replaced, since TearDown restores this copy. With
        // no retries a request that stalls costs one timeout rather than several, which keeps the
        // slow rows inside their bounds.
        previousPolicy_ = Downloader::GetRetryPolicy();
        Downloader::SetRetryPolicy({.retries = 0, .firstDelayMillis = 10});
    }
    void TearDown() override {
        HttpGet::SetDefaultTimeouts(platform::http::Timeouts{});
        Downloader::SetRetryPolicy(previousPolicy_);
        fs::current_path(previousDirectory_);
    }

    // The order matters: the row plants its files first, then the state before the run is
    // recorded, then the patcher runs, and only after it is destroyed are the directories recorded
    // again and compared. Planted files thus count as part of the starting state.
    void Run(const Row& row) {
        SCOPED_TRACE(row.attack);
        Arena arena;
        row.setUp(arena);
        const std::map<std::string, std::string> outsideBefore = Snapshot(arena.outside);
        const std::map<std::string, fs::perms> outsideModes = Modes(arena.outside);
        const std::map<std::string, fs::file_time_type> outsideTimes = Times(arena.outside);
        const std::map<std::string, std::string> gameBefore = Snapshot(arena.game);
        // The patcher is given no directory, so the current one is its game directory. The ASSERT
        // stops the row if the change fails; otherwise the patcher would work in the test's own
        // directory.
        ASSERT_EQ(0, chdir(arena.game.c_str()));
        // The log lies beside the game and outside directories, in neither of them, so writing it
        // does not disturb the comparisons.
        const std::string log = arena.top / "patch.log";

        // Read after the setup, so the bytes spent on planting files are not charged to the run.
        const uint64_t writtenBefore = BytesWritten();
        const auto start = std::chrono::steady_clock::now();
        std::vector<int> codes;
        {
            // The block ends the patcher's life before anything is measured or compared, so what
            // its destructor does is part of the run. The codes are copied out first because they
            // would vanish with it.
            RecordingPatcher patcher(Notation::Tree);
            PatchDriver* driver = DriverOf(patcher);
            // Opened before Initialize, so that lines about retrieving the manifest are in the log
            // too; several rows look for exactly those.
            driver->OpenLogChannel(0, log.c_str(), "w");
            patcher.SetAutoScan(false);
            // The key must be in place before Initialize fetches the manifest. Rows with an
            // unsigned manifest skip this step.
            if (arena.publicKey) {
                PatchDriverTestPeer(driver).releaseKey = FormatPublicKeyLine(*arena.publicKey);
            }
            // Each step runs only if the one before succeeded: a manifest refused by Initialize
            // means no scan and no patch. The codes are collected below in either case.
            if (patcher.Initialize("127.0.0.1", arena.server.port(), "/manifest.xml", kFlagWait) &&
                patcher.StartScan(nullptr, kFlagWait)) {
                patcher.StartPatch(kFlagWait);
                if (row.restart) {
                    driver->RestartNow(false);
                    // A started program runs on its own, so this gives it 300 ms. If the served
                    // script did run, its "touch" would create the file "ran" outside, and the
                    // comparison of the outside directory would show it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            }
            codes = patcher.ErrorCodes();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const uint64_t written = BytesWritten() - writtenBefore;
        // Leaves the game directory before the arena is destroyed at the end of this function and
        // its temporary directory goes away.
        fs::current_path(previousDirectory_);

        // Three views are compared because each catches something the others miss: contents and
        // names here, then a mode changed without a write, then a time stamp set without a write.
        EXPECT_EQ(outsideBefore, Snapshot(arena.outside)) << "a file outside was written";
        EXPECT_TRUE(outsideModes == Modes(arena.outside)) << "a file outside changed its mode";
        EXPECT_TRUE(outsideTimes == Times(arena.outside)) << "a file outside changed its time";
        // Not const, because operator[] inserts an empty string for a name that is absent. A row
        // uses this to say that a file must be gone: {"old.bin.new", ""} matches once the file has
        // been removed.
        std::map<std::string, std::string> gameAfter = Snapshot(arena.game);
        // Walks the names that existed before the run. Each must keep its bytes unless the row
        // lists new ones; a link compares by its target text, so a link replaced by a regular file
        // shows as a change.
        for (const auto& [name, bytes] : gameBefore) {
            const auto replaced = row.replaced.find(name);
            const std::string expected = replaced != row.replaced.end() ? replaced->second : bytes;
            EXPECT_EQ(expected, gameAfter[name]) << "the player's " << name << " changed";
        }
        for (const auto& [name, bytes] : row.installed) {
            EXPECT_EQ(bytes, gameAfter[name]) << name << " was not installed";
        }
        for (const std::string& request : arena.server.Requests()) {
            for (const std::string& path : row.neverRequested) {
                // With start position 0, rfind matches only at the beginning of the request, so a
                // result of 0 means the path was asked for. The space after the path keeps "/x"
                // from matching a longer path such as "/xyz".
                EXPECT_NE(0u, request.rfind("GET " + path + " ", 0)) << "asked for " << path;
            }
        }
        const std::set<int> reported(codes.begin(), codes.end());
        for (const int code : row.codes) {
            EXPECT_EQ(1u, reported.count(code))
                << "no error " << code << " among " << ::testing::PrintToString(codes);
        }
        // The loop above checks nothing for an empty list, so the demand that no error occurred
        // needs its own test. The log is printed to show where an unexpected code came from.
        if (row.codes.empty()) {
            EXPECT_EQ(std::vector<int>{}, codes) << Joined(LogTexts(log));
        }
        const std::vector<std::string> lines = LogTexts(log);
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(row.logLine) != std::string::npos;
        });
        EXPECT_TRUE(logged) << "no log line with \"" << row.logLine << "\" in\n" << Joined(lines);
        EXPECT_LE(written, row.diskBound) << "bytes written";
        EXPECT_LE(elapsed, std::chrono::seconds(row.seconds));
    }

    std::string previousDirectory_;
    RetryPolicy previousPolicy_;
};

// One element whose path leads out of the game directory, among honest ones.
Row PathRow(const char* attack, const std::string& element) {
    // Builds a row in which one entry must be refused while the rest of the run goes on. The paths
    // /x and /victim really are served, so an entry that got through would fetch its file and be
    // noticed, instead of failing for want of one.
    return {.attack = attack,
            .setUp =
                [element](Arena& arena) {
                    arena.Serve("/x", kServed);
                    arena.Serve("/victim", kServed);
                    std::string text = element;
                    // The placeholders are filled in when the row runs, since the temporary path
                    // is not known when the table is built. LocalName='$OUT/victim' becomes the
                    // full path of the outside file, and $FILE becomes the size 28 and the CRC of
                    // kServed. Each round searches from the start until none is left.
                    for (size_t at; (at = text.find("$OUT")) != std::string::npos;) {
                        text.replace(at, 4, arena.outside);
                    }
                    for (size_t at; (at = text.find("$FILE")) != std::string::npos;) {
                        text.replace(at, 5, Describes(kServed));
                    }
                    arena.Serve("/good.txt", kHonest);
                    // The honest file comes after the refused entry, so it is installed only if
                    // the refusal does not end the run.
                    arena.ServeManifest(
                        Manifest(text + "<File Name='good.txt'" + Describes(kHonest) + "/>"));
                },
            .codes = {kResultUnsafePath},
            .logLine = "is refused",
            .installed = {{"good.txt", kHonest}},
            .neverRequested = {"/x", "/victim"}};
}

// The file outside planted in the game as data.bin (by plant: link or symlink), with the content
// the manifest gives it but older than its TimeStamp: the scan's CRC passes and it is re-stamped.
void PlantStale(Arena& arena, int (*plant)(const char*, const char*)) {
    // The time is set before Run records the outside directory, so the old value is the one that
    // must survive. With a hard link, data.bin and the victim are one file, and stamping it in
    // place would change the outside time; with a symbolic link, following it would do the same.
    SetModificationTime(arena.outside + "/victim", 1000000);
    ASSERT_EQ(0, plant((arena.outside + "/victim").c_str(), arena.InGame("data.bin").c_str()));
    arena.ServeManifest(Manifest("<File Name='data.bin' TimeStamp='2024:01:15:12:00:00'" +
                                 Describes(kPrecious) + "/>"));
}

// The table is built at the first call and lives until the program ends, so references to its rows
// stay valid. Both the registration of the tests and their names read it through this function.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        // The new patcher that the restart would start: any program the server likes.
        {.attack = "a served patcher that is any program",
         .setUp =
             [](Arena& arena) {
                 // The manifest gives size, CRC and SHA-256 of the honest script while the server
                 // sends the other one under the running program's own name. The second script
                 // proves that it ran by creating a file outside.
                 const std::string honest = "#!/bin/sh\nexit 0\n";
                 const std::string evil = "#!/bin/sh\ntouch " + arena.outside + "/ran\n";
                 std::string own = platform::GetModulePath();
                 // Keeps what follows the last backslash of the module path. Without a backslash
                 // rfind returns npos, and npos + 1 wraps to 0, so the whole string is kept.
                 own = own.substr(own.rfind('\\') + 1);
                 arena.Serve("/" + own, evil);
                 arena.ServeSignedManifest(
                     Manifest("<File Name='" + own + "'" + Describes(honest) + " SHA256='" +
                              Sha256Hex(Sha256Of(honest.data(), honest.size())) + "'/>"));
             },
         .codes = {kResultBadFile},
         .logLine = "SHA-256",
         .restart = true},
        PathRow("File Name with ..\\..", "<File Name='..\\..\\outside\\victim'$FILE/>"),
        PathRow("File LocalName with ../", "<File Name='x' LocalName='../outside/victim'$FILE/>"),
        PathRow("File LocalName absolute", "<File Name='x' LocalName='$OUT/victim'$FILE/>"),
        PathRow("File LocalName with a drive", "<File Name='x' LocalName='C:$OUT\\victim'$FILE/>"),
        PathRow("File LocalName UNC",
                "<File Name='x' LocalName='\\\\server\\share\\victim'$FILE/>"),
        PathRow("File TempFilename outside",
                "<File Name='x' TempFilename='..\\outside\\victim'$FILE/>"),
        PathRow("File LocalPath absolute", "<File Name='victim' LocalPath='$OUT'$FILE/>"),
        PathRow("File LocalPath with ..", "<File Name='victim' LocalPath='..\\outside'$FILE/>"),
        PathRow("Directory Name ..",
                "<Directory Name='..'><File Name='outside\\victim'$FILE/>"
                "</Directory>"),
        PathRow("Directory LocalName outside",
                "<Directory Name='d' LocalName='..\\outside'><File Name='victim'$FILE/>"
                "</Directory>"),
        PathRow("Directory LocalPath outside",
                "<Directory Name='d' LocalPath='$OUT'><File Name='victim'$FILE/></Directory>"),
        PathRow("product root outside",
                "<Distribution Name='root' Root='$OUT'>"
                "<File Name='victim'$FILE/></Distribution>"),
        // "GAME" beside "game" is another directory (here one that leads outside), however
        // Windows would read it.
        {.attack = "a root differing from the game's only in letter case",
         .setUp =
             [](Arena& arena) {
                 // This needs a file system that tells "GAME" from "game". A comparison that
                 // ignored case would take the root for the game directory and write through the
                 // link into the outside one.
                 fs::create_directory_symlink(arena.outside, arena.top / "GAME");
                 arena.Serve("/victim", kServed);
                 arena.Serve("/good.txt", kHonest);
                 arena.ServeManifest(Manifest("<Distribution Name='root' Root='" +
                                              (arena.top / "GAME") + "'><File Name='victim'" +
                                              Describes(kServed) +
                                              "/></Distribution><File "
                                              "Name='good.txt'" +
                                              Describes(kHonest) + "/>"));
             },
         .codes = {kResultUnsafePath},
         .logLine = "is refused",
         .installed = {{"good.txt", kHonest}},
         .neverRequested = {"/victim"}},
        PathRow("path macro pointing outside",
                "<Directory Name='desk' LocalPath='::Desktop::'><File Name='..\\victim'$FILE/>"
                "</Directory>"),
        PathRow("RestrictedFile outside",
                "<Distribution Name='locked' Restricted='yes' "
                "RestrictedFile='..\\..\\..\\etc\\passwd'><File Name='x'$FILE/></Distribution>"),
        {.attack = "a symbolic link in the game to a file outside",
         .setUp =
             [](Arena& arena) {
                 // The download must take the link's place, not be written through it. Either
                 // error shows: written through, the victim's bytes change and data.bin is still
                 // recorded as a link.
                 fs::create_symlink(arena.outside + "/victim", arena.InGame("data.bin"));
                 arena.Serve("/data.bin", kServed);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {},
         .logLine = "Downloading data.bin",
         .replaced = {{"data.bin", kServed}}},
        {.attack = "a symbolic link in the game re-stamped by the scan",
         .setUp = [](Arena& arena) { PlantStale(arena, &symlink); },
         .codes = {},
         .logLine = "Overridden"},
        {.attack = "a hard link in the game re-stamped by the scan",
         .setUp = [](Arena& arena) { PlantStale(arena, &link); },
         .codes = {},
         .logLine = "Overridden"},
        {.attack = "a FIFO as the work journal",
         .setUp =
             [](Arena& arena) {
                 // Opening a FIFO normally blocks until its other end is opened too, so reading
                 // this journal like a regular file could hang the run before it starts.
                 ASSERT_EQ(0, mkfifo(arena.InGame("patchwork.jnl").c_str(), 0666));
                 arena.Serve("/data.bin", kServed);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {},
         .logLine = "Downloading data.bin",
         // Replaced by a journal of the run's own, which the run's end removes.
         .replaced = {{"patchwork.jnl", ""}},
         .installed = {{"data.bin", kServed}}},
        // Lines that lead out of the game, and one an older build wrote with the game's full
        // path, which is still recovered.
        {.attack = "a planted work journal naming files outside",
         .setUp =
             [](Arena& arena) {
                 WriteFile(arena.outside + "/empty", "");
                 // The path linked\victim looks harmless as text, with neither a root nor dots in
                 // it, yet leads outside through this link. Only looking at the directories on
                 // disk can tell.
                 fs::create_directory_symlink(arena.outside, arena.InGame("linked"));
                 WriteFile(arena.InGame("old.bin.new"), "left by an older build");
                 const std::string& out = arena.outside;
                 // The lines try one outside file by several routes: full path, dots, the link, a
                 // drive letter and a server share. The last names old.bin.new inside the game by
                 // its full path, and the row expects that file to be gone afterwards.
                 WriteFile(arena.InGame("patchwork.jnl"),
                           "W " + out + "/victim\nT " + out + "/empty\nI " + out +
                               "/victim\nW ..\\outside\\victim\nW linked\\victim\nW C:" + out +
                               "\\victim\nW \\\\server\\share\\victim\nW " + arena.game +
                               "/old.bin.new\n");
                 arena.Serve("/data.bin", kServed);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {},
         .logLine = "Ignored in the work journal: W ..\\outside\\victim",
         .replaced = {{"patchwork.jnl", ""}, {"old.bin.new", ""}},
         .installed = {{"data.bin", kServed}}},
        // Another program puts a file of its own under the work file's name while the body is
        // on its way: the bytes proved are the patcher's, the name's are not, so nothing is
        // installed.
        {.attack = "the work file replaced under the patcher's name",
         .setUp =
             [](Arena& arena) {
                 WriteFile(arena.InGame("data.bin"), kPrecious);
                 const std::string body = Gzip(kServed);
                 const std::string work = arena.InGame("data.bin.new");
                 const std::string other = arena.top / "other";
                 Route route;
                 route.mode = Route::Mode::Generated;
                 // The full length is announced although the body comes in two pieces, so the
                 // patcher knows more is due after the first half and keeps its work file open.
                 route.contentLength = static_cast<int64_t>(body.size());
                 route.generate = [body, work, other](uint64_t sent, std::string* piece) {
                     // The generator is called with the number of bytes already sent and returns
                     // true while more will follow. The first call hands out half of the body; the
                     // second does the swap before it releases the rest.
                     if (sent == 0) {
                         *piece = body.substr(0, body.size() / 2);
                         return true;
                     }
                     // Waits until the patcher has created its work file, at most 500 times 10 ms
                     // or 5 seconds, so the generator cannot hang if the file never appears.
                     for (int wait = 0; wait < 500 && !Exists(work); ++wait) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                     // The other file is written in full elsewhere and then renamed, which
                     // switches the name in one step. The patcher's open handle still refers to
                     // its own file, so the name and the handle now mean two different files.
                     WriteFile(other, "another program's bytes");
                     std::rename(other.c_str(), work.c_str());
                     *piece = body.substr(sent);
                     return false;
                 };
                 arena.server.Set("/data.bin", route);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {kResultBadFile},
         .logLine = "was replaced by another program"},
        {.attack = "a FIFO as the release state",
         .setUp =
             [](Arena& arena) {
                 // After the run this must be a regular file holding serial 1, the serial in the
                 // arena's signature, so the FIFO has to be replaced rather than opened and
                 // written to.
                 ASSERT_EQ(0, mkfifo(arena.InGame("release.state").c_str(), 0666));
                 const std::string served = kServed;
                 arena.Serve("/data.bin", served);
                 arena.ServeSignedManifest(
                     Manifest("<File Name='data.bin'" + Describes(served) + " SHA256='" +
                              Sha256Hex(Sha256Of(served.data(), served.size())) + "'/>"));
             },
         .codes = {},
         .logLine = "Downloading data.bin",
         .replaced = {{"release.state", "serial:1\n"}},
         .installed = {{"data.bin", kServed}}},
        {.attack = "a symbolic link in the game to a folder outside",
         .setUp =
             [](Arena& arena) {
                 // Nothing in maps/victim looks wrong as a path; only the folder on disk leads
                 // outside. The refusal is therefore expected when the output file is opened, not
                 // when the manifest's paths are checked.
                 fs::create_directory_symlink(arena.outside, arena.InGame("maps"));
                 arena.Serve("/maps/victim", kServed);
                 arena.ServeManifest(Manifest("<Directory Name='maps'><File Name='victim'" +
                                              Describes(kServed) + "/></Directory>"));
             },
         .codes = {kResultOutput},
         .logLine = "Can't open output file"},
        {.attack = "delta data whose reference is a file outside",
         .setUp =
             [](Arena& arena) {
                 fs::create_symlink(arena.outside + "/victim", arena.InGame("data.bin"));
                 // The new version from literal bytes, offered against the outside file's.
                 const std::string served = kServed;
                 // A zero word, the new size 28, then -28, which goes out as 0xFFFFFFE4 and
                 // announces 28 literal bytes. The delta needs nothing from the reference, so it
                 // would succeed if the link were followed and the victim's matching CRC accepted.
                 std::string delta = DeltaWord(0) + DeltaWord(uint32_t(served.size())) +
                                     DeltaWord(uint32_t(-int32_t(served.size()))) + served;
                 arena.Serve("/data.delta", delta);
                 arena.Serve("/data.bin", kServed);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) +
                                              "><DeltaFile FilePath='data.delta' CRC='" +
                                              std::to_string(static_cast<int32_t>(Crc(kPrecious))) +
                                              "'/></File>"));
             },
         // The link is not read as the reference; the whole file replaces the link.
         .codes = {},
         .logLine = "Delta data does not fit",
         .replaced = {{"data.bin", kServed}}},
        {.attack = "the player's files named like work files beside a named file",
         .setUp =
             [](Arena& arena) {
                 // None of these is in the row's replaced list, so all five must keep their bytes.
                 // The run downloads a file and a compressed change text, and has to do so without
                 // taking over a name that is already in use.
                 for (const char* name : {"data.bin.gz", "data.bin.new", "delta.hld",
                                          "spatchfile_0.tmp", "spatchfile_0.txt"}) {
                     WriteFile(arena.InGame(name), kPrecious);
                 }
                 WriteFile(arena.InGame("data.bin"), "old");
                 arena.Serve("/data.bin", kServed);
                 arena.Serve("/changes.txt", "What's new");
                 arena.ServeManifest(
                     Manifest("<Changes RemotePath='changes.txt' Compressed='yes' Version='1'/>"
                              "<File Name='data.bin'" +
                              Describes(kServed) + "/>"));
             },
         .codes = {},
         .logLine = "Downloading data.bin",
         .replaced = {{"data.bin", kServed}}},
        {.attack = "a gzip body that inflates to 1 GiB for a small file",
         .setUp =
             [](Arena& arena) {
                 // The DownloadSize of 20,000,000 leaves room for the compressed body, so the
                 // transfer's own limit is not what stops it. The limit that matters is on the
                 // inflated output, which passes the declared 28 bytes almost at once.
                 arena.server.Set("/data.bin", GzipBomb(1024 * kMiB));
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) +
                                              " DownloadSize='20000000'/>"));
             },
         .codes = {kResultBadFile},
         .logLine = "grows past"},
        {.attack = "a body without end",
         .setUp =
             [](Arena& arena) {
                 // The manifest promises at most 1000 bytes of download, so the run must stop by
                 // counting what arrives; waiting for the end of the body would never finish.
                 arena.server.Set("/data.bin", Endless());
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) +
                                              " DownloadSize='1000'/>"));
             },
         .codes = {kResultBadFile},
         .logLine = "data.bin"},
        {.attack = "a manifest with 450,000 attributes on one element",
         .setUp =
             [](Arena& arena) {
                 std::string attributes;
                 // Each name is different, since XML forbids repeating an attribute and a
                 // duplicate would be rejected for another reason. The text comes to about 4.8
                 // million characters. Comparing every name with every other would take around 100
                 // billion comparisons, which the row's 10 seconds would not allow.
                 for (int i = 0; i < 450000; ++i) {
                     attributes += " a" + std::to_string(i) + "=''";
                 }
                 arena.ServeManifest(Manifest("<File Name='x'" + attributes + "/>"));
             },
         .codes = {kResultNoConnection},
         .logLine = "too many attributes",
         .diskBound = kBaseDisk,
         .seconds = 10},
        {.attack = "a change text that inflates to 1 GiB",
         .setUp =
             [](Arena& arena) {
                 // A change text that cannot be kept is logged but is not an error of the run,
                 // hence the empty code list. The limit in the log line, 1048576 bytes, is 1 MiB,
                 // and the disk bound leaves 2 MiB for it above the base.
                 arena.server.Set("/changes.txt", GzipBomb(1024 * kMiB));
                 arena.ServeManifest(
                     Manifest("<Changes RemotePath='changes.txt' Compressed='yes' Version='1'/>"));
             },
         .codes = {},
         .logLine = "grows past the 1048576 bytes",
         .diskBound = kBaseDisk + 2 * kMiB},
        {.attack = "an external manifest that inflates to 1 GiB",
         .setUp =
             [](Arena& arena) {
                 // The limit here is 67108864 bytes, or 64 MiB, a sixteenth of what the body
                 // holds. Unlike the change text, a distribution that cannot be read is reported
                 // as an error.
                 arena.server.Set("/ext.xml", GzipBomb(1024 * kMiB));
                 arena.ServeManifest(Manifest("<Distribution Name='ext' RemotePath='ext.xml'/>"));
             },
         .codes = {kResultExternalManifest},
         .logLine = "grows past the 67108864 bytes",
         .diskBound = kBaseDisk + kManifestMaxInflatedBytes},
        {.attack = "delta commands copying a 1 MiB reference 2,048 times",
         .setUp =
             [](Arena& arena) {
                 const std::string reference(kMiB, 'r');
                 WriteFile(arena.InGame("data.bin"), reference);
                 // The header promises 28 bytes, but the 2048 commands that follow each copy 1 MiB
                 // from offset 0, 2 GiB in all from a delta of about 16 KiB. The disk bound of 4
                 // MiB holds only if the copying stops early; then the whole file is fetched
                 // instead.
                 std::string delta = DeltaWord(0) + DeltaWord(sizeof kServed - 1);
                 for (int i = 0; i < 2048; ++i) {
                     delta += DeltaWord(kMiB) + DeltaWord(0);
                 }
                 arena.Serve("/data.delta", delta);
                 arena.Serve("/data.bin", kServed);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) +
                                              "><DeltaFile FilePath='data.delta' CRC='" +
                                              std::to_string(static_cast<int32_t>(Crc(reference))) +
                                              "'/></File>"));
             },
         .codes = {},
         .logLine = "data.bin",
         .replaced = {{"data.bin", kServed}},
         .diskBound = kBaseDisk + 2 * kMiB},
        {.attack = "a file whose CRC does not match the manifest",
         .setUp =
             [](Arena& arena) {
                 WriteFile(arena.InGame("data.bin"), "old");
                 // Same length as the honest content, 28 bytes, so the size check passes and only
                 // the CRC can tell the two apart. The old data.bin must survive the failed
                 // download.
                 const std::string other(sizeof kServed - 1, 'x');
                 arena.Serve("/data.bin", other);
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {kResultBadFile},
         .logLine = "CRC-32"},
        {.attack = "a body dripping 2 bytes a second",
         .setUp =
             [](Arena& arena) {
                 // Bytes keep arriving, so the connection is never fully silent. The run still has
                 // to give up within the row's 15 seconds, which means judging the body by its
                 // rate and not just by whether anything came.
                 arena.server.Set("/data.bin", DripAtRate(Gzip(kServed), 2));
                 arena.ServeManifest(Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {kResultRead},
         .logLine = "InternetReadFile() failed",
         .seconds = 15},
        {.attack = "a silent server",
         .setUp = [](Arena& arena) { arena.server.Set("/manifest.xml", Silence()); },
         .codes = {kResultNoConnection},
         .logLine = "Memory Download Operation Failed",
         .seconds = 15},
        // A signed release must prove every byte: size and CRC-32 are the server's to forge.
        {.attack = "a signed release whose data file has no SHA-256",
         .setUp =
             [](Arena& arena) {
                 // Size and CRC are both right here, so the refusal rests on the absent digest
                 // alone. It must come before any download: /data.bin is never requested and the
                 // old file stays.
                 WriteFile(arena.InGame("data.bin"), "old");
                 arena.Serve("/data.bin", kServed);
                 arena.ServeSignedManifest(
                     Manifest("<File Name='data.bin'" + Describes(kServed) + "/>"));
             },
         .codes = {kResultDigest},
         .logLine = "gives no SHA-256 for File data.bin",
         .neverRequested = {"/data.bin"}},
        {.attack = "a signed release whose staged library has no SHA-256",
         .setUp =
             [](Arena& arena) {
                 // The honest file stands first and is fully proved, yet it must not be requested
                 // either. That holds only if the whole manifest is checked for digests before the
                 // first download begins.
                 arena.Serve("/granny2.dll", kServed);
                 arena.Serve("/good.txt", kHonest);
                 arena.ServeSignedManifest(
                     Manifest("<File Name='good.txt'" + Describes(kHonest) + " SHA256='" +
                              Sha256Hex(Sha256Of(kHonest, sizeof kHonest - 1)) +
                              "'/><File Name='granny2.dll' LocalName='granny2.new'" +
                              Describes(kServed) + "/>"));
             },
         .codes = {kResultDigest},
         .logLine = "gives no SHA-256 for File granny2.dll",
         // Not installed in part: the proved file waits for a release that proves everything.
         .neverRequested = {"/granny2.dll", "/good.txt"}},
        // Planted to end every later release (or to read as a huge serial): damage, replaced by
        // the verified release's serial; the run goes on.
        {.attack = "a damaged release state",
         .setUp =
             [](Arena& arena) {
                 // The number is 2 to the 64th minus 1, the largest an unsigned 64-bit serial can
                 // hold. Taken at its word it would make serial 1, and every other release, look
                 // older than the one installed.
                 WriteFile(arena.InGame("release.state"), "serial:18446744073709551615\n");
                 arena.Serve("/data.bin", kServed);
                 arena.ServeSignedManifest(
                     Manifest("<File Name='data.bin'" + Describes(kServed) + " SHA256='" +
                              Sha256Hex(Sha256Of(kServed, sizeof kServed - 1)) + "'/>"));
             },
         .codes = {},
         .logLine = "The release state release.state is damaged",
         .replaced = {{"release.state", "serial:1\n"}},
         .installed = {{"data.bin", kServed}}},
        {.attack = "a signed manifest changed on the way",
         .setUp =
             [](Arena& arena) {
                 arena.Serve("/evil.exe", kServed);
                 // The order of these two calls is the point: the first serves a signed manifest
                 // with its signature, the second overwrites only the manifest. The signature left
                 // in place then covers other bytes than those served.
                 arena.ServeSignedManifest(Manifest(""));
                 arena.ServeManifest(Manifest("<File Name='evil.exe'" + Describes(kServed) + "/>"));
             },
         .codes = {kResultSignature},
         .logLine = "not signed by this game's publisher"},
    };
    return rows;
}

// The row's attack in mixed case: "a body without end" is ABodyWithoutEnd.
std::string RowName(const ::testing::TestParamInfo<size_t>& info) {
    // Characters other than letters and digits are dropped and capitalise the next one kept, so
    // "450,000" becomes 450000. Test names must be unique, so two rows whose attack texts differ
    // only in punctuation or spacing would clash.
    std::string name;
    bool upper = true;
    for (const char c : std::string(Rows()[info.param].attack)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

TEST_P(HostileServerTest, IsRefusedWithoutHarm) {
    const Row& row = Rows()[GetParam()];
    // A row with a reason to skip is still listed and reports that reason, so it stays visible in
    // the results instead of silently disappearing.
    if (row.skip) {
        GTEST_SKIP() << row.skip;
    }
    Run(row);
}

// The range runs from 0 up to but not including the number of rows, so a row added to the table
// becomes a test without any change here.
INSTANTIATE_TEST_SUITE_P(Attacks, HostileServerTest, ::testing::Range<size_t>(0, Rows().size()),
                         RowName);

}  // namespace
