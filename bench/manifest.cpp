// Manifest benchmark: a manifest of 100,000 File elements in 1,000 directories. Prints the time
// of libxml2's parse alone and of the engine's parse in the model form, of validation with the
// tree build on the parsed document, of one CountFiles and one SumTotalSize walk (at half and
// full size, to show that walks are linear), and the heap the tree and the document take per
// file.
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "patcher/core/patcher.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using testing_support::Notation;
using testing_support::RecordingPatcher;

std::string MakeManifest(int directories, int filesPerDirectory) {
    std::string xml = "<HaldenPatcher Version='7'><Product Name='Crownfall'>";
    char line[512];
    for (int d = 0; d < directories; ++d) {
        std::snprintf(line, sizeof line, "<Directory Name='dir%04d'>", d);
        xml += line;
        for (int f = 0; f < filesPerDirectory; ++f) {
            std::snprintf(line, sizeof line,
                          "<File Name='file%05d.dat' TotalSize='%d' DownloadSize='%d' "
                          "TimeStamp='2024:%02d:%02d:10:20:30' CRC='%u'/>",
                          f, 1000 + f, 500 + f, 1 + f % 12, 1 + f % 28, 2654435761u * f);
            xml += line;
        }
        xml += "</Directory>";
    }
    return xml + "</Product></HaldenPatcher>";
}

// Best of several runs, in milliseconds.
double BestMillis(int runs, const std::function<void()>& setUp, const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        setUp();
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

struct Figures {
    double parse = 0;
    double modelParse = 0;
    double documentBytesPerFile = 0;
    double modelBytesPerFile = 0;
    double build = 0;
    double count = 0;
    double total = 0;
    double bytesPerFile = 0;
};

Figures Measure(int directories, int filesPerDirectory) {
    const std::string xml = MakeManifest(directories, filesPerDirectory);
    const int files = directories * filesPerDirectory;
    Figures figures;
    figures.parse = BestMillis(
        5, [] {}, [&] { ParseManifestMemory(xml.data(), xml.size()); });
    figures.modelParse = BestMillis(
        5, [] {},
        [&] { ParseManifestMemory(xml.data(), xml.size(), nullptr, {}, ManifestForm::Model); });
    // The heap a parsed document holds, in libxml2's full form and in the engine's model form.
    for (ManifestForm form : {ManifestForm::Document, ManifestForm::Model}) {
        size_t before = mallinfo2().uordblks;
        XmlDocument parsed = ParseManifestMemory(xml.data(), xml.size(), nullptr, {}, form);
        const double perFile = static_cast<double>(mallinfo2().uordblks - before) / files;
        (form == ManifestForm::Model ? figures.modelBytesPerFile : figures.documentBytesPerFile) =
            perFile;
    }

    std::unique_ptr<RecordingPatcher> patcher;
    XmlDocument document;
    figures.build = BestMillis(
        5,
        [&] {
            patcher = std::make_unique<RecordingPatcher>(Notation::Quiet);
            document =
                ParseManifestMemory(xml.data(), xml.size(), nullptr, {}, ManifestForm::Model);
            DriverOf(*patcher)->SetManifestDocument(std::move(document));
        },
        [&] { DriverOf(*patcher)->ValidateManifest(); });

    Distribution* top = DriverOf(*patcher)->GetTopDistribution();
    uint32_t counted = 0;
    figures.count = BestMillis(
        20, [&] { top->SetOption(1, 0); }, [&] { counted = top->CountFiles(nullptr, 0); });
    figures.total = BestMillis(
        20, [&] { top->SetOption(3, 0); }, [&] { top->SumTotalSize(nullptr, 0); });
    if (counted != static_cast<uint32_t>(files)) {
        std::fprintf(stderr, "CountFiles answered %u of %d files\n", counted, files);
    }

    // The tree's heap: build it once more and compare the heap in use before the parse and after
    // the validation, which frees the document.
    patcher = std::make_unique<RecordingPatcher>(Notation::Quiet);
    size_t before = mallinfo2().uordblks;
    DriverOf(*patcher)->SetManifestDocument(
        ParseManifestMemory(xml.data(), xml.size(), nullptr, {}, ManifestForm::Model));
    DriverOf(*patcher)->ValidateManifest();
    size_t after = mallinfo2().uordblks;
    figures.bytesPerFile = static_cast<double>(after - before) / files;
    return figures;
}

}  // namespace

int main() {
    xmlInitParser();
    Figures half = Measure(500, 100);
    Figures full = Measure(1000, 100);
    std::printf("manifest of 100000 files in 1000 directories (%zu bytes of XML)\n",
                MakeManifest(1000, 100).size());
    std::printf("libxml2 parse alone:              %8.1f ms\n", full.parse);
    std::printf("parse in the engine's model form: %8.1f ms  (%.2f x parse)\n", full.modelParse,
                full.modelParse / full.parse);
    std::printf("validation and tree build:        %8.1f ms  (%.2f x parse; target 2.00)\n",
                full.build, full.build / full.parse);
    // Per file node at both sizes: equal figures mean the walk is linear.
    std::printf(
        "CountFiles walk:                  %8.2f ms  (%.1f ns per file at 100k, %.1f at 50k)\n",
        full.count, full.count * 1e6 / 100000, half.count * 1e6 / 50000);
    std::printf(
        "SumTotalSize walk:                %8.2f ms  (%.1f ns per file at 100k, %.1f at 50k)\n",
        full.total, full.total * 1e6 / 100000, half.total * 1e6 / 50000);
    std::printf("tree heap per file node:          %8.0f bytes (target below 2048)\n",
                full.bytesPerFile);
    std::printf("document heap per file:           %8.0f bytes (model form), %.0f (libxml2's)\n",
                full.modelBytesPerFile, full.documentBytesPerFile);

    return 0;
}
