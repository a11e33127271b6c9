#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/fault.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::SetModificationTime;
using testing_support::TempDir;
using testing_support::WriteFile;

mode_t ModeOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
    return status.st_mode & 07777;
}

// Program path of a host path: backslashes, as the game builds them.
std::string Program(std::string host) {
    for (char& c : host) {
        if (c == '/')
            c = '\\';
    }
    return host;
}

TEST(PlatformFileTest, WritesReadsSeeksAndSizes) {
    TempDir dir;
    std::string path = dir / "out.bin";
    platform::File file;
    ASSERT_TRUE(file.Open(path.c_str(), "w+b"));
    EXPECT_EQ(5u, file.Write("hello", 5));
    EXPECT_EQ(6, file.Printf(" %s %03d", "x", 7));
    EXPECT_EQ(11, file.Tell());
    ASSERT_TRUE(file.Seek(6, SEEK_SET));
    EXPECT_EQ(11, file.Size());
    EXPECT_EQ(6, file.Tell());  // Size leaves the position alone
    char buffer[16] = {};
    EXPECT_EQ(5u, file.Read(buffer, sizeof(buffer)));
    EXPECT_STREQ("x 007", buffer);
    EXPECT_TRUE(file.AtEnd());
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ("hello x 007", ReadFile(path));

    ASSERT_TRUE(file.Open(path.c_str(), "a+"));
    EXPECT_EQ(3, file.Printf("\nab"));
    ASSERT_TRUE(file.Close());
    ASSERT_TRUE(file.Open(path.c_str(), "r"));
    char line[32];
    ASSERT_TRUE(file.ReadLine(line, sizeof(line)));
    EXPECT_STREQ("hello x 007\n", line);
    ASSERT_TRUE(file.ReadLine(line, sizeof(line)));
    EXPECT_STREQ("ab", line);
    EXPECT_FALSE(file.ReadLine(line, sizeof(line)));
}

TEST(PlatformFileTest, OpenFindsExistingNamesRegardlessOfCaseAndCreatesNewOnesAsGiven) {
    TempDir dir;
    WriteFile(dir / "Data/Profile00.ppr", "old");
    platform::File file;

    ASSERT_TRUE(file.Open(Program(dir / "DATA/profile00.PPR").c_str(), "rb"));
    char buffer[4] = {};
    EXPECT_EQ(3u, file.Read(buffer, 3));
    file.Close();

    // Rewriting an existing file reuses its stored name rather than adding a second one.
    ASSERT_TRUE(file.Open(Program(dir / "data/PROFILE00.ppr").c_str(), "wb"));
    file.Write("new", 3);
    file.Close();
    EXPECT_EQ("new", ReadFile(dir / "Data/Profile00.ppr"));
    EXPECT_FALSE(Exists(dir / "Data/PROFILE00.ppr"));

    ASSERT_TRUE(file.Open(Program(dir / "data/Profile01.ppr").c_str(), "wb"));
    file.Close();
    EXPECT_TRUE(Exists(dir / "Data/Profile01.ppr"));

    EXPECT_FALSE(file.Open(Program(dir / "data/missing.ppr").c_str(), "rb"));
    EXPECT_EQ(ENOENT, platform::LastError());
    EXPECT_FALSE(file.IsOpen());
}

TEST(PlatformFileTest, MovedFileKeepsTheStream) {
    TempDir dir;
    platform::File first;
    ASSERT_TRUE(first.Open((dir / "a").c_str(), "wb"));
    platform::File second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(1u, second.Write("x", 1));
    first = std::move(second);
    EXPECT_TRUE(first.Close());
    EXPECT_EQ("x", ReadFile(dir / "a"));
}

