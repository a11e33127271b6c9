/*
 * Builds a distribution's part of the manifest tree and checks its restricted file. Parse ties the
 * node to a handle and an engine, then BuildTree reads the attributes and either builds the
 * children in place or goes through IncludeExternal, which fetches another manifest and merges its
 * elements into this same node by calling BuildTree again. That loop is bounded by a counter in
 * the node and one in the top record. Change texts met on the way go into the distribution's
 * change list. After a build, CollectChildState settles whether the restricted file is there.
 */
#include "patcher/install/install.h"
#include "patcher/manifest/distribution.h"
#include "patcher/transfer/result_codes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "patcher/manifest/confined_names.h"
#include "patcher/manifest/digest.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/manifest/path_macros.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/staging.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// Applies to the attempt in memory only; the second attempt, through a temporary file, has limits
// of its own.
constexpr uint32_t kExternalManifestLimit = 1000000;
// An external manifest may name a further one in place of its content; a chain that long is a
// loop on the server's side.
constexpr int kMaxIncludeChain = 8;
// External manifests one tree may pull in, so that a server cannot make the build fetch
// without end.
constexpr int kMaxExternalManifests = 256;
// Limits the text put into the change list. The copy handed to the host for reuse is cut by
// kChangeTextKeptLimit instead.
constexpr size_t kMaxChangeText = 65536;
// The most a change text may be on the wire and inflated: what is shown is far less.
constexpr int kChangeTextFileLimit = 1 << 20;
// A restricted file whose full path is longer than this counts as not found.
constexpr size_t kMaxCheckPath = 511;

// The tree build's own downloads (external manifests, change texts) are not part of the patch
// run: a reporting download that fails would stop the run and cancel the engine before it has
// been initialised. Their failures are reported by the build itself, or not at all.
constexpr bool kReportBuildDownloads = false;

// The count of external manifests and the first unproved entry are kept in the top record, so that
// they hold for the whole tree and not for one node. Null when the top node has no handle.
DistributionRecord* TopRecord(ManifestNode* node) {
    while (node->GetParent() != nullptr) {
        node = node->GetParent();
    }
    Distribution* top = node->GetDistribution();
    return top ? &top->Record() : nullptr;
}

}  // namespace

DistributionNode::DistributionNode() : ManifestNode(true) {}

// The handle a nested node created for itself goes first; the base destructor then frees the
// strings, the siblings and the children.
DistributionNode::~DistributionNode() {
    ownDistribution_.reset();
}

// False when no engine is found or BuildTree fails. BuildChildren does not look at this result,
// only at IsRefused, so a nested distribution whose content failed to load can still stay in the
// tree.
bool DistributionNode::Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
                             const char* parentLocalPath, const char* parentRemotePath,
                             Distribution* distribution) {
    ManifestNode::Parse(element, parent, previousSibling, parentLocalPath, parentRemotePath,
                        distribution);
    if (distribution_ == nullptr) {
        ownDistribution_ = std::make_unique<Distribution>();
        SetDistribution(ownDistribution_.get());
        // Needed before BuildTree: the handle finds its parent distribution through this pointer.
        ownDistribution_->Record().node = this;
    }

    // The engine comes from this record, else from the nearest preceding sibling distribution
    // or an ancestor that has one.
    ManifestHost* engine = nullptr;
    // A new handle has no host yet, so the search moves on: to the previous sibling if that is a
    // distribution, otherwise up to the parent. A distribution that follows a file therefore asks
    // its parent next.
    for (ManifestNode* node = this; node && engine == nullptr;) {
        Distribution* handle = node->GetDistribution();
        engine = handle ? handle->GetHost() : nullptr;
        ManifestNode* previous = node->GetPreviousSibling();
        node = previous && previous->IsDistribution() ? previous : node->GetParent();
    }
    if (engine == nullptr) {
        return false;
    }
    // Stored twice because the node reports and downloads through host_, while the handle's
    // lookups read the host from the record.
    host_ = engine;
    distribution_->Record().host = engine;
    return BuildTree(element);
}

