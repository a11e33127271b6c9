// Installing a file from a zstd or an approximate-match delta against a real nginx: a frame made
// with the old version as its prefix, or runs over the old version, rebuild the file, and every
// hostile delta (a huge window, content past the manifest's size, a copy from outside the old
// version, a cut or padded frame, an encoding this patcher does not know) is refused, after
// which the whole file is installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "patcher/files/delta_approx.h"
#include "patcher/files/delta_zstd.h"
#include "patcher/files/file_node.h"
#include "patcher/transfer/http_get.h"
#include "platform/fault.h"
#include "tests/patcher/files/file_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_server.h"

using namespace testing_support;

namespace {

// Builds deltas with the zstd library or by hand, publishes them gzipped on a local server, and
// checks what FileNode makes of them. BuildFile describes kNew as the target and kOld as the
// version the delta starts from. A round writes the old file, calls ScanFile and only then
// Download, and looks at the file on disk, the requests the server saw and, for refusals, the
// patcher's log. The last test needs no server: it calls CombineDelta directly on a larger file.
const std::string kInsert = Noise(2000, 2);
const std::string kOld = Noise(20000, 1);
// 8000 + 2000 + 11000 + 7 = 21007 bytes, with old bytes 8000 to 8999 left out. The runs of the
// approximate-match test rest on these offsets, and the two strings above must be initialised
// first.
const std::string kNew = kOld.substr(0, 8000) + kInsert + kOld.substr(9000) + "the end";

// A zstd delta as the publisher makes one: newBytes against prefix, window over both.
std::string Encode(const std::string& prefix, const std::string& newBytes, int level = 19) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog,
                           ZstdDeltaWindowLog(prefix.size(), newBytes.size()));
    // The prefix is referenced, not copied, and counts for the next frame alone, so it has to stay
    // alive until ZSTD_compress2 returns.
    ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
    std::string frame(ZSTD_compressBound(newBytes.size()), '\0');
    const size_t size =
        ZSTD_compress2(context, frame.data(), frame.size(), newBytes.data(), newBytes.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

// The same blocks under a header of our own: a window of 2^windowLog bytes and a declared
// content size (the encoder writes a single-segment header, whose window is its content).
std::string WithHeader(const std::string& frame, int windowLog, uint32_t declaredSize) {
    // The descriptor follows the 4-byte magic number. Its flags tell how long the optional fields
    // are, and so where the blocks begin.
    const auto descriptor = static_cast<uint8_t>(frame[4]);
    const int sizeFlag = descriptor >> 6;
    const bool singleSegment = (descriptor >> 5) & 1;
    const int dictionaryBytes[] = {0, 1, 2, 4};
    const int sizeBytes[] = {singleSegment ? 1 : 0, 2, 4, 8};
    // For a single-segment frame of 21007 bytes the size flag is 1, so 5 + 0 + 0 + 2 = 7 bytes of
    // header are dropped.
    const size_t headerSize =
        5 + (singleSegment ? 0 : 1) + dictionaryBytes[descriptor & 3] + sizeBytes[sizeFlag];
    std::string header = frame.substr(0, 4);
    // The single-segment bit stays clear, so that a decoder reads the window byte that follows.
    // The checksum bit must match the old one, because the frame's tail is copied as it is.
    header += static_cast<char>(2 << 6 | (descriptor & 0x04));  // 4-byte size, same checksum
    // The exponent sits in the top five bits and counts from 2^10: windowLog 31 gives 21 << 3 =
    // 168. Values below 10 cannot be expressed.
    header += static_cast<char>((windowLog - 10) << 3);
    // Low byte first: 21007 is 0x520F and becomes 0F 52 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        header += static_cast<char>(declaredSize >> shift);
    }
    return header + frame.substr(headerSize);
}

std::string Frame(const std::string& bytes) {
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
    return frame;
}

// A negative move arrives cast to unsigned, so -9000 becomes D8 DC and then six FF bytes. At most
// 8 bytes may be asked for, as a wider shift is undefined.
std::string LittleEndian(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
    return out;
}