TEST(PlatformFileTest, AttributesAndSizeIgnoreCase) {
    TempDir dir;
    WriteFile(dir / "Oak/Realm.oak", "12345");
    std::string file = Program(dir / "oak/REALM.OAK");
    std::string folder = Program(dir / "OAK");

    EXPECT_EQ(platform::kAttributeNormal, platform::GetFileAttributes(file.c_str()));
    EXPECT_EQ(platform::kAttributeDirectory, platform::GetFileAttributes(folder.c_str()));
    EXPECT_TRUE(platform::FileExists(file.c_str()));
    EXPECT_TRUE(platform::IsDirectory(folder.c_str()));
    EXPECT_FALSE(platform::IsDirectory(file.c_str()));
    EXPECT_EQ(5, platform::GetFileSize(file.c_str()));
    EXPECT_EQ(-1, platform::GetFileSize(folder.c_str()));

    ASSERT_TRUE(platform::SetFileReadOnly(file.c_str()));
    EXPECT_EQ(0u, ModeOf(dir / "Oak/Realm.oak") & 0222);
    EXPECT_EQ(platform::kAttributeReadOnly, platform::GetFileAttributes(file.c_str()));
    ASSERT_TRUE(platform::SetFileAttributesNormal(file.c_str()));
    EXPECT_NE(0u, ModeOf(dir / "Oak/Realm.oak") & S_IWUSR);
    EXPECT_EQ(platform::kAttributeNormal, platform::GetFileAttributes(file.c_str()));

    std::string missing = Program(dir / "oak/none");
    EXPECT_EQ(0u, platform::GetFileAttributes(missing.c_str()));
    EXPECT_EQ(ENOENT, platform::LastError());
    EXPECT_FALSE(platform::FileExists(missing.c_str()));
    EXPECT_EQ(-1, platform::GetFileSize(missing.c_str()));
    EXPECT_FALSE(platform::SetFileAttributesNormal(missing.c_str()));
}

TEST(PlatformFileTest, LastWriteTimeGetAndSet) {
    TempDir dir;
    WriteFile(dir / "Game.exe", "x");
    std::string path = Program(dir / "game.EXE");
    ASSERT_TRUE(platform::SetFileLastWriteTime(path.c_str(), 1000000000));
    platform::FileTimes times;
    ASSERT_TRUE(platform::GetFileTimes(path.c_str(), &times));
    EXPECT_EQ(1000000000, times.lastWrite);
    EXPECT_EQ(0u, times.lastWriteNanos);
    EXPECT_EQ(1000000000, times.lastAccess);
    EXPECT_GT(times.creation, 0);
    EXPECT_FALSE(platform::GetFileTimes((dir / "none").c_str(), &times));
    EXPECT_FALSE(platform::SetFileLastWriteTime((dir / "none").c_str(), 1));
    EXPECT_EQ(ENOENT, platform::LastError());
}

TEST(PlatformFileTest, StatusByNameAnswersWhatTheOpenFileWould) {
    TempDir dir;
    WriteFile(dir / "Data/Realm.OAK", "twelve bytes");
    ASSERT_TRUE(platform::SetFileLastWriteTime((dir / "Data/Realm.OAK").c_str(), 1000000000));
    for (const std::string& name : {dir / "Data/Realm.OAK", Program(dir / "data/realm.oak")}) {
        int64_t size = 0;
        platform::FileTimes times;
        ASSERT_TRUE(platform::GetFileStatus(name.c_str(), &size, &times)) << name;
        platform::File file;
        ASSERT_TRUE(file.Open(name.c_str(), "rb"));
        int64_t openSize = 0;
        platform::FileTimes openTimes;
        ASSERT_TRUE(file.Stat(&openSize, &openTimes));
        EXPECT_EQ(12, size);
        EXPECT_EQ(openSize, size);
        EXPECT_EQ(1000000000, times.lastWrite);
        EXPECT_EQ(openTimes.lastWrite, times.lastWrite);
    }
    int64_t size = 0;
    platform::FileTimes times;
    EXPECT_FALSE(platform::GetFileStatus((dir / "none").c_str(), &size, &times));
    EXPECT_EQ(ENOENT, platform::LastError());
    EXPECT_FALSE(platform::GetFileStatus((dir / "DATA").c_str(), &size, &times));
    EXPECT_EQ(EISDIR, platform::LastError());
    // A file that cannot be opened for reading has no status either.
    platform::fault::Arm(platform::fault::Operation::OpenRead, dir / "data/realm.oak", 1);
    EXPECT_FALSE(platform::GetFileStatus((dir / "Data/Realm.OAK").c_str(), &size, &times));
    EXPECT_EQ(EACCES, platform::LastError());
    EXPECT_TRUE(platform::GetFileStatus((dir / "Data/Realm.OAK").c_str(), &size, &times));
}