// Replaces the earlier value even when Root is absent, so after a merge the external element alone
// decides the base path.
bool DistributionNode::ParseElement(xmlNode* element) {
    basePath_ = ReadStringAttribute(element, "Root", nullptr);
    return true;
}

// Runs once for the element in the manifest and again for each element merged into the node, so it
// must cope with fields that are already filled. False leaves the children of this element
// unbuilt.
bool DistributionNode::BuildTree(xmlNode* element) {
    Distribution* parentDistribution = GetParent() ? GetParent()->GetDistribution() : nullptr;
    ReadDistributionAttributes(distribution_->Record(), element, parentDistribution);
    ParseElement(element);
    if (!AcceptLocalPath("distribution Root", TextOrNull(basePath_)) ||
        !AcceptLocalPath("distribution LocalPath", TextOrNull(localPath_))) {
        return false;
    }
    // Refused here, once; the check of the file then never looks for it.
    AcceptName("RestrictedFile", TextOrNull(distribution_->Record().restrictedFile), false);
    // A bad RestrictedFile name must not cost the distribution its place in the tree, since
    // BuildChildren drops refused nodes. CheckRestrictedFile tests the name again and then reports
    // the file as not found.
    refused_ = false;
    // The macro is resolved after the check, which therefore sees the text as the manifest has it.
    if (basePath_) {
        basePath_ = ResolvePathMacro(nullptr, basePath_->c_str(), nullptr);
    }
    // Any child node, not only an element, counts as content and keeps the external manifest from
    // being fetched. The digest has to be stored first because FetchExternal reads it from the
    // node.
    if (element->children == nullptr && remotePath_) {
        externalDigest_ = ReadStringAttribute(element, "SHA256", nullptr);
        return IncludeExternal();
    }
    return BuildChildren(element);
}

// Appends to the existing children, so several merged elements add up in document order.
bool DistributionNode::BuildChildren(xmlNode* element) {
    // At the depth limit the content is left out without a report and the result is still true.
    if (depth_ >= kMaxTreeDepth) {
        return true;
    }
    // Children of a later external element go after the ones already built.
    ManifestNode* previous = GetFirstChild();
    while (previous && previous->GetNextSibling()) {
        previous = previous->GetNextSibling();
    }
    for (xmlNode* child = element->children; child; child = child->next) {
        std::unique_ptr<ManifestNode> node = CreateNodeForElement(child, host_);
        if (!node) {
            if (child->type == XML_ELEMENT_NODE && IsNamed(child, "Changes")) {
                ReadChangeLog(child);
            }
            continue;
        }
        // The node is parsed before it is linked, so parent and previous sibling are passed in; a
        // nested distribution needs both to find its engine.
        node->Parse(child, this, previous, nullptr, nullptr, distribution_);
        // A refused node is freed here, and previous stays at the last linked child, so the chain
        // has no gap.
        if (node->IsRefused()) {
            continue;
        }
        previous = LinkChild(std::move(node), previous);
    }
    return true;
}

// Messages are cut to 511 characters plus the terminating zero, and dropped when the node has no
// host.
void DistributionNode::ReportFormatted(int code, const char* format, ...) {
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (host_ != nullptr) {
        host_->ReportError(code, message);
    }
}

void DistributionNode::ReportDigestRefused(const char* remotePath) {
    ReportFormatted(kResultDigest,
                    "%s does not match its SHA-256 in the manifest (or has none); not used.\n",
                    remotePath);
}

