// The publish runs in steps, each a function below: check the options and read the trees
// (nothing written yet), plan the served names, compress the new files and checksum the old ones
// on every core, build and verify the deltas on every core, write the change texts, and commit:
// the staged data files move into the output directory and the manifest comes last.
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

#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/sha256.h"
#include "patcher/transfer/crc32.h"
#include "platform/file.h"
#include "publish/delta_choice.h"
#include "publish/file_io.h"
#include "publish/gzip_writer.h"
#include "publish/manifest_writer.h"
#include "publish/release_tree.h"
#include "publish/served_manifest.h"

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

uint32_t Crc32(std::string_view bytes) {
    return Crc32::Extend(0, bytes.data(), bytes.size());
}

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
            !CheckServedNames(error)) {
            return false;
        }
        staging_ = out_ + ".staging-" + std::to_string(getpid());
        std::error_code code;
        fs::remove_all(staging_, code);
        const bool done = CompressFiles(error) && CheckFromTrees(error) && BuildDeltas(error) &&
                          WriteChanges(error) && Commit(error);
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
        if (!add(manifestPath_)) {
            return false;
        }
        for (const VersionTree& changes : options_.changes) {
            if (!add(ChangesServedPath(changes.version))) {
                return false;
            }
        }
        if (options_.contentAddressed) {
            return add(kContentDirectory);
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

    std::string ChangesServedPath(const std::string& version) const {
        return "changes/" + (version.empty() ? options_.version : version) + ".txt";
    }

    bool StageFile(const std::string& servedPath, std::string_view bytes, std::string* error) {
        {
            // Content-named data that two files share is written once.
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!stagedNames_.insert(servedPath).second) {
                return true;
            }
        }
        if (!WriteWholeFile(staging_ + "/" + servedPath, bytes)) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            *error = staging_ + "/" + servedPath + ": cannot be written";
            return false;
        }
        std::lock_guard<std::mutex> lock(errorMutex_);
        staged_.push_back(servedPath);
        return true;
    }

    bool ReadInput(const TreeFile& file, std::string* bytes, std::string* error) {
        if (ReadWholeFile(file.hostPath, bytes) && bytes->size() == file.size) {
            return true;
        }
        std::lock_guard<std::mutex> lock(errorMutex_);
        *error = file.hostPath + ": cannot be read (or changed while publishing)";
        return false;
    }

    bool CompressOne(NewFile& file, std::string* error) {
        std::string bytes;
        if (!ReadInput(*file.tree, &bytes, error)) {
            return false;
        }
        file.manifest.crc = Crc32(bytes);
        file.manifest.sha256 = Sha256Hex(bytes);
        std::optional<std::string> gz = Gzip(bytes, kDataCompressionLevel);
        if (!gz) {
            std::lock_guard<std::mutex> lock(errorMutex_);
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
        job.oldCrc = Crc32(bytes);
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
            std::lock_guard<std::mutex> lock(errorMutex_);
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

    bool WriteChanges(std::string* error) {
        for (const VersionTree& changes : options_.changes) {
            std::string text;
            if (!ReadWholeFile(changes.directory, &text)) {
                return Fail(error, changes.directory + ": cannot be read");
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

    bool Commit(std::string* error) {
        model_.product = options_.product;
        model_.version = versionNumber_;
        model_.distributions = options_.distributions;
        for (NewFile& file : files_) {
            summary_->files += 1;
            summary_->bytes += file.tree->size;
            summary_->servedBytes += file.manifest.downloadSize;
            model_.files.push_back(file.manifest);
        }
        const std::string xml = ManifestXml(model_);
        if (xml.size() > kManifestRoom) {
            return Fail(error, "the manifest would be " + std::to_string(xml.size()) +
                                   " bytes, more than the " + std::to_string(kManifestRoom) +
                                   " bytes the patcher takes");
        }
        const std::string& out = out_;
        ManifestSigning signing;
        if (options_.signingKey != nullptr && !PlanSigning(&signing, error)) {
            return false;
        }
        const ManifestSigning* sign = options_.signingKey != nullptr ? &signing : nullptr;
        if (!platform::IsDirectory(out.c_str()) && !platform::FileExists(out.c_str())) {
            // A new output directory appears whole, manifest and signature included, in one
            // rename.
            if (!WriteServedManifest(xml, staging_ + "/" + manifestPath_, sign) ||
                !EnsureDirectories(DirectoryOf(outCanonical_)) ||
                !platform::RenameFile(staging_.c_str(), out.c_str())) {
                return Fail(error, out + ": the release cannot be moved into place");
            }
            return true;
        }
        // Over an earlier release: data first, so that the manifest never names a missing file.
        std::sort(staged_.begin(), staged_.end());
        for (const std::string& path : staged_) {
            const std::string target = out + "/" + path;
            if (!EnsureDirectories(DirectoryOf(target)) ||
                !platform::RenameFile((staging_ + "/" + path).c_str(), target.c_str())) {
                return Fail(error, target + ": cannot be written");
            }
        }
        if (!WriteServedManifest(xml, out + "/" + manifestPath_, sign)) {
            return Fail(error, out + "/" + manifestPath_ + ": cannot be written");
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
    ReleaseTree newTree_;
    std::vector<ReleaseTree> oldTrees_;
    std::vector<NewFile> files_;
    std::vector<DeltaJob> candidates_;
    ManifestModel model_;

    std::mutex errorMutex_;  // guards *error and staged_ while the workers run
    std::vector<std::string> staged_;
    std::set<std::string> stagedNames_;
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