// One step of the rebuild: add bytes of the old version, each summed with a difference byte, then
// own bytes from the third stream, then a signed move of the position in the old version.
struct ApproxRun {
    uint64_t add;
    uint64_t own;
    int64_t move;
};

// Approximate-match delta data from its three streams, each frame as given.
std::string ApproxFrames(const std::string& control, const std::string& difference,
                         const std::string& own) {
    return LittleEndian(control.size(), 4) + LittleEndian(difference.size(), 4) +
           LittleEndian(own.size(), 4) + control + difference + own;
}
// Packs each run into 24 bytes and does not check the runs against the streams, so the hostile
// cases can make them disagree.
std::string Approx(const std::vector<ApproxRun>& runs, const std::string& difference,
                   const std::string& own) {
    std::string control;
    for (const ApproxRun& run : runs) {
        control += LittleEndian(run.add, 8) + LittleEndian(run.own, 8) +
                   LittleEndian(static_cast<uint64_t>(run.move), 8);
    }
    return ApproxFrames(Frame(control), Frame(difference), Frame(own));
}

class ZstdDeltaTest : public FileTest {
  protected:
    void SetUp() override {
        FileTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        HttpGet::SetDefaultTimeouts({5, 1});
    }
    void Serve(const std::string& name, const std::string& bytes) {
        WriteFile(server_.file(name), Gzip(bytes));
    }
    // The outer CRC and TotalSize belong to kNew, the DeltaFile's CRC to kOld. The delta's sizes
    // are measured on the bytes passed in, DownloadSize after gzip as Serve stores them, so a
    // hostile delta still agrees with its manifest entry and is not refused merely for a wrong
    // size.
    FileNode* BuildFile(const std::string& deltaPath, const std::string& delta,
                        const std::string& format) {
        return Build("<File Name='a.bin' Server='127.0.0.1' Port='" +
                     std::to_string(server_.port()) + "' CRC='" + std::to_string(Crc(kNew)) +
                     "' TotalSize='" + std::to_string(kNew.size()) +
                     "' TimeStamp='2024:03:01:10:00:00'><DeltaFile FilePath='" + deltaPath +
                     "' CRC='" + std::to_string(Crc(kOld)) + "' TotalSize='" +
                     std::to_string(delta.size()) + "' DownloadSize='" +
                     std::to_string(Gzip(delta).size()) + "' Format='" + format + "'/></File>");
    }
    // The space after the name keeps a1 from matching a request for a10.
    bool Requested(const std::string& uri) const {
        return server_.AccessLog().find("GET /" + uri + " ") != std::string::npos;
    }
    bool Logged(const std::string& line) const {
        for (const std::string& logged : Log()) {
            if (logged == line) {
                return true;
            }
        }
        return false;
    }

    NginxServer server_;
};

TEST_F(ZstdDeltaTest, FrameWithTheOldVersionAsPrefixRebuildsTheFile) {
    const std::string frame = Encode(kOld, kNew);
    // Of the 21007 bytes, 19000 also stand in kOld. A frame this small shows that they were found
    // in the prefix.
    ASSERT_LT(frame.size(), kInsert.size() + 200);
    const int window = ZstdDeltaWindowLog(kOld.size(), kNew.size());
    const struct {
        const char* what;
        std::string delta;
    } cases[] = {
        {"as the encoder writes it", frame},
        {"with the largest window the sizes allow", WithHeader(frame, window, kNew.size())},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string remote = "d" + std::to_string(++round);
        Serve(remote, c.delta);
        WriteGameFile("a.bin", kOld);
        FileNode* node = BuildFile(remote, c.delta, "zstd");
        node->ScanFile(Game().c_str());
        ASSERT_TRUE(node->IsDeltaAvailable());
        EXPECT_EQ(0, node->Download(0, nullptr, Game().c_str()));
        EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
        EXPECT_FALSE(node->GetNeedsUpdate());
        EXPECT_TRUE(Requested(remote));
        // The whole file is not even on the server in this test, so kNew can only have come from
        // the delta.
        EXPECT_FALSE(Requested("a.bin"));
        EXPECT_FALSE(Exists(GamePath("a.bin.hld")));
        EXPECT_FALSE(Exists(GamePath("a.bin_delta")));
    }
}