// Tries memory first and a temporary file second. An empty document with *fileUnreadable false
// makes IncludeExternal report the manifest as not accessible, unless the engine was cancelled.
// Needs host_ to be set.
XmlDocument DistributionNode::FetchExternal(const char* server, int port, const char* remotePath,
                                            bool* fileUnreadable) {
    XmlDocument document;
    *fileUnreadable = false;
    if (server == nullptr) {
        return document;  // no server to fetch from: reported as not accessible
    }
    const char* digest = TextOrNull(externalDigest_);
    const bool required = host_->RequiresDigests();
    const std::optional<std::string> text =
        host_->DownloadToMemory(kExternalManifestLimit, server, port, remotePath, 1);
    if (text) {
        // A digest mismatch ends the fetch at once: the flag is set, so neither the file attempt
        // nor a second message follows.
        if (!DigestAllowsBytes(digest, required, text->data(), text->size())) {
            ReportDigestRefused(remotePath);
            *fileUnreadable = true;
            return document;
        }
        ManifestParseStatus status;
        document = ParseManifestMemory(
            text->data(), text->size(), &status, [this] { return host_->IsCancelled(); },
            ManifestForm::Model);
        // An aborted parse comes from a cancel and is no fault of the document, so nothing is
        // reported.
        if (!document && status.error == ManifestParseError::Aborted) {
            return document;
        }
        if (!document) {
            ReportFormatted(kResultManifestParse, "Error parsing xml file: %s.\n", remotePath);
        }
    }
    // A document that arrived in memory but did not parse gets past this point and is fetched once
    // more as a file.
    if (host_->IsCancelled() || document) {
        return document;
    }

    std::string temporary = MakeTempFileName(host_->Journal(), ".xml", nullptr);
    int result = host_->GetToFile({.server = server,
                                   .port = port,
                                   .remotePath = remotePath,
                                   .localPath = temporary.c_str(),
                                   .compressed = 1,
                                   .downloadSize = int{kManifestMaxCompressedBytes},
                                   .useTemporary = false,
                                   .reporting = kReportBuildDownloads,
                                   .proof = BoundedProof(kManifestMaxInflatedBytes)});
    // The digest is checked on the file before the parser reads it.
    if (result == 0 && !DigestAllowsFile(digest, required, temporary.c_str())) {
        ReportDigestRefused(remotePath);
        *fileUnreadable = true;
    } else if (result == 0) {
        document = ParseManifestFile(
            temporary.c_str(), kManifestMaxInflatedBytes, nullptr,
            [this] { return host_->IsCancelled(); }, ManifestForm::Model);
        if (!document) {
            ReportFormatted(kResultManifestParse, "Error parsing xml file: %s.\n", remotePath);
            *fileUnreadable = true;
        }
    }
    // Reached after success and failure alike, so no temporary file is left over from a failed
    // download or parse.
    platform::DeleteFile(temporary.c_str());
    return document;
}

// The caller must have made sure that remotePath_ is set, as it is dereferenced without a test.
bool DistributionNode::IncludeExternal() {
    if (host_ == nullptr) {
        return false;
    }
    // The merge below replaces remotePath; the messages name the one fetched.
    std::string remotePath = *remotePath_;
    // Only for the message, where a null server could not be printed; the fetch below asks
    // GetServer again and so still sees null.
    std::string server = GetServer() ? GetServer() : "";
    int port = GetPort();

    DistributionRecord* top = TopRecord(this);
    // The first fetch runs at depth 0 and each merge raises it by one, so a ninth manifest in one
    // chain meets depth 8 and is refused. Across the whole tree the 257th is refused.
    if (includeDepth_ >= kMaxIncludeChain ||
        (top != nullptr && top->externalManifests >= kMaxExternalManifests)) {
        ReportFormatted(kResultExternalManifest, "Too many external xml files: %s.\n",
                        remotePath.c_str());
        return false;
    }
    // Counted before the fetch, so manifests that fail to load use up the limit too.
    if (top != nullptr) {
        ++top->externalManifests;
    }

    bool fileUnreadable = false;
    XmlDocument document = FetchExternal(GetServer(), port, remotePath.c_str(), &fileUnreadable);
    // Silent, because a cancel needs no message and an unreadable document has already been
    // reported.
    if (host_->IsCancelled() || fileUnreadable) {
        return false;
    }
    if (!document) {
        ReportFormatted(kResultExternalManifest, "Error accessing external xml file: %s:%d/%s.\n",
                        server.c_str(), port, remotePath.c_str());
        return false;
    }
    xmlNode* root = ManifestRoot(document.get());
    if (root == nullptr) {
        ReportFormatted(kResultManifestType,
                        "Document %s of the wrong type, HaldenPatcher expected.\n",
                        remotePath.c_str());
        return false;
    }
    // Checked before anything it names is fetched, as the manifest itself was.
    if (host_->RequiresDigests()) {
        if (std::string entry = EntryWithoutDigest(root); !entry.empty()) {
            // Only the first such entry in the whole tree is kept; a later manifest with the same
            // lack is left out without overwriting it.
            if (top != nullptr && top->unprovedEntry.empty()) {
                top->unprovedEntry = entry + " (in " + remotePath + ")";
            }
            return false;
        }
    }
    // One failing element makes the result false, but the elements after it are still merged.
    bool merged = true;
    ++includeDepth_;
    for (xmlNode* element = root->children; element; element = element->next) {
        if (element->type == XML_ELEMENT_NODE && !MergeExternal(element)) {
            merged = false;
        }
    }
    --includeDepth_;
    return merged;
}

