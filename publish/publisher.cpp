// The publish runs in steps, each a function below: check the options and read the trees
// (nothing written yet), plan the served names, look at the live release in the output
// directory, compress the new files and checksum the old ones on every core, build and verify
// the deltas on every core, write the change texts, and commit: the staged data moves into the
// output directory under names no live manifest uses for other bytes (the plain layout's release
// folder, the content layout's hashed names), and the manifest and its signature switch last.
// A prune may follow.
#include "publish/publisher.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "patcher/install/crc32.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/key_files.h"
#include "patcher/signing/sha256.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "publish/delta_choice.h"
#include "publish/file_io.h"
#include "publish/gzip_writer.h"
#include "publish/manifest_check.h"
#include "publish/manifest_writer.h"
#include "publish/release_tree.h"
#include "publish/served_manifest.h"
#include "publish/verify.h"

namespace publish {
namespace fs = std::filesystem;
namespace {

// The engine holds sizes in signed 32-bit fields and prints them with %d.
constexpr uint64_t kLargestFile = 0x7FFFFFFFull;
constexpr char kLibraryName[] = "granny2.dll";
constexpr char kStagedLibraryName[] = "granny2.new";
constexpr size_t kContentHashDigits = 32;  // 128 bits of SHA-256 in a remote name
// The largest manifest text the patcher takes.
constexpr size_t kManifestRoom = kManifestMaxInflatedBytes;

std::string Sha256Hex(std::string_view bytes) {
    return ::Sha256Hex(Sha256Of(bytes.data(), bytes.size()));
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Joined(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

bool ValidVersionName(const std::string& version) {
    return !version.empty() && version.size() <= 32 &&
           version.find_first_not_of(
               "0123456789abcdefghijklmnopqrstuvwxyz"
               "ABCDEFGHIJKLMNOPQRSTUVWXYZ._-") == std::string::npos &&
           version.front() != '.';
}

// Runs body(i) for i in order on up to threads workers, largest work first; stops handing out
// work after the first failure.
bool ParallelFor(const std::vector<size_t>& order, int threads,
                 const std::function<bool(size_t)>& body) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t at; !failed.load() && (at = next.fetch_add(1)) < order.size();) {
            if (!body(order[at])) {
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> workers;
    const int count = std::max(1, std::min<int>(threads, static_cast<int>(order.size())));
    for (int i = 1; i < count; ++i) {
        workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    return !failed.load();
}

// One file of the new version and what publishing it produced.
struct NewFile {
    const TreeFile* tree = nullptr;
    ManifestFile manifest;
    std::string servedPath;  // relative to the output root
    std::string contentHash;
};

// One old version of a file that differs from the new one, as a delta candidate.
struct DeltaJob {
    size_t newIndex = 0;
    const TreeFile* old = nullptr;
    uint32_t oldCrc = 0;
    std::string fromVersion;
    bool offered = false;
    DeltaOffer offer;
    std::string servedSha256;  // of the offered delta as served
    std::string servedPath;
};

class Publication {
  public:
    Publication(const PublishOptions& options, PublishProgress* progress, PublishSummary* summary)
        : options_(options), progress_(progress), summary_(summary) {
        threads_ = options.threads > 0 ? options.threads
                                       : std::max(1u, std::thread::hardware_concurrency());
        patcherName_ = options.patcherName.empty() ? options.product + ".exe" : options.patcherName;
    }

    bool Run(std::string* error) {
        if (!CheckOptions(error) || !ReadTrees(error) || !CheckTrees(error) || !PlanFiles(error) ||
            !CheckServedNames(error) || !CheckLiveRelease(error)) {
            return false;
        }
        staging_ = out_ + ".staging-" + std::to_string(getpid());
        std::error_code code;
        fs::remove_all(staging_, code);
        const bool done = CompressFiles(error) && CheckFromTrees(error) && BuildDeltas(error) &&
                          WriteChanges(error) && SummariseVersions() &&
                          (options_.dryRun || Commit(error)) &&
                          (options_.dryRun || options_.prune <= 0 || Prune(options_.prune));
        fs::remove_all(staging_, code);
        return done;
    }

  private:
    bool Fail(std::string* error, const std::string& text) {
        *error = text;
        return false;
    }

    bool CheckOptions(std::string* error) {
        if (!EncodeVersion(options_.version, &versionNumber_)) {
            return Fail(error, "--version must be up to three numbers below 1000 (1.2.0), not '" +
                                   options_.version + "'");
        }
        if (options_.product.empty() ||
            options_.product.find_first_of("<>&\"'") != std::string::npos) {
            return Fail(error, "--product must be a plain name");
        }
        for (const DistributionLayout& entry : options_.distributions) {
            for (const std::string* text : {&entry.name, &entry.title, &entry.restrictedFile}) {
                if (const std::string problem = ManifestTextProblem(*text); !problem.empty()) {
                    return Fail(error, "distribution " + entry.name + ": " + problem);
                }
            }
        }
        if (const std::string problem = ManifestTextProblem(options_.product); !problem.empty()) {
            return Fail(error, "--product: " + problem);
        }
        std::set<std::string> versions{options_.version};
        for (const VersionTree& from : options_.from) {
            if (!ValidVersionName(from.version) || !versions.insert(from.version).second) {
                return Fail(error, "--from " + from.version +
                                       ": each version once, letters, digits, '.', '_' and '-'");
            }
        }
        const std::string& manifest = options_.manifestPath;
        if (manifest.empty() || manifest.find("..") != std::string::npos ||
            manifest.find('\\') != std::string::npos) {
            return Fail(error, "--manifest-path must be a path below the served root");
        }
        manifestPath_ = manifest.front() == '/' ? manifest.substr(1) : manifest;
        out_ = options_.outDirectory;
        // "out/" would put the staging directory inside the output directory.
        while (out_.size() > 1 && out_.back() == '/') {
            out_.pop_back();
        }
        if (options_.newDirectory.empty() || out_.empty()) {
            return Fail(error, "a new version's directory and an output directory are needed");
        }
        return true;
    }

    bool ReadTrees(std::string* error) {
        if (!ReadReleaseTree(options_.newDirectory, true, &newTree_, error)) {
            return false;
        }
        oldTrees_.resize(options_.from.size());
        for (size_t i = 0; i < options_.from.size(); ++i) {
            if (!ReadReleaseTree(options_.from[i].directory, false, &oldTrees_[i], error)) {
                return false;
            }
            if (oldTrees_[i].root == newTree_.root) {
                return Fail(error, "--from " + options_.from[i].version +
                                       " is the new version's own directory");
            }
        }
        std::error_code code;
        const std::string out = fs::weakly_canonical(out_, code).string();
        if (code) {
            return Fail(error, out_ + ": not a usable output directory");
        }
        outCanonical_ = out;
        std::vector<const ReleaseTree*> inputs{&newTree_};
        for (const ReleaseTree& tree : oldTrees_) {
            inputs.push_back(&tree);
        }
        for (const ReleaseTree* input : inputs) {
            if (IsSameOrInside(out, input->root) || IsSameOrInside(input->root, out)) {
                return Fail(error, out_ + ": the output directory and the tree " + input->root +
                                       " must not contain one another");
            }
        }
        if (newTree_.files.empty()) {
            return Fail(error, options_.newDirectory + ": the new version has no files");
        }
        return true;
    }

    // What is served now: its names stay untouched, and a release that would take it over by
    // mistake (another product, a lower version, unsigned after signed) is refused.
    bool CheckLiveRelease(std::string* error) {
        outExists_ = platform::IsDirectory(out_.c_str()) || platform::FileExists(out_.c_str());
        const std::string manifest = out_ + "/" + manifestPath_;
        if (!outExists_ || !platform::FileExists(manifest.c_str())) {
            return true;
        }
        if (options_.signingKey == nullptr &&
            platform::FileExists(SignatureFilePath(manifest).c_str()) && !options_.allowUnsigned) {
            return Fail(error, out_ +
                                   " serves a signed release: sign this one too (--key), or "
                                   "give --unsigned to publish it unsigned and remove the "
                                   "signature");
        }
        VerifyOptions read;
        read.outDirectory = out_;
        read.manifestPath = manifestPath_;
        read.namesOnly = true;
        VerifyReport report;
        std::string unreadable;
        if (!VerifyRelease(read, &report, &unreadable)) {
            return true;  // a broken live release is what a new one repairs
        }
        if (FoldCase(report.product) != FoldCase(options_.product) && !options_.allowOtherProduct) {
            return Fail(error, out_ + " serves the product '" + report.product + "', not '" +
                                   options_.product +
                                   "'; give --allow-other-product to replace it");
        }
        if (report.version > versionNumber_ && !options_.allowLowerVersion) {
            return Fail(error, out_ + " serves a higher version (" +
                                   DecodedVersion(report.version) + ") than " + options_.version +
                                   "; give --allow-lower-version to go back");
        }
        liveNames_ = std::move(report.named);
        return true;
    }

    static std::string DecodedVersion(int32_t version) {
        return std::to_string(version / 1000000) + "." + std::to_string(version / 1000 % 1000) +
               "." + std::to_string(version % 1000);
    }

    bool CheckTrees(std::string* error) {
        for (const TreeFile& file : newTree_.files) {
            if (file.size > kLargestFile) {
                return Fail(error, file.path + ": 2 GiB or more, larger than the patcher can hold");
            }
            if (!options_.timeStamp && ManifestTimeStamp(file.lastWrite).empty()) {
                return Fail(error, file.path +
                                       ": last written before 1980 or after 2038, which the "
                                       "patcher's clock cannot hold; give --timestamp");
            }
        }
        if (options_.timeStamp && ManifestTimeStamp(*options_.timeStamp).empty()) {
            return Fail(error, "--timestamp must lie between 1980 and 2038");
        }
        for (const DistributionLayout& layoutEntry : options_.distributions) {
            for (const std::string& path : layoutEntry.paths) {
                if (!AnyFileBelow(path)) {
                    return Fail(error, "distribution " + layoutEntry.name + ": " + path +
                                           " names nothing in the new version");
                }
            }
            if (!layoutEntry.restrictedFile.empty() && AnyFileBelow(layoutEntry.restrictedFile)) {
                return Fail(error, "distribution " + layoutEntry.name + ": its key file " +
                                       layoutEntry.restrictedFile +
                                       " is part of the release, so every player would have it");
            }
        }
        return true;
    }

    bool AnyFileBelow(const std::string& path) const {
        const std::string folded = FoldCase(path);
        for (const TreeFile& file : newTree_.files) {
            const std::string name = FoldCase(file.path);
            if (name == folded || (name.size() > folded.size() && name[folded.size()] == '/' &&
                                   name.compare(0, folded.size(), folded) == 0)) {
                return true;
            }
        }
        return false;
    }

    bool PlanFiles(std::string* error) {
        std::set<std::string> topLevel;
        for (const TreeFile& file : newTree_.files) {
            if (file.path.find('/') == std::string::npos) {
                topLevel.insert(FoldCase(file.path));
            }
        }
        files_.resize(newTree_.files.size());
        for (size_t i = 0; i < newTree_.files.size(); ++i) {
            NewFile& file = files_[i];
            file.tree = &newTree_.files[i];
            file.manifest.path = file.tree->path;
            file.manifest.size = static_cast<uint32_t>(file.tree->size);
            file.manifest.timeStamp =
                ManifestTimeStamp(options_.timeStamp ? *options_.timeStamp : file.tree->lastWrite);
            file.manifest.distribution = DistributionOf(options_.distributions, file.tree->path);
            file.manifest.localName = StagedName(file.tree->path, patcherName_);
            if (!file.manifest.localName.empty() &&
                topLevel.count(FoldCase(file.manifest.localName))) {
                return Fail(error, file.tree->path + " is installed as " + file.manifest.localName +
                                       ", which the new version also holds");
            }
            file.servedPath = file.tree->path;  // the content layout renames it once hashed
        }
        for (size_t o = 0; o < oldTrees_.size(); ++o) {
            std::map<std::string, const TreeFile*> byName;
            for (const TreeFile& old : oldTrees_[o].files) {
                byName.emplace(FoldCase(old.path), &old);
            }
            for (size_t i = 0; i < files_.size(); ++i) {
                const auto found = byName.find(FoldCase(files_[i].tree->path));
                if (found != byName.end()) {
                    DeltaJob job;
                    job.newIndex = i;
                    job.old = found->second;
                    job.fromVersion = options_.from[o].version;
                    job.servedPath = DeltaServedPath(files_[i], job.fromVersion);
                    candidates_.push_back(job);
                }
            }
        }
        return true;
    }

    std::string DeltaServedPath(const NewFile& file, const std::string& version) const {
        const std::string name = FileNameOf(file.tree->path) + ".from-" + version + ".delta";
        return Joined(DirectoryOf(file.tree->path), name);
    }

    // Plain layout: every served name must be distinct regardless of letter case, and no file
    // may stand where another needs a directory. The content layout names data by hash below
    // one directory of its own.
    bool CheckServedNames(std::string* error) {
        std::map<std::string, std::string> names;
        std::set<std::string> directories;
        auto add = [&](const std::string& path) {
            const std::string folded = FoldCase(path);
            if (!names.emplace(folded, path).second || directories.count(folded)) {
                return Fail(error, path + ": served name taken twice");
            }
            for (size_t slash = folded.find('/'); slash != std::string::npos;
                 slash = folded.find('/', slash + 1)) {
                directories.insert(folded.substr(0, slash));
                if (names.count(folded.substr(0, slash))) {
                    return Fail(error, path + ": served name lies below a file of the same name");
                }
            }
            return true;
        };
        // The manifest beside the one folder that holds every release's data; the plain
        // layout's names below are those inside this release's folder.
        if (!add(manifestPath_) || !add(kHistoryDirectory) ||
            !add(options_.contentAddressed ? kContentDirectory : kReleaseDirectory)) {
            return false;
        }
        if (options_.contentAddressed) {
            return true;
        }
        names.clear();
        directories.clear();
        for (const VersionTree& changes : options_.changes) {
            if (!add(ChangesServedPath(changes.version))) {
                return false;
            }
        }
        for (const NewFile& file : files_) {
            if (!add(file.servedPath)) {
                return false;
            }
        }
        for (const DeltaJob& job : candidates_) {
            if (!add(job.servedPath)) {
                return false;
            }
        }
        return true;
    }

    // Where a served path is staged: the plain layout's data lies in one folder that becomes
    // the release's own folder below kReleaseDirectory, the content layout's at its final name.
    std::string StagingPathOf(const std::string& servedPath) const {
        return options_.contentAddressed ? staging_ + "/" + servedPath
                                         : staging_ + "/" + kPendingDirectory + "/" + servedPath;
    }

    std::string ChangesServedPath(const std::string& version) const {
        return "changes/" + (version.empty() ? options_.version : version) + ".txt";
    }

    bool StageFile(const std::string& servedPath, std::string_view bytes, std::string* error) {
        if (options_.dryRun) {
            return true;
        }
        {
            // Content-named data that two files share is written once.
            platform::MutexLock lock(errorMutex_);
            if (!stagedNames_.insert(servedPath).second) {
                return true;
            }
        }
        const std::string target = StagingPathOf(servedPath);
        if (!WriteWholeFile(target, bytes)) {
            const std::string reason = SystemReason();
            platform::MutexLock lock(errorMutex_);
            *error = target + ": cannot be written" + reason;
            return false;
        }
        platform::MutexLock lock(errorMutex_);
        staged_.push_back(servedPath);
        return true;
    }

    bool ReadInput(const TreeFile& file, std::string* bytes, std::string* error) {
        if (ReadWholeFile(file.hostPath, bytes) && bytes->size() == file.size) {
            return true;
        }
        platform::MutexLock lock(errorMutex_);
        *error =
            file.hostPath + ": cannot be read" + SystemReason() + " (or changed while publishing)";
        return false;
    }

    bool CompressOne(NewFile& file, std::string* error) {
        std::string bytes;
        if (!ReadInput(*file.tree, &bytes, error)) {
            return false;
        }
        file.manifest.crc = Crc32::Extend(0, bytes.data(), bytes.size());
        file.manifest.sha256 = Sha256Hex(bytes);
        std::optional<std::string> gz = Gzip(bytes, kDataCompressionLevel);
        if (!gz) {
            platform::MutexLock lock(errorMutex_);
            *error = file.tree->path + ": compression failed";
            return false;
        }
        // Data that does not shrink goes out as it is.
        file.manifest.compressed = gz->size() < bytes.size();
        const std::string& served = file.manifest.compressed ? *gz : bytes;
        file.manifest.downloadSize = static_cast<uint32_t>(served.size());
        if (options_.contentAddressed) {
            file.contentHash = Sha256Hex(served).substr(0, kContentHashDigits);
            file.manifest.remoteDirectory = std::string(kContentDirectory) + "/" +
                                            file.contentHash.substr(0, 2) + "/" + file.contentHash;
            file.servedPath = file.manifest.remoteDirectory + "/" + FileNameOf(file.tree->path);
        }
        progress_->bytesDone += bytes.size();
        progress_->filesDone += 1;
        return StageFile(file.servedPath, served, error);
    }

    bool ChecksumOld(DeltaJob& job, std::string* error) {
        std::string bytes;
        if (!ReadInput(*job.old, &bytes, error)) {
            return false;
        }
        job.oldCrc = Crc32::Extend(0, bytes.data(), bytes.size());
        return true;
    }

    bool CompressFiles(std::string* error) {
        std::vector<size_t> order(files_.size() + candidates_.size());
        std::iota(order.begin(), order.end(), 0);
        auto sizeOf = [&](size_t i) {
            return i < files_.size() ? files_[i].tree->size
                                     : candidates_[i - files_.size()].old->size;
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return sizeOf(a) > sizeOf(b); });
        for (const NewFile& file : files_) {
            progress_->bytesTotal += file.tree->size;
        }
        progress_->filesTotal += files_.size();
        return ParallelFor(order, threads_, [&](size_t i) {
            return i < files_.size() ? CompressOne(files_[i], error)
                                     : ChecksumOld(candidates_[i - files_.size()], error);
        });
    }

    // A --from tree identical to the new version would only make every player download the
    // manifest for nothing: most likely the wrong directory was given.
    bool CheckFromTrees(std::string* error) {
        for (size_t o = 0; o < oldTrees_.size(); ++o) {
            if (oldTrees_[o].files.size() != files_.size()) {
                continue;
            }
            size_t same = 0;
            for (const DeltaJob& job : candidates_) {
                const NewFile& file = files_[job.newIndex];
                if (job.fromVersion == options_.from[o].version &&
                    job.old->path == file.tree->path && job.oldCrc == file.manifest.crc &&
                    job.old->size == file.tree->size) {
                    ++same;
                }
            }
            if (same == files_.size()) {
                return Fail(error, "--from " + options_.from[o].version +
                                       " holds the same files as the new version");
            }
        }
        return true;
    }

    bool BuildOneDelta(DeltaJob& job, std::string* error) {
        NewFile& file = files_[job.newIndex];
        std::string oldBytes, newBytes;
        if (!ReadInput(*job.old, &oldBytes, error) || !ReadInput(*file.tree, &newBytes, error)) {
            return false;
        }
        ChosenDelta delta;
        std::string fault;
        const DeltaChoice choice =
            ChooseDelta(oldBytes, newBytes, options_.deltaFormats, &delta, &fault);
        if (choice == DeltaChoice::kFault) {
            platform::MutexLock lock(errorMutex_);
            *error = "the " + fault + " delta of " + file.tree->path + " from " + job.fromVersion +
                     " does not rebuild the new file: a fault of the delta encoder, nothing "
                     "published";
            return false;
        }
        progress_->bytesDone += newBytes.size();
        progress_->filesDone += 1;
        if (choice == DeltaChoice::kNone) {
            return true;  // the whole file serves
        }
        const std::string& gz = delta.served;
        if (!SavesEnough(file.manifest.downloadSize, gz.size(), options_.deltaThreshold)) {
            return true;
        }
        job.offered = true;
        job.servedSha256 = Sha256Hex(gz);
        job.offer.oldCrc = job.oldCrc;
        job.offer.downloadSize = static_cast<uint32_t>(gz.size());
        job.offer.totalSize = static_cast<uint32_t>(delta.data.size());
        if (delta.format != DeltaFormat::kCopyInsert) {
            job.offer.format = DeltaFormatName(delta.format);
        }
        if (options_.contentAddressed) {
            const std::string name = Sha256Hex(gz).substr(0, kContentHashDigits) + ".delta";
            job.offer.filePath = name;
            job.servedPath = file.manifest.remoteDirectory + "/" + name;
        } else {
            job.offer.filePath = FileNameOf(job.servedPath);
        }
        return StageFile(job.servedPath, gz, error);
    }

    bool BuildDeltas(std::string* error) {
        // One delta per distinct old version: the engine takes the first offer whose CRC is
        // the player's, and an old version that is the new one needs none.
        std::vector<size_t> order;
        std::set<std::pair<size_t, uint32_t>> seen;
        for (size_t i = 0; i < candidates_.size(); ++i) {
            const DeltaJob& job = candidates_[i];
            if (job.oldCrc == files_[job.newIndex].manifest.crc &&
                job.old->size == files_[job.newIndex].tree->size) {
                continue;
            }
            if (seen.emplace(job.newIndex, job.oldCrc).second) {
                order.push_back(i);
                progress_->bytesTotal += files_[job.newIndex].tree->size;
                progress_->filesTotal += 1;
            }
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return files_[candidates_[a].newIndex].tree->size >
                   files_[candidates_[b].newIndex].tree->size;
        });
        if (!ParallelFor(order, threads_,
                         [&](size_t i) { return BuildOneDelta(candidates_[i], error); })) {
            return false;
        }
        // Offers in the order the versions were given.
        for (const DeltaJob& job : candidates_) {
            if (job.offered) {
                files_[job.newIndex].manifest.deltas.push_back(job.offer);
                ++summary_->deltasOffered;
                summary_->deltaBytes += job.offer.downloadSize;
            } else if (seen.count({job.newIndex, job.oldCrc}) &&
                       job.oldCrc != files_[job.newIndex].manifest.crc) {
                ++summary_->deltasRefused;
            }
        }
        return true;
    }

    // Per older version: what its players see change, and what they download for it (the engine
    // takes the delta whose base CRC is the player's, else the whole file).
    bool SummariseVersions() {
        for (const NewFile& file : files_) {
            summary_->files += 1;
            summary_->bytes += file.tree->size;
            summary_->servedBytes += file.manifest.downloadSize;
        }
        for (size_t o = 0; o < oldTrees_.size(); ++o) {
            VersionChanges changes;
            changes.version = options_.from[o].version;
            std::set<std::string> kept;
            for (const NewFile& file : files_) {
                const DeltaJob* old = nullptr;
                for (const DeltaJob& job : candidates_) {
                    if (job.fromVersion == changes.version && &files_[job.newIndex] == &file) {
                        old = &job;
                    }
                }
                if (old == nullptr) {
                    ++changes.added;
                    changes.download += file.manifest.downloadSize;
                    continue;
                }
                kept.insert(FoldCase(old->old->path));
                if (old->oldCrc == file.manifest.crc && old->old->size == file.tree->size) {
                    continue;
                }
                ++changes.changed;
                uint64_t bytes = file.manifest.downloadSize;
                for (const DeltaOffer& offer : file.manifest.deltas) {
                    if (offer.oldCrc == old->oldCrc) {
                        bytes = offer.downloadSize;
                        break;
                    }
                }
                changes.download += bytes;
            }
            for (const TreeFile& file : oldTrees_[o].files) {
                changes.dropped += kept.count(FoldCase(file.path)) == 0 ? 1 : 0;
            }
            summary_->versions.push_back(changes);
        }
        return true;
    }

    bool WriteChanges(std::string* error) {
        for (const VersionTree& changes : options_.changes) {
            std::string text;
            if (!ReadWholeFile(changes.directory, &text)) {
                return Fail(error, changes.directory + ": cannot be read" + SystemReason());
            }
            int32_t version = versionNumber_;
            if (!changes.version.empty() && !EncodeVersion(changes.version, &version)) {
                return Fail(error, "--changes " + changes.version + ": not a version number");
            }
            const std::optional<std::string> gz = Gzip(text, kSmallCompressionLevel);
            if (!gz) {
                return Fail(error, changes.directory + ": compression failed");
            }
            ManifestChanges entry;
            entry.version = version;
            entry.size = static_cast<uint32_t>(text.size());
            entry.sha256 = Sha256Hex(text);
            const std::string served = options_.contentAddressed
                                           ? std::string(kContentDirectory) + "/" +
                                                 Sha256Hex(*gz).substr(0, kContentHashDigits) +
                                                 ".txt"
                                           : ChangesServedPath(changes.version);
            entry.remotePath = served;
            if (!StageFile(served, *gz, error)) {
                return false;
            }
            model_.changes.push_back(entry);
        }
        return true;
    }

    // Files of the older versions that the new one no longer has, as Delete entries. Names the
    // new version uses as a file or a directory, names the manifest cannot carry and the staged
    // names are left out.
    void AddDroppedFiles() {
        std::set<std::string> newFiles, newDirectories;
        for (const NewFile& file : files_) {
            const std::string folded = FoldCase(file.tree->path);
            newFiles.insert(folded);
            for (size_t slash = folded.find('/'); slash != std::string::npos;
                 slash = folded.find('/', slash + 1)) {
                newDirectories.insert(folded.substr(0, slash));
            }
        }
        std::map<std::string, std::string> dropped;  // folded → as stored
        for (const ReleaseTree& tree : oldTrees_) {
            for (const TreeFile& file : tree.files) {
                const std::string folded = FoldCase(file.path);
                bool conflicts = newFiles.count(folded) > 0 || newDirectories.count(folded) > 0;
                for (size_t slash = folded.find('/'); slash != std::string::npos && !conflicts;
                     slash = folded.find('/', slash + 1)) {
                    conflicts = newFiles.count(folded.substr(0, slash)) > 0;
                }
                if (!conflicts && ManifestTextProblem(file.path).empty() &&
                    WindowsNameProblem(FileNameOf(file.path)).empty() &&
                    StagedName(file.path, patcherName_).empty()) {
                    dropped.emplace(folded, file.path);
                }
            }
        }
        for (const auto& [folded, path] : dropped) {
            ManifestFile entry;
            entry.path = path;
            entry.deleted = true;
            entry.distribution = DistributionOf(options_.distributions, path);
            model_.files.push_back(entry);
        }
    }

    // The plain layout's data moves into a folder named by the release's version and content:
    // a new release never writes under a name that a live manifest uses for other bytes.
    void PlaceInReleaseFolder() {
        std::string digest = Sha256Hex(ManifestXml(model_));
        for (const DeltaJob& job : candidates_) {
            digest += job.servedSha256;
        }
        releaseFolder_ = std::string(kReleaseDirectory) + "/" + options_.version + "-" +
                         Sha256Hex(digest).substr(0, kReleaseHashDigits);
        for (ManifestFile& file : model_.files) {
            const std::string directory = DirectoryOf(file.path);
            file.remoteDirectory =
                UrlName(directory.empty() ? releaseFolder_ : releaseFolder_ + "/" + directory);
        }
        for (ManifestChanges& changes : model_.changes) {
            changes.remotePath = releaseFolder_ + "/" + changes.remotePath;
        }
    }

    bool Commit(std::string* error) {
        model_.product = options_.product;
        model_.version = versionNumber_;
        model_.distributions = options_.distributions;
        model_.mirrors = options_.mirrors;
        for (NewFile& file : files_) {
            model_.files.push_back(file.manifest);
        }
        AddDroppedFiles();
        if (!options_.contentAddressed) {
            PlaceInReleaseFolder();
        }
        const std::string xml = ManifestXml(model_);
        if (xml.size() > kManifestRoom) {
            return Fail(error, "the manifest would be " + std::to_string(xml.size()) +
                                   " bytes, more than the " + std::to_string(kManifestRoom) +
                                   " bytes the patcher takes");
        }
        // The last guard against a release every player would refuse: the engine's own parser.
        if (const std::string problem = ManifestProblem(xml); !problem.empty()) {
            return Fail(error, problem + "; nothing published");
        }
        ManifestSigning signing;
        if (options_.signingKey != nullptr && !PlanSigning(&signing, error)) {
            return false;
        }
        const ManifestSigning* sign = options_.signingKey != nullptr ? &signing : nullptr;
        if (!outExists_) {
            // A new output directory appears whole, manifest and signature included, in one
            // rename.
            if (!MoveReleaseFolder(staging_, error) || !KeepInHistory(staging_, xml, error) ||
                !SwitchServedManifest(xml, staging_ + "/" + manifestPath_, sign, false, error)) {
                return false;
            }
            if (!EnsureDirectories(DirectoryOf(outCanonical_)) ||
                !platform::RenameFile(staging_.c_str(), out_.c_str())) {
                return Fail(error,
                            out_ + ": the release cannot be moved into place" + SystemReason());
            }
            return true;
        }
        // Over a live release: the data first, under names the live manifest does not use for
        // other bytes, then the manifest and its signature switch.
        if (!MoveReleaseFolder(out_, error) || !MoveContentIn(error) ||
            !KeepInHistory(out_, xml, error)) {
            return false;
        }
        return SwitchServedManifest(xml, out_ + "/" + manifestPath_, sign, options_.allowUnsigned,
                                    error);
    }

    // Every published manifest is kept as history/NNNNNN.xml.gz, numbered in publishing order:
    // --prune keeps what the last releases name.
    bool KeepInHistory(const std::string& root, const std::string& xml, std::string* error) {
        const std::vector<std::string> history = HistoryOf(out_);
        int next = 1;
        if (!history.empty()) {
            next = std::atoi(history.back().c_str()) + 1;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%06d.xml.gz", next);
        const std::string path = root + "/" + kHistoryDirectory + "/" + name;
        const std::optional<std::string> gz = Gzip(xml, kSmallCompressionLevel);
        if (!gz || !WriteWholeFile(path, *gz)) {
            return Fail(error, path + ": cannot be written" + SystemReason());
        }
        return true;
    }

    // The history files below root's history folder, oldest first.
    static std::vector<std::string> HistoryOf(const std::string& root) {
        std::vector<std::string> names;
        std::error_code code;
        for (const auto& entry : fs::directory_iterator(root + "/" + kHistoryDirectory, code)) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 13 && name.compare(6, 7, ".xml.gz") == 0 &&
                name.find_first_not_of("0123456789") == 6) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // After a publish: what none of the last `keep` releases names goes, and so do leftover
    // staging folders. Folders are renamed out of the way first, so that a prune killed midway
    // never leaves a part of a folder under a name a later release would reuse.
    bool Prune(int keep) {
        std::vector<std::string> history = HistoryOf(out_);
        // The release just replaced counts among the last ones even when it predates the history.
        std::set<std::string> kept;
        if (keep >= 2) {
            kept.insert(liveNames_.begin(), liveNames_.end());
        }
        for (size_t i = history.size() > static_cast<size_t>(keep) ? history.size() - keep : 0;
             i < history.size(); ++i) {
            VerifyOptions read;
            read.outDirectory = out_;
            read.manifestPath = std::string(kHistoryDirectory) + "/" + history[i];
            read.namesOnly = true;
            VerifyReport report;
            std::string unreadable;
            if (!VerifyRelease(read, &report, &unreadable)) {
                return true;  // what it names is unknown: nothing can go
            }
            kept.insert(report.named.begin(), report.named.end());
        }
        auto keptBelow = [&](const std::string& folder) {
            const auto at = kept.lower_bound(folder + "/");
            return at != kept.end() && at->compare(0, folder.size() + 1, folder + "/") == 0;
        };
        std::error_code code;
        for (const auto& entry : fs::directory_iterator(out_ + "/" + kReleaseDirectory, code)) {
            const std::string name = entry.path().filename().string();
            if (name.front() != '.' && keptBelow(std::string(kReleaseDirectory) + "/" + name)) {
                continue;
            }
            RemoveAside(entry.path().string());
        }
        std::vector<fs::path> unnamed;
        for (const auto& entry :
             fs::recursive_directory_iterator(out_ + "/" + kContentDirectory, code)) {
            const std::string relative = fs::relative(entry.path(), out_, code).string();
            if (entry.is_regular_file() && !kept.count(relative)) {
                unnamed.push_back(entry.path());
            }
        }
        for (const fs::path& path : unnamed) {
            summary_->pruned += fs::remove(path, code) ? 1 : 0;
        }
        for (size_t i = 0; i + keep < history.size(); ++i) {
            fs::remove(out_ + "/" + kHistoryDirectory + "/" + history[i], code);
        }
        const std::string stagingPrefix = fs::path(out_).filename().string() + ".staging-";
        for (const auto& entry :
             fs::directory_iterator(fs::path(outCanonical_).parent_path(), code)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(stagingPrefix, 0) == 0 && entry.path().string() != staging_) {
                RemoveAside(entry.path().string());
            }
        }
        return true;
    }

    void RemoveAside(const std::string& path) {
        const fs::path aside =
            fs::path(path).parent_path() / (".pruned-" + fs::path(path).filename().string());
        std::error_code code;
        if (fs::path(path).filename().string().rfind(".pruned-", 0) != 0) {
            fs::rename(path, aside, code);
        }
        fs::remove_all(code ? fs::path(path) : aside, code);
        ++summary_->pruned;
    }

    // The plain layout's staged folder to its release folder below root. A folder of that name
    // holds these very bytes (the name is derived from them, and folders only ever arrive or
    // leave whole): it stays as it is, for a player may be fetching from it.
    bool MoveReleaseFolder(const std::string& root, std::string* error) {
        if (options_.contentAddressed) {
            return true;
        }
        const std::string target = root + "/" + releaseFolder_;
        if (platform::IsDirectory(target.c_str())) {
            return true;
        }
        if (!EnsureDirectories(DirectoryOf(target)) ||
            !platform::RenameFile((staging_ + "/" + kPendingDirectory).c_str(), target.c_str())) {
            return Fail(error, target + ": cannot be moved into place" + SystemReason());
        }
        return true;
    }

    // Content-named data: a name already served holds the same bytes, so a rename over it
    // changes nothing a player can see.
    bool MoveContentIn(std::string* error) {
        if (!options_.contentAddressed) {
            return true;
        }
        platform::MutexLock lock(errorMutex_);  // the workers have ended: never contended
        std::sort(staged_.begin(), staged_.end());
        for (const std::string& path : staged_) {
            const std::string target = out_ + "/" + path;
            if (!EnsureDirectories(DirectoryOf(target)) ||
                !platform::RenameFile(StagingPathOf(path).c_str(), target.c_str())) {
                return Fail(error, target + ": cannot be written" + SystemReason());
            }
        }
        return true;
    }

    // The stamp of this release: a serial above the previous signed release's, an expiry ahead.
    bool PlanSigning(ManifestSigning* signing, std::string* error) {
        const std::optional<ReleaseStamp> previous =
            PreviousReleaseStamp(out_ + "/" + manifestPath_);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        uint64_t serial =
            options_.serial.value_or(previous ? previous->serial + 1 : static_cast<uint64_t>(now));
        if (previous && serial <= previous->serial) {
            return Fail(error, "--serial " + std::to_string(serial) +
                                   " is not above the published release's " +
                                   std::to_string(previous->serial));
        }
        const int64_t expires = options_.expires.value_or(now + kDefaultValidSeconds);
        ReleaseStamp readBack;
        if (expires <= now ||
            !ParseReleaseStamp(FormatReleaseStamp({serial, expires}), &readBack)) {
            return Fail(error, "--expires must lie in the future, before the year 10000");
        }
        signing->key = options_.signingKey;
        signing->stamp = {serial, expires};
        return true;
    }

    static constexpr const char* kContentDirectory = "c";
    static constexpr const char* kHistoryDirectory = "history";
    // The plain layout's release folders, and the folder of the release being staged.
    static constexpr const char* kReleaseDirectory = "r";
    static constexpr const char* kPendingDirectory = "release";
    static constexpr size_t kReleaseHashDigits = 12;

    const PublishOptions& options_;
    PublishProgress* progress_;
    PublishSummary* summary_;
    int threads_ = 1;
    std::string patcherName_;
    int32_t versionNumber_ = 0;
    std::string manifestPath_;
    std::string out_;  // the output directory without a trailing slash
    std::string outCanonical_;
    std::string staging_;
    bool outExists_ = false;
    std::string releaseFolder_;  // plain layout: "r/1.2.0-<hash>"
    // What the release being published over names, when there is one.
    std::vector<std::string> liveNames_;
    ReleaseTree newTree_;
    std::vector<ReleaseTree> oldTrees_;
    std::vector<NewFile> files_;
    std::vector<DeltaJob> candidates_;
    ManifestModel model_;

    platform::Mutex errorMutex_;  // also guards *error while the workers run
    std::vector<std::string> staged_ GUARDED_BY(errorMutex_);
    std::set<std::string> stagedNames_ GUARDED_BY(errorMutex_);
};

}  // namespace

std::string StagedName(const std::string& path, const std::string& patcherName) {
    if (path.find('/') != std::string::npos || patcherName.empty()) {
        return "";
    }
    if (FoldCase(path) == kLibraryName) {
        return kStagedLibraryName;
    }
    // The game executable sits beside the patcher under the patcher's name with ".ree"; a new
    // one is staged with an underscore for the first letter and swapped in at the next start.
    const std::string game = patcherName.substr(0, patcherName.find('.')) + ".ree";
    if (FoldCase(path) == FoldCase(game) && game.size() > 1) {
        return "_" + game.substr(1);
    }
    return "";
}

bool Publish(const PublishOptions& options, PublishProgress* progress, PublishSummary* summary,
             std::string* error) {
    PublishProgress unused;
    PublishSummary ignored;
    *(summary != nullptr ? summary : &ignored) = PublishSummary{};
    return Publication(options, progress != nullptr ? progress : &unused,
                       summary != nullptr ? summary : &ignored)
        .Run(error);
}

}  // namespace publish