TEST_F(ZstdDeltaTest, HostileFramesAreRefusedAndTheWholeFileInstalled) {
    const std::string frame = Encode(kOld, kNew);
    // Inflates to 26007 bytes. Its own header declares too much; under one declaring 21007 the
    // excess shows only while decoding.
    const std::string longer = Encode(kOld, kNew + std::string(5000, 'x'));
    const int window = ZstdDeltaWindowLog(kOld.size(), kNew.size());
    const std::string refused = "Delta data does not fit " + Game() + "\\a.bin\n";
    // With kInsert in front of the old version, the encoder can copy the insert at offset 8000
    // from 30000 bytes back, where the real prefix and the output so far hold only 28000.
    const struct {
        const char* what;
        std::string delta;
        std::string format;
        std::string logged;  // empty: the delta is never applied
    } cases[] = {
        {"a window far beyond old and new", WithHeader(frame, 31, kNew.size()), "zstd", refused},
        {"a window one step too large", WithHeader(frame, window + 1, kNew.size()), "zstd",
         refused},
        {"a declared size above the manifest's", longer, "zstd", refused},
        {"content inflating past the declared size", WithHeader(longer, window, kNew.size()),
         "zstd", refused},
        {"a copy from before the old version", Encode(kInsert + kOld, kNew), "zstd", refused},
        {"a truncated frame", frame.substr(0, frame.size() - 3), "zstd", refused},
        {"bytes after the frame", frame + "tail", "zstd", refused},
        {"copy/insert commands labelled zstd", std::string(8, '\0') + "\xff\xff\xff\xfc" + "abcd",
         "zstd", refused},
        {"an encoding this patcher does not know", frame, "future", ""},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string remote = "d" + std::to_string(++round);
        Serve(remote, c.delta);
        Serve("a.bin", kNew);
        WriteGameFile("a.bin", kOld);
        FileNode* node = BuildFile(remote, c.delta, c.format);
        node->ScanFile(Game().c_str());
        EXPECT_EQ(0, node->Download(0, nullptr, Game().c_str()));
        EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
        EXPECT_FALSE(node->GetNeedsUpdate());
        EXPECT_TRUE(Requested("a.bin"));
        // An unknown format is turned down before its delta is downloaded; the other deltas are
        // fetched and fail when applied.
        EXPECT_EQ(!c.logged.empty(), Requested(remote));
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged));
        }
        EXPECT_FALSE(Exists(GamePath("a.bin.hld")));
        EXPECT_FALSE(Exists(GamePath("a.bin_delta")));
        std::remove(server_.file("a.bin").c_str());
    }
}