// Lets the external element take over the node: Server and LocalPath are replaced only when given,
// the name only when the node has none yet, and the remaining attributes in any case.
bool DistributionNode::MergeExternal(xmlNode* element) {
    if (!name_) {
        name_ = ReadStringAttribute(element, "Name", nullptr);
    }
    if (Text server = ReadStringAttribute(element, "Server", nullptr)) {
        server_ = std::move(server);
    }
    if (Text localPath = ReadStringAttribute(element, "LocalPath", nullptr)) {
        localPath_ = std::move(localPath);
    }
    // Overwritten even when absent: if the old path stayed, a childless element would make
    // BuildTree fetch the same manifest again.
    remotePath_ = ReadStringAttribute(element, "RemotePath", nullptr);
    port_ = ReadIntAttribute(element, "Port", 0);
    useCrc_ = ReadBoolAttribute(element, "UseCRC", false) ? kUseCrcYes : kUseCrcNo;
    deleteFlag_ = ReadBoolAttribute(element, "Delete", false);
    // The values just read may have wiped out what the parent imposes, so it is applied again.
    // With Delete false here and a parent marked Delete, the result is true; a parent can only
    // switch these settings on.
    if (GetParent() != nullptr) {
        deleteFlag_ = deleteFlag_ || GetParent()->IsDelete();
        if (GetParent()->UsesCrc()) {
            useCrc_ = kUseCrcYes;
        }
    }
    return BuildTree(element);
}

