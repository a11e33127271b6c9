// Scan of an up-to-date game tree of 50,000 files by size and time stamp, against
// `find DIR -type f -printf '%s %T@\n'` over the same tree, once with TZ set and once without
// (the time check converts nothing, so the zone must make no difference). Prints the ratios
// (target: at most 1.3).
#include <string>

#include "bench/file_bench.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "platform/file.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 500;
constexpr char kStamp[] = "2024:03:01:10:00:00";
constexpr int64_t kWeek = 7 * 86400;

std::string FileName(int index) {
    return "file" + std::to_string(index) + ".dat";
}

// Writes the tree and answers its manifest. The files are stamped later than the manifest's time
// (by one to a hundred weeks, so that their times fall on both sides of daylight-saving changes),
// which keeps the tree current in every time zone the benchmark switches to.
std::string MakeTree(const std::string& root) {
    const int64_t stamp = FileNode::ParseTimeStamp(kStamp);
    std::string manifest = "<Product Name='Bench'>";
    for (int d = 0; d < kDirectories; ++d) {
        const std::string directory = "dir" + std::to_string(d);
        bench::Shell("mkdir -p " + bench::Quoted(root + "/" + directory));
        manifest += "<Directory Name='" + directory + "'>";
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const std::string content(100 + f, 'c');
            const std::string path = root + "/" + directory + "/" + FileName(f);
            platform::File file;
            if (!file.Open(path.c_str(), "wb") ||
                file.Write(content.data(), content.size()) != content.size()) {
                std::exit(1);
            }
            file.Close();
            platform::SetFileLastWriteTime(path.c_str(), stamp + (1 + f % 100) * kWeek);
            manifest += "<File Name='" + FileName(f) + "' TotalSize='" +
                        std::to_string(content.size()) + "' TimeStamp='" + kStamp + "'/>";
        }
        manifest += "</Directory>";
    }
    return manifest + "</Product>";
}

}  // namespace

int main(int argc, char** argv) {
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone != nullptr ? zone : "";
    bench::ScratchDir scratch;
    const std::string root = scratch.path() + "/game";
    const std::string manifest = MakeTree(root);

    bench::RecordingPatcher patcher(bench::Notation::Quiet);
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), DriverOf(patcher));

    double engine[2] = {0, 0};
    double peer[2] = {0, 0};
    bool stale = false;
    const char* names[2][2] = {{"EngineScan/50000 files, TZ set", "find/50000 files, TZ set"},
                               {"EngineScan/50000 files, TZ unset", "find/50000 files, TZ unset"}};
    for (int unset = 0; unset < 2; ++unset) {
        // The zone is chosen when each benchmark runs, in the order they were registered.
        bench::Register(names[unset][0], 5, &engine[unset], [&, unset] {
            if (unset) {
                unsetenv("TZ");
            } else {
                setenv("TZ", "America/Los_Angeles", 1);
            }
            tzset();
            top.SetOption(kOptionScanned, 0);
            top.SetOption(kOptionScannedOnce, 0);
            top.Scan(root.c_str());
            stale = stale || top.CountFiles(nullptr, kWalkNeedsUpdate) != 0;
        });
        bench::Register(names[unset][1], 5, &peer[unset], [&] {
            bench::Shell("find " + bench::Quoted(root) + " -type f -printf '%s %T@\\n' >/dev/null");
        });
    }
    bench::RunBenchmarks(argc, argv);
    if (stale) {
        std::printf("the scan found files to update in an up-to-date tree\n");
        return 1;
    }
    bench::PrintRatio("Scan of 50,000 files, TZ set", engine[0], peer[0], "find", 1.3);
    bench::PrintRatio("Scan of 50,000 files, TZ unset", engine[1], peer[1], "find", 1.3);
    if (!savedZone.empty()) {
        setenv("TZ", savedZone.c_str(), 1);
    }
    return 0;
}