// kOld to kNew: its first 8000 bytes, the insert, then past 1000 old bytes the rest of kOld and
// "the end" (the differences added are zeros here; the publisher's tests cover the others).
TEST_F(ZstdDeltaTest, ApproximateMatchesRebuildTheFileAndHostileRunsAreRefused) {
    std::string difference(19000, '\0');
    const std::string own = kInsert + "the end";
    // The first run writes 10000 bytes and moves the old position from 8000 to 9000. The second
    // adds up to 20000, the end of kOld, and writes 11007 more, 21007 in all. The adds use up
    // exactly 19000 difference bytes.
    const std::vector<ApproxRun> runs = {{8000, 2000, 1000}, {11000, 7, 0}};
    const std::string good = Approx(runs, difference, own);
    std::string control;
    for (const ApproxRun& run : runs) {
        control += LittleEndian(run.add, 8) + LittleEndian(run.own, 8) +
                   LittleEndian(static_cast<uint64_t>(run.move), 8);
    }
    const std::string refused = "Delta data does not fit " + Game() + "\\a.bin\n";
    // The bad runs each break one bound: 8000 - 9000 is -1000, 13000 + 11000 passes 20000, and 8
    // own bytes make 21008, with the extra "!" supplied so that only the size is wrong. The
    // partial run leaves 49 control bytes, one more than two runs take.
    const struct {
        const char* what;
        std::string delta;
        bool applied;
    } cases[] = {
        {"runs that rebuild the file", good, true},
        {"a move before the old version's start",
         Approx({{8000, 2000, -9000}, {11000, 7, 0}}, difference, own), false},
        {"an add past the old version's end",
         Approx({{8000, 2000, 5000}, {11000, 7, 0}}, difference, own), false},
        {"runs writing past the manifest's size",
         Approx({{8000, 2000, 1000}, {11000, 8, 0}}, difference, own + "!"), false},
        {"fewer difference bytes than the runs add", Approx(runs, difference.substr(0, 10000), own),
         false},
        {"difference bytes left over", Approx(runs, difference + "x", own), false},
        {"a partial run at the end",
         ApproxFrames(Frame(control + "x"), Frame(difference), Frame(own)), false},
        {"a stream claiming a huge window",
         ApproxFrames(Frame(control), WithHeader(Frame(difference), 30, difference.size()),
                      Frame(own)),
         false},
        {"a truncated delta", good.substr(0, good.size() - 1), false},
        {"a stream that is no frame", ApproxFrames(control, Frame(difference), Frame(own)), false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string remote = "a" + std::to_string(++round);
        Serve(remote, c.delta);
        Serve("a.bin", kNew);
        WriteGameFile("a.bin", kOld);
        FileNode* node = BuildFile(remote, c.delta, "approx");
        node->ScanFile(Game().c_str());
        EXPECT_EQ(0, node->Download(0, nullptr, Game().c_str()));
        EXPECT_EQ(kNew, ReadFile(GamePath("a.bin")));
        EXPECT_FALSE(node->GetNeedsUpdate());
        EXPECT_TRUE(Requested(remote));
        EXPECT_EQ(!c.applied, Requested("a.bin"));
        EXPECT_EQ(!c.applied, Logged(refused));
        EXPECT_FALSE(Exists(GamePath("a.bin.hld")));
        std::remove(server_.file("a.bin").c_str());
    }
}

TEST_F(ZstdDeltaTest, LargeRebuildShowsProgressAndStopsCleanlyOnCancelOrFullDisk) {
    const std::string old = Noise(3 << 20, 5);
    const std::string updated = old.substr(1 << 20) + kInsert + old.substr(0, 1 << 20);
    const std::string delta = Encode(old, updated, 3);
    FileNode* node =
        Build("<File Name='a.bin' TotalSize='" + std::to_string(updated.size()) + "'/>");
    // Success replaces a.bin, so each call starts by writing the old version again.
    auto combine = [&] {
        WriteGameFile("a.bin", old);
        return node->CombineDelta(GamePath("a.bin").c_str(),
                                  reinterpret_cast<const uint8_t*>(delta.data()), delta.size(),
                                  nullptr, DeltaFormat::kZstd);
    };
    ASSERT_TRUE(combine());
    EXPECT_EQ(updated, ReadFile(GamePath("a.bin")));
    const std::vector<std::string> progress = patcher_.EventsStartingWith("progress 6");
    // More than the two end reports must arrive, as the cancel case below acts on a report made
    // during the rebuild.
    ASSERT_GT(progress.size(), 2u);
    EXPECT_EQ("progress 6 0", progress.front());
    EXPECT_EQ("progress 6 100", progress.back());

    const struct {
        const char* what;
        std::function<void()> arm;
    } stops[] = {
        {"cancelled",
         [this] {
             patcher_.onProgress = [this](int percent, int channel) {
                 if (channel == 6 && percent > 0) {
                     patcher_.SetCancelled(true);
                 }
             };
         }},
        {"a full disk", [] { platform::fault::ArmDiskFull("", 1 << 20); }},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.what);
        stop.arm();
        EXPECT_FALSE(combine());
        // The fault, the hook and the flag are cleared in every round; a flag left set would stop
        // the next case for the wrong reason.
        platform::fault::Reset();
        patcher_.onProgress = nullptr;
        patcher_.SetCancelled(false);
        EXPECT_TRUE(ReadFile(GamePath("a.bin")) == old);
        EXPECT_FALSE(Exists(GamePath("a.bin.hld")));
        EXPECT_FALSE(Exists(GamePath("a.bin.new")));
    }
}

}  // namespace