// Server and port fall back to those of the distribution; a port of 0 means not given. Without a
// remote path, a server or a host the entry is skipped without a report.
void DistributionNode::ReadChangeLog(xmlNode* element) {
    Text server = ReadStringAttribute(element, "Server", nullptr);
    int port = ReadIntAttribute(element, "Port", 0);
    Text remotePath = ReadStringAttribute(element, "RemotePath", nullptr);
    bool compressed = ReadBoolAttribute(element, "Compressed", false);
    int32_t version = ReadIntAttribute(element, "Version", 0);
    int32_t downloadSize = ReadIntAttribute(element, "DownloadSize", 0);
    if (!server) {
        server = CopyText(GetServer());
    }
    if (port == 0) {
        port = GetPort();
    }
    if (!remotePath || !server || host_ == nullptr) {
        return;
    }

    Text digest = ReadStringAttribute(element, "SHA256", nullptr);
    // The key covers the source, the form, the size and the digest, so an entry that differs in
    // one of them does not ask for the same text.
    const std::string key = ChangeTextKey(server->c_str(), port, remotePath->c_str(), compressed,
                                          downloadSize, TextOrNull(digest));
    if (const std::string* known = host_->KnownChangeText(key)) {
        InsertChangeText(version, CutChangeText(*known, downloadSize, kMaxChangeText));
        return;
    }
    std::string temporary = MakeTempFileName(host_->Journal(), ".txt", nullptr);
    std::optional<std::string> text;
    // The limit here is the fixed 1048576 bytes; the manifest's DownloadSize serves only to cut
    // the text afterwards.
    if (host_->GetToFile({.server = server->c_str(),
                          .port = port,
                          .remotePath = remotePath->c_str(),
                          .localPath = temporary.c_str(),
                          .compressed = compressed ? 1 : 0,
                          .downloadSize = kChangeTextFileLimit,
                          .useTemporary = false,
                          .reporting = kReportBuildDownloads,
                          .proof = BoundedProof(kChangeTextFileLimit)}) == 0) {
        if (DigestAllowsFile(TextOrNull(digest), host_->RequiresDigests(), temporary.c_str())) {
            text = ReadChangeText(temporary.c_str(), downloadSize, kChangeTextKeptLimit);
        } else {
            ReportDigestRefused(remotePath->c_str());
        }
    }
    platform::DeleteFile(temporary.c_str());
    // Nothing is kept for a text that failed, so the host is not given an empty text for this key.
    if (!text) {
        return;
    }
    // The longer text is kept and cut only on insertion, in the same way as for a text the host
    // already knew.
    host_->KeepChangeText(key, *text);
    InsertChangeText(version, CutChangeText(*text, downloadSize, kMaxChangeText));
}

// The list is created with the first text, so a distribution that received none through here is
// not given an empty list.
void DistributionNode::InsertChangeText(int32_t version, const std::string& text) {
    if (distribution_->GetChangeList() == nullptr) {
        distribution_->SetChangeList(std::make_unique<ChangeList>());
    }
    distribution_->GetChangeList()->Insert(version, text);
}

bool DistributionNode::CollectChildState() {
    ManifestNode::CollectChildState();
    CheckRestrictedFile();
    return true;
}

// Found is the default: a distribution that is not restricted, or names no file, passes unless its
// parent fails. The result feeds IsActive, so a missing file switches the distribution off
// whatever is selected.
void DistributionNode::CheckRestrictedFile() {
    if (distribution_ == nullptr) {
        return;
    }
    DistributionRecord& record = distribution_->Record();
    record.restrictedFileFound = true;
    if (record.restricted && HasText(record.restrictedFile)) {
        std::optional<std::string> base = distribution_->GetBaseDirectory(nullptr);
        bool found = false;
        // A name that leaves the directory is never looked for: the answer would tell the
        // server whether any file on the machine exists.
        if (base && NameProblem(record.restrictedFile->c_str(), false).empty()) {
            std::string path = JoinPath(base->c_str(), record.restrictedFile->c_str());
            found = path.size() <= kMaxCheckPath && platform::FileExists(path.c_str());
        }
        record.restrictedFileFound = found;
    }
    // A restricted parent whose file is missing passes that on, even when this distribution's own
    // file exists or none is asked for.
    Distribution* parent = distribution_->GetParentDistribution();
    if (parent != nullptr && parent->IsRestricted() && !parent->IsRestrictedFileFound()) {
        record.restrictedFileFound = false;
    }
}

// A relative local path is ignored here and not joined to the fallback: with local path "maps" and
// fallback "C:\Games\X" the result is "C:\Games\X".
std::optional<std::string> DistributionNode::GetFullPath(const char* fallback) {
    const char* local = GetLocalPath();
    std::string path;
    if (local != nullptr && platform::IsAbsolutePath(local)) {
        path = local;
    } else if (fallback != nullptr) {
        path = fallback;
    } else {
        path = platform::GetCurrentDirectory();
    }
    // Absent instead of shortened, so that callers cannot go on with the path of another
    // directory.
    if (path.size() > kMaxDirectoryPath) {
        return std::nullopt;
    }
    return path;
}