TEST(PlatformFileTest, DeleteRenameAndDirectoriesIgnoreCase) {
    TempDir dir;
    WriteFile(dir / "Sub/A.txt", "a");
    WriteFile(dir / "Sub/B.txt", "b");

    ASSERT_TRUE(platform::RenameFile(Program(dir / "sub/a.TXT").c_str(),
                                     Program(dir / "SUB/b.txt").c_str()));
    EXPECT_EQ("a", ReadFile(dir / "Sub/B.txt"));  // the existing target is replaced
    EXPECT_FALSE(Exists(dir / "Sub/A.txt"));

    ASSERT_TRUE(platform::DeleteFile(Program(dir / "sub/b.TXT").c_str()));
    EXPECT_FALSE(Exists(dir / "Sub/B.txt"));
    EXPECT_FALSE(platform::DeleteFile(Program(dir / "sub/b.TXT").c_str()));
    EXPECT_EQ(ENOENT, platform::LastError());
    EXPECT_FALSE(platform::RenameFile((dir / "none").c_str(), (dir / "other").c_str()));

    ASSERT_TRUE(platform::CreateDirectory(Program(dir / "sub/New").c_str()));
    EXPECT_TRUE(Exists(dir / "Sub/New"));
    EXPECT_FALSE(platform::CreateDirectory(Program(dir / "SUB/new").c_str()));
    EXPECT_EQ(EEXIST, platform::LastError());
    ASSERT_TRUE(platform::RemoveDirectory(Program(dir / "sub/NEW").c_str()));
    EXPECT_FALSE(Exists(dir / "Sub/New"));
}

TEST(PlatformFileTest, CopyCarriesBytesPermissionsAndLastWriteTime) {
    TempDir dir;
    std::string source = dir / "Source.dll";
    std::string bytes(200000, 'q');
    bytes[123456] = 'z';
    WriteFile(source, bytes);
    ASSERT_EQ(0, chmod(source.c_str(), 0750));
    SetModificationTime(source, 946684800);

    ASSERT_TRUE(platform::CopyFile(Program(dir / "source.DLL").c_str(),
                                   Program(dir / "Copy.dll").c_str(), true));
    std::string copy = dir / "Copy.dll";
    EXPECT_EQ(bytes, ReadFile(copy));
    EXPECT_EQ(0750u, ModeOf(copy));
    platform::FileTimes times;
    ASSERT_TRUE(platform::GetFileTimes(copy.c_str(), &times));
    EXPECT_EQ(946684800, times.lastWrite);

    EXPECT_FALSE(platform::CopyFile(source.c_str(), copy.c_str(), true));
    EXPECT_EQ(EEXIST, platform::LastError());

    // Overwriting an existing copy in place.
    WriteFile(source, "short");
    ASSERT_EQ(0, chmod(source.c_str(), 0600));
    ASSERT_TRUE(platform::CopyFile(source.c_str(), Program(dir / "COPY.DLL").c_str(), false));
    EXPECT_EQ("short", ReadFile(copy));
    EXPECT_EQ(0600u, ModeOf(copy));

    EXPECT_FALSE(platform::CopyFile((dir / "none").c_str(), copy.c_str(), false));
    EXPECT_EQ(ENOENT, platform::LastError());
}

