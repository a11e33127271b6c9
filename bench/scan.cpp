// Scan of an up-to-date game tree of 20,000 files by size and time stamp, against
// `find DIR -type f -printf '%s %T@\n'` over the same tree. Prints the ratio (target: at most 3).
#include <string>

#include "bench/file_bench.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "platform/file.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 200;
constexpr char kStamp[] = "2024:03:01:10:00:00";
constexpr int64_t kTimeZoneOffset = 28800;

std::string FileName(int index) {
    return "file" + std::to_string(index) + ".dat";
}

// Writes the tree, stamped as the engine stamps a file it installed, and answers its manifest.
std::string MakeTree(const std::string& root) {
    const int64_t stamp = FileNode::ParseTimeStamp(kStamp) - kTimeZoneOffset;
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
            platform::SetFileLastWriteTime(path.c_str(), stamp);
            manifest += "<File Name='" + FileName(f) + "' TotalSize='" +
                        std::to_string(content.size()) + "' TimeStamp='" + kStamp + "'/>";
        }
        manifest += "</Directory>";
    }
    return manifest + "</Product>";
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    bench::ScratchDir scratch;
    const std::string root = scratch.path() + "/game";
    const std::string manifest = MakeTree(root);

    bench::QuietPatcher patcher;
    XmlDocument document = ParseManifestMemory(manifest.data(), manifest.size());
    Distribution top;
    top.Build(xmlDocGetRootElement(document.get()), patcher.GetDriver());

    double engine = 0;
    double peer = 0;
    bool stale = false;
    bench::Register("EngineScan/20000 files", 5, &engine, [&] {
        top.SetOption(kOptionScanned, 0);
        top.SetOption(kOptionScannedOnce, 0);
        top.Scan(root.c_str());
        stale = stale || top.CountFiles(nullptr, kWalkNeedsUpdate) != 0;
    });
    bench::Register("find/20000 files", 5, &peer, [&] {
        bench::Shell("find " + bench::Quoted(root) + " -type f -printf '%s %T@\\n' >/dev/null");
    });
    bench::RunBenchmarks(argc, argv);
    if (stale) {
        std::printf("the scan found files to update in an up-to-date tree\n");
        return 1;
    }
    bench::PrintRatio("Scan of 20,000 files", engine, peer, "find", 3.0);
    return 0;
}
