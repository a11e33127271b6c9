// The manifest is read with libxml2 without network access or entity expansion; its remote
// paths are composed as the engine composes them (directory names, a File's RemotePath as its
// directory, a DeltaFile's FilePath below the file's directory).
#include "publish/verify.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "patcher/install/crc32.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/key_files.h"
#include "patcher/signing/signing.h"
#include "publish/engine_rebuild.h"
#include "publish/file_io.h"
#include "publish/gzip_writer.h"
#include "publish/manifest_writer.h"
#include "publish/release_tree.h"

namespace publish {
namespace {

constexpr size_t kManifestRoom = kManifestMaxInflatedBytes;

// libxml2 hands back an allocated copy, so it is moved into a std::string and freed here. An
// absent attribute gives nullopt, which callers keep apart from an attribute that is present but
// empty.
std::optional<std::string> Attribute(xmlNode* element, const char* name) {
    xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// A missing or non-numeric attribute reads as 0, which the size checks on DownloadSize take as
// "not stated". Parsing in 64 bits and keeping the low 32 accepts signed and unsigned spellings
// alike: "-1" and "4294967295" both give 0xFFFFFFFF.
uint32_t Number(xmlNode* element, const char* name) {
    const std::optional<std::string> text = Attribute(element, name);
    return text ? static_cast<uint32_t>(std::strtoll(text->c_str(), nullptr, 10)) : 0;
}

// The type test skips the text and comment nodes that libxml2 keeps between elements. Names match
// in any letter case.
bool IsElement(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Served paths as the server finds them on disk: the manifest's names are URL-escaped.
std::string Join(const std::string& directory, const std::string& name) {
    // Only name is decoded: directory is either empty or the result of an earlier Join, and
    // decoding it again could change a name that holds an escape character. Backslashes are turned
    // after decoding, so escaped ones become separators too: "data" and "sub\x.bin" give
    // "data/sub/x.bin".
    const std::string decoded = FromUrlName(name);
    std::string path = directory.empty() ? decoded : directory + "/" + decoded;
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    return path;
}

// Walks the manifest tree and checks what it names against the served files, adding counts, names
// and problems to the report. ReadOldTrees has to run before Walk, because a delta met without old
// files gets only its size checks. The options and the report are borrowed and must outlive the
// object.
class ReleaseCheck {
  public:
    ReleaseCheck(const VerifyOptions& options, VerifyReport* report)
        : options_(options), report_(report) {}

    // Indexes the old versions by folded path, so that CheckDelta finds them whatever the letter
    // case. One unreadable tree fails the whole call.
    bool ReadOldTrees(std::string* error) {
        for (const VersionTree& from : options_.from) {
            ReleaseTree tree;
            if (!ReadReleaseTree(from.directory, false, &tree, error)) {
                return false;
            }
            for (const TreeFile& file : tree.files) {
                // The same path may occur in several old versions. All are kept, since only the
                // CRC in a delta tells which one it applies to.
                oldFiles_[FoldCase(file.path)].push_back(file.hostPath);
            }
        }
        return true;
    }

    // Descends recursively, with directory as the served path built so far. Distribution and
    // Product start again from the root. Elements with other names are passed over together with
    // their children.
    void Walk(xmlNode* parent, const std::string& directory) {
        for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
            if (IsElement(node, "Distribution") || IsElement(node, "Product")) {
                Walk(node, "");
            } else if (IsElement(node, "Directory")) {
                const std::string name = Attribute(node, "Name").value_or("");
                const std::optional<std::string> remote = Attribute(node, "RemotePath");
                // A RemotePath replaces the inherited path instead of extending it, and the
                // children inherit the result. Below "data", Name "maps" gives "data/maps", while
                // RemotePath "x/y" gives just "x/y".
                Walk(node, remote ? Join("", *remote) : Join(directory, name));
            } else if (IsElement(node, "File")) {
                // A Delete entry names a file players are to lose; nothing is served for it.
                const std::optional<std::string> deleted = Attribute(node, "Delete");
                if (!deleted || strcasecmp(deleted->c_str(), "true") != 0) {
                    CheckFile(node, directory);
                }
            } else if (IsElement(node, "Changes")) {
                CheckChanges(node);
            }
        }
    }

  private:
    void Problem(const std::string& text) { report_->problems.push_back(text); }

    // The served bytes of path, decompressed when compressed; checks the served size.
    std::optional<std::string> Fetch(const std::string& path, bool compressed,
                                     uint32_t downloadSize) {
        // Recorded before any reading, so the list also holds paths that turn out to be missing.
        report_->named.push_back(path);
        if (options_.namesOnly) {
            // Callers get the same nullopt as for a failed fetch, but no problem is reported.
            return std::nullopt;
        }
        std::string served;
        if (!ReadWholeFile(options_.outDirectory + "/" + path, &served)) {
            Problem(path + ": missing");
            return std::nullopt;
        }
        // Compares the bytes as served, before decompression. A mismatch does not end the fetch,
        // so the content checks still run and may report a second problem for the same path.
        if (downloadSize != 0 && served.size() != downloadSize) {
            Problem(path + ": " + std::to_string(served.size()) + " bytes served, manifest says " +
                    std::to_string(downloadSize));
        }
        if (!compressed) {
            return served;
        }
        std::optional<std::string> bytes = Gunzip(served, 0);
        if (!bytes) {
            Problem(path + ": not a gzip stream");
        }
        return bytes;
    }

    // Checks one file in its decompressed form, then uses those bytes as the target its deltas
    // must reproduce.
    void CheckFile(xmlNode* element, const std::string& directory) {
        ++report_->files;
        const std::string name = Attribute(element, "Name").value_or("");
        const std::optional<std::string> remote = Attribute(element, "RemotePath");
        const std::string remoteDirectory = remote ? Join("", *remote) : directory;
        const std::string path = Join(remoteDirectory, name);
        const std::optional<std::string> compressedText = Attribute(element, "Compressed");
        // A file counts as compressed unless the attribute says "false". CheckChanges has the
        // opposite default.
        const bool compressed =
            !compressedText || strcasecmp(compressedText->c_str(), "false") != 0;
        const std::optional<std::string> bytes =
            Fetch(path, compressed, Number(element, "DownloadSize"));
        if (!bytes) {
            // The loop runs only in names-only mode, where CheckDelta is never reached and the
            // delta paths must be listed here. After a failed fetch it does nothing: without the
            // new file there is no target, so its deltas are neither counted nor checked.
            for (xmlNode* node = element->children; node != nullptr && options_.namesOnly;
                 node = node->next) {
                if (IsElement(node, "DeltaFile")) {
                    report_->named.push_back(
                        Join(remoteDirectory, Attribute(node, "FilePath").value_or("")));
                }
            }
            return;
        }
        const uint32_t crc = Number(element, "CRC");
        // TotalSize and CRC describe the decompressed bytes, unlike DownloadSize. After a mismatch
        // the deltas are still checked, against the bytes actually served.
        if (bytes->size() != Number(element, "TotalSize") ||
            Crc32::Extend(0, bytes->data(), bytes->size()) != crc) {
            Problem(path + ": size or CRC differs from the manifest");
        }
        for (xmlNode* node = element->children; node != nullptr; node = node->next) {
            if (IsElement(node, "DeltaFile")) {
                // The delta is fetched below the remote directory, but the old file is looked up
                // under the inherited one. With directory "data", RemotePath "v2" and Name
                // "a.bin", the file is served as "v2/a.bin" and its old version sought as
                // "data/a.bin".
                CheckDelta(node, remoteDirectory, Join(directory, name), *bytes);
            }
        }
    }

    void CheckDelta(xmlNode* element, const std::string& remoteDirectory,
                    const std::string& localPath, const std::string& target) {
        ++report_->deltas;
        const std::string path = Join(remoteDirectory, Attribute(element, "FilePath").value_or(""));
        const std::optional<std::string> delta = Fetch(path, true, Number(element, "DownloadSize"));
        if (!delta) {
            return;
        }
        // TotalSize is the length of the decompressed delta, not of the file it rebuilds. A delta
        // of the wrong length is not tried.
        if (delta->size() != Number(element, "TotalSize")) {
            Problem(path + ": delta size differs from the manifest");
            return;
        }
        // This CRC belongs to the old file the delta starts from, not to the delta.
        const uint32_t oldCrc = Number(element, "CRC");
        const auto candidates = oldFiles_.find(FoldCase(localPath));
        // Having no old version at this path is no problem; the delta then stays out of
        // deltasRebuilt.
        if (candidates == oldFiles_.end()) {
            return;
        }
        // Unreadable files and other versions are passed over. The first file with the right CRC
        // settles the check, and later candidates are not tried.
        for (const std::string& hostPath : candidates->second) {
            std::string old;
            if (!ReadWholeFile(hostPath, &old) ||
                Crc32::Extend(0, old.data(), old.size()) != oldCrc) {
                continue;
            }
            const std::optional<std::string> format = Attribute(element, "Format");
            const std::optional<std::string> rebuilt = RebuildWithEngine(
                old, *delta, ParseDeltaFormat(format ? format->c_str() : nullptr), target.size());
            if (!rebuilt || *rebuilt != target) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, then return
                Problem(path + ": does not rebuild " + localPath + " from " + hostPath);
            }
            ++report_->deltasRebuilt;
            return;
        }
    }

    // Change texts hang off the root: RemotePath is the whole served path, and no directory is
    // inherited.
    void CheckChanges(xmlNode* element) {
        ++report_->changes;
        const std::string path = Join("", Attribute(element, "RemotePath").value_or(""));
        const std::optional<std::string> compressedText = Attribute(element, "Compressed");
        const bool compressed = compressedText && strcasecmp(compressedText->c_str(), "true") == 0;
        // The 0 turns off the served-size check in Fetch, because DownloadSize is compared below
        // with the text after any decompression.
        const std::optional<std::string> text = Fetch(path, compressed, 0);
        const uint32_t size = Number(element, "DownloadSize");
        if (text && size != 0 && text->size() != size) {
            Problem(path + ": change text size differs from the manifest");
        }
    }

    const VerifyOptions& options_;
    VerifyReport* report_;
    std::map<std::string, std::vector<std::string>> oldFiles_;  // folded path → host paths
};

// The check a key-built patcher makes: the signature beside the manifest, then the stamp's
// expiry (the serial is checked against each player's own record).
void CheckSignature(const std::string& publicKeyText, const std::string& manifestPath,
                    const std::string& served, VerifyReport* report) {
    std::string signature;
    if (!ReadWholeFile(SignatureFilePath(manifestPath), &signature)) {
        report->problems.push_back(SignatureFilePath(manifestPath) + ": missing" + SystemReason());
        return;
    }
    ReleaseStamp stamp;
    // The leading colons pick the global function from the signing code; without them the name
    // would find publish::VerifyRelease. The signature covers the manifest as served, still
    // compressed.
    const SignatureResult result = ::VerifyRelease(publicKeyText, signature, served, &stamp);
    if (result != SignatureResult::Ok) {
        report->problems.push_back(SignatureFilePath(manifestPath) + ": " +
                                   SignatureResultText(result));
        return;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A release counts as expired from the very second of its stamp. The serial and date are still
    // reported below, since the signature itself matched.
    if (stamp.expires <= now) {
        report->problems.push_back(SignatureFilePath(manifestPath) + ": the release expired at " +
                                   FormatUtcTime(stamp.expires));
    }
    report->signature =
        "serial " + std::to_string(stamp.serial) + ", valid until " + FormatUtcTime(stamp.expires);
}

}  // namespace

bool VerifyRelease(const VerifyOptions& options, VerifyReport* report, std::string* error) {
    *report = VerifyReport{};
    std::string path = options.manifestPath;
    // One leading slash is dropped because the path is joined to the output directory with its
    // own: "/a/b" becomes "a/b".
    if (!path.empty() && path.front() == '/') {
        path.erase(0, 1);
    }
    std::string served;
    if (!ReadWholeFile(options.outDirectory + "/" + path, &served)) {
        *error = options.outDirectory + "/" + path + ": no manifest";
        return false;
    }
    // Runs on the compressed bytes before they are unpacked. A bad signature goes to the report
    // and does not stop the remaining checks.
    if (!options.publicKeyText.empty()) {
        CheckSignature(options.publicKeyText, options.outDirectory + "/" + path, served, report);
    }
    const std::optional<std::string> xml = Gunzip(served, kManifestRoom);
    if (!xml) {
        *error =
            path + ": not a gzip stream of at most " + std::to_string(kManifestRoom) + " bytes";
        return false;
    }
    // The file name is only a label for the parser. Entities stay unexpanded because
    // XML_PARSE_NOENT is not among the options.
    const XmlDocument document(
        xmlReadMemory(xml->data(), static_cast<int>(xml->size()), "manifest.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = ManifestRoot(document.get());
    if (root == nullptr) {
        *error = path + ": not a HaldenPatcher manifest";
        return false;
    }
    // Number returns the low 32 bits unsigned; the cast back restores a negative version.
    report->version = static_cast<int32_t>(Number(root, "Version"));
    // Takes the name of the first Product directly below the root. Walk still checks the contents
    // of any others.
    for (xmlNode* node = root->children; node != nullptr; node = node->next) {
        if (IsElement(node, "Product")) {
            report->product = Attribute(node, "Name").value_or("");
            break;
        }
    }
    ReleaseCheck check(options, report);
    // An old tree that cannot be read fails the call before any file is checked, though the report
    // may already hold signature findings.
    if (!check.ReadOldTrees(error)) {
        return false;
    }
    check.Walk(root, "");
    return true;
}

}  // namespace publish
