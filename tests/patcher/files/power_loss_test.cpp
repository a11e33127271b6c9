// A power cut right after a patch run reported completion, approximated on a real ext4 file
// system in a loop device: the file system is shut down without writing its journal or the data
// still in memory (what a power cut loses), then mounted again. Needs root, the loop driver and
// mkfs.ext4; skipped without them. (Device-mapper targets such as dm-flakey would also do, but
// kernels without device-mapper are common in CI machines; the shutdown request needs none.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/patch_run.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_difference.h"

namespace {

using testing_support::GameTree;
using testing_support::OldOrNewDifference;
using testing_support::PatchServer;
using testing_support::ReadTree;
using testing_support::TempDir;
using testing_support::TreeDifference;

// The ext4 shutdown request and its mode that neither flushes the journal nor writes back data.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownNoLogFlush = 2;
constexpr off_t kImageSize = 32 * 1024 * 1024;

std::string FindMkfs() {
    for (const char* path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// A fresh ext4 file system in a loop device, mounted below a temporary directory; unmounted and
// detached when the object goes away.
class LoopVolume {
  public:
    // Empty when this machine cannot make one; otherwise why it failed, or "" on success.
    std::string Create() {
        const std::string mkfs = FindMkfs();
        if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0 || mkfs.empty()) {
            return "needs root, /dev/loop-control and mkfs.ext4";
        }
        const std::string image = dir_ / "volume.img";
        const int imageFd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (imageFd < 0 || ::ftruncate(imageFd, kImageSize) != 0) {
            return "cannot create the image";
        }
        const bool attached = Attach(imageFd);
        ::close(imageFd);
        if (!attached) {
            return "no free loop device";
        }
        const pid_t pid =
            testing_support::SpawnChild({mkfs, "-q", "-F", device_}, dir_ / "mkfs.out");
        if (pid <= 0 || testing_support::WaitForChild(pid).exitCode != 0) {
            return "mkfs.ext4 failed: " + testing_support::ReadFile(dir_ / "mkfs.out");
        }
        ::mkdir(mountPoint_.c_str(), 0755);
        if (!Mount()) {
            return "cannot mount " + device_;
        }
        return "";
    }

    ~LoopVolume() {
        if (mounted_) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
        if (loopFd_ >= 0) {
            ::ioctl(loopFd_, LOOP_CLR_FD, 0);
            ::close(loopFd_);
        }
    }

    const std::string& path() const { return mountPoint_; }

    // Everything written so far reaches the disk.
    bool Sync() const {
        const int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return synced;
    }

    // The power goes: what the file system had not written yet is lost. Then it is mounted
    // again, which replays the journal as the next boot would.
    bool CutPowerAndRemount() {
        const int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        uint32_t mode = kShutdownNoLogFlush;
        const bool cut = fd >= 0 && ::ioctl(fd, kExt4Shutdown, &mode) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!cut || ::umount(mountPoint_.c_str()) != 0) {
            return false;
        }
        mounted_ = false;
        return Mount();
    }

  private:
    bool Attach(int imageFd) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            return false;
        }
        // Another program may take the same free device between the two calls: try again.
        for (int attempt = 0; attempt < 10 && loopFd_ < 0; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            const std::string device = "/dev/loop" + std::to_string(number);
            const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ::ioctl(fd, LOOP_SET_FD, imageFd) == 0) {
                loopFd_ = fd;
                device_ = device;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        ::close(control);
        return loopFd_ >= 0;
    }

    bool Mount() {
        // No journal commit of its own during a test: what reaches the disk is what the program
        // flushed, so the cut loses everything else, whatever the machine's speed.
        mounted_ = ::mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, "commit=600") == 0;
        return mounted_;
    }

    TempDir dir_;
    std::string mountPoint_ = dir_ / "mnt";
    std::string device_;
    int loopFd_ = -1;
    bool mounted_ = false;
};

class PowerLossTest : public ::testing::Test {
  protected:
    // With a patcher name the release also brings a new file of that name (see PatchServer).
    explicit PowerLossTest(const char* patcherName = "") : server_(patcherName) {}

    void SetUp() override {
        const std::string failure = volume_.Create();
        if (!failure.empty()) {
            GTEST_SKIP() << "no loop-device file system: " << failure;
        }
        game_ = volume_.path() + "/game";
        server_.WriteOldTree(game_);
        ASSERT_TRUE(volume_.Sync());
        runner_ = std::make_unique<testing_support::PatchRunner>(CROWNFALL_PATCH_RUN_CHILD, game_,
                                                                 server_.port());
    }

    // One complete patch run; its exit code.
    int RunChild(const std::vector<std::string>& options = {}) {
        const testing_support::PatchRun run = runner_->Run(options);
        if (run.end.exitCode != 0) {
            ADD_FAILURE() << run.output;
        }
        return run.end.exitCode;
    }

    LoopVolume volume_;
    PatchServer server_;
    std::string game_;
    std::unique_ptr<testing_support::PatchRunner> runner_;
};

TEST_F(PowerLossTest, CutAfterACompletedRunLeavesOldOrNewAndTheNextRunFinishes) {
    ASSERT_EQ(RunChild(), 0);
    ASSERT_TRUE(volume_.CutPowerAndRemount());
    EXPECT_EQ(OldOrNewDifference(ReadTree(game_), server_.OldTree(), server_.ExpectedTree()), "");

    // The next run must not take a file for current that is not.
    ASSERT_EQ(RunChild(), 0);
    EXPECT_EQ(TreeDifference(ReadTree(game_), server_.ExpectedTree()), "");
}

// Once the run has said that it is complete (and the front end removes its marker of a patch in
// progress), a power cut must not take the update back.
TEST_F(PowerLossTest, CutAfterACompletedRunKeepsTheNewVersion) {
    ASSERT_EQ(RunChild(), 0);
    ASSERT_TRUE(volume_.CutPowerAndRemount());
    EXPECT_EQ(TreeDifference(ReadTree(game_), server_.ExpectedTree()), "");
}

// The game executable of a patcher running as patch_run_child, and its staged new version.
constexpr char kGameName[] = "patch_run_child.ree";
constexpr char kStagedGameName[] = "_atch_run_child.ree";

class LaunchPowerLossTest : public PowerLossTest {
  protected:
    LaunchPowerLossTest() : PowerLossTest(kStagedGameName) {}
    void SetUp() override {
        PowerLossTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The game executable as the last swap left it: the old staged one, with its time.
        testing_support::WriteFile(game_ + "/" + kGameName, server_.OldTree().at(kStagedGameName));
        testing_support::SetModificationTime(game_ + "/" + kGameName, PatchServer::kOldTime);
        ASSERT_TRUE(volume_.Sync());
    }
};

// The launch after the run swaps the staged game executable in; a power cut once the game would
// have started must not bring the old one back.
TEST_F(LaunchPowerLossTest, CutAfterTheLaunchKeepsTheSwappedGameExecutable) {
    ASSERT_EQ(RunChild({"--launch"}), 0);
    ASSERT_TRUE(volume_.CutPowerAndRemount());
    EXPECT_EQ(TreeDifference(ReadTree(game_),
                             [&] {
                                 GameTree expected = server_.ExpectedTree();
                                 expected[kGameName] = expected.at(kStagedGameName);
                                 return expected;
                             }()),
              "");
}

}  // namespace