TEST(PlatformFileTest, CopyOntoItselfUnderAnotherCaseKeepsTheFile) {
    TempDir dir;
    WriteFile(dir / "Game.dat", "precious");
    EXPECT_FALSE(platform::CopyFile((dir / "Game.dat").c_str(), (dir / "GAME.DAT").c_str(), false));
    EXPECT_EQ("precious", ReadFile(dir / "Game.dat"));
}

TEST(PlatformFileTest, DirectoryDoesNotOpenAsAFile) {
    TempDir dir;
    WriteFile(dir / "Oak/x", "");
    platform::File file;
    EXPECT_FALSE(file.Open(Program(dir / "oak").c_str(), "rb"));
    EXPECT_EQ(EISDIR, platform::LastError());
    EXPECT_FALSE(file.IsOpen());
}

TEST(PlatformFileTest, ListDirectoryMatchesWildcardsRegardlessOfCase) {
    TempDir dir;
    WriteFile(dir / "Oak/realm.oak", "12");
    WriteFile(dir / "Oak/Realm.i00", "123");
    WriteFile(dir / "Oak/REALM.I01", "1");
    WriteFile(dir / "Oak/realm.x00", "");
    WriteFile(dir / "Oak/README", "");
    WriteFile(dir / "Oak/Sub/inner", "");
    SetModificationTime(dir / "Oak/Realm.i00", 1234567890);

    auto names = [](const std::vector<platform::DirectoryEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries)
            result.push_back(entry.name);
        return result;
    };
    using Names = std::vector<std::string>;
    std::string oak = Program(dir / "OAK");

    auto parts = platform::ListDirectory((oak + "\\realm.i*").c_str());
    EXPECT_EQ((Names{"Realm.i00", "REALM.I01"}), names(parts));
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(3, parts[0].size);
    EXPECT_EQ(1234567890, parts[0].lastWrite);
    EXPECT_FALSE(parts[0].isDirectory);

    EXPECT_EQ((Names{"Realm.i00", "REALM.I01", "realm.x00"}),
              names(platform::ListDirectory((oak + "\\REALM.?0?").c_str())));
    EXPECT_EQ((Names{"README", "Realm.i00", "REALM.I01", "realm.oak", "realm.x00", "Sub"}),
              names(platform::ListDirectory((oak + "\\*.*").c_str())));
    auto sub = platform::ListDirectory((oak + "\\s*").c_str());
    ASSERT_EQ(1u, sub.size());
    EXPECT_TRUE(sub[0].isDirectory);
    EXPECT_TRUE(platform::ListDirectory((oak + "\\*.txt").c_str()).empty());
    EXPECT_TRUE(platform::ListDirectory(Program(dir / "none/*").c_str()).empty());
}

TEST(PlatformFileTest, FreeDiskSpaceOfAPathThatDoesNotExistYet) {
    TempDir dir;
    uint64_t existing = 0;
    uint64_t future = 0;
    ASSERT_TRUE(platform::GetFreeDiskSpace(dir.path().c_str(), &existing));
    ASSERT_TRUE(platform::GetFreeDiskSpace(Program(dir / "a/b/c").c_str(), &future));
    EXPECT_GT(existing, 0u);
    EXPECT_GT(future, 0u);
}

TEST(PlatformFileTest, CurrentDirectoryAndModulePathUseBackslashes) {
    TempDir dir;
    WriteFile(dir / "Game/x", "");
    std::string saved = platform::GetCurrentDirectory();
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(platform::SetCurrentDirectory(Program(dir / "game").c_str()));
    EXPECT_EQ(Program(dir / "Game"), platform::GetCurrentDirectory());
    ASSERT_TRUE(platform::SetCurrentDirectory(saved.c_str()));

    std::string module = platform::GetModulePath();
    EXPECT_EQ(std::string::npos, module.find('/'));
    EXPECT_NE(std::string::npos, module.find("\\platform_file_test"));
    EXPECT_TRUE(platform::FileExists(module.c_str()));
}

}  // namespace
