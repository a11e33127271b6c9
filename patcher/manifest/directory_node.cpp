/*
 * Builds the directory part of the manifest tree and passes each walk of that tree on to the
 * children. Parse settles the names and paths and links the accepted children in document order;
 * the other methods rely on that result. Scan, Download, RemoveDeleted and HasLocalFile compose
 * this directory's path from the parent's and hand it down, so a path that is too long cuts off
 * the whole branch. The size and count methods need no path and only combine what the children
 * answer.
 */
#include "patcher/manifest/directory_node.h"

#include <algorithm>

#include "patcher/manifest/child_totals.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/manifest/path_macros.h"
#include "patcher/transfer/staging.h"
#include "platform/file.h"
#include "platform/path.h"

// Text, comments and unknown elements give null, which Parse skips. File nodes come from the host,
// so without a host a File element is skipped as well.
std::unique_ptr<ManifestNode> CreateDirectoryChild(const xmlNode* element, ManifestHost* host) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE) {
        return nullptr;
    }
    if (IsNamed(element, "Directory")) {
        return std::make_unique<DirectoryNode>();
    }
    if (IsNamed(element, "File") && host != nullptr) {
        return host->CreateFileNode();
    }
    return nullptr;
}

DirectoryNode::DirectoryNode() = default;

DirectoryNode::~DirectoryNode() = default;

bool DirectoryNode::ParseElement(xmlNode* element) {
    localName_ = ReadStringAttribute(element, "LocalName", nullptr);
    return true;
}

bool DirectoryNode::Parse(xmlNode* element, ManifestNode* parent, ManifestNode* previousSibling,
                          const char* parentLocalPath, const char* parentRemotePath,
                          Distribution* distribution) {
    SetDistribution(distribution);
    ManifestNode::Parse(element, parent, previousSibling, parentLocalPath, parentRemotePath,
                        distribution);
    ParseElement(element);

    // Up to here the two members hold the values as the manifest wrote them. They are moved out to
    // be checked, and the members are then refilled with resolved paths.
    Text localValue = std::move(localPath_);
    Text remoteValue = std::move(remotePath_);
    // Both checks come before any path is resolved and before any child is parsed, so a refused
    // directory brings nothing below it into the tree.
    if (!AcceptName("directory name", localName_ ? localName_->c_str() : GetName(), true) ||
        !AcceptLocalPath("directory LocalPath", TextOrNull(localValue))) {
        return false;
    }
    if (localName_) {
        localPath_ = ResolvePathMacro(localName_->c_str(), TextOrNull(localValue), parentLocalPath);
    } else {
        localPath_ = ResolvePathMacro(GetName(), TextOrNull(localValue), parentLocalPath);
        // From here on localName_ holds the name used on disk, whether it came from LocalName or
        // from Name; ComposeDirectoryPath depends on it.
        localName_ = name_;
    }
    remotePath_ = ResolvePathMacro(GetLocalName(), TextOrNull(remoteValue), parentRemotePath);

    // Bounds the recursion of Parse, and with it that of the later walks. A directory at the limit
    // stays in the tree without children.
    if (depth_ >= kMaxTreeDepth) {
        return true;
    }
    ManifestNode* previous = nullptr;
    for (xmlNode* child = element->children; child; child = child->next) {
        if (IsCancelled()) {
            break;
        }
        std::unique_ptr<ManifestNode> node = CreateDirectoryChild(child, host_);
        if (!node) {
            continue;
        }
        node->Parse(child, this, previous, GetLocalPathField(), GetRemotePath(), distribution);
        // The child's own state decides, not the result of its Parse. A refused node is destroyed
        // at the end of this pass, and previous stays at the last accepted sibling, so the chain
        // has no gap.
        if (node->IsRefused()) {
            continue;
        }
        previous = LinkChild(std::move(node), previous);
    }
    return true;
}

// The base is an absolute localPath_ if there is one, else the parent's path, else the current
// directory. With parent "C:\Game", the name "data" gives "C:\Game\data", while "." stands for the
// parent and gives "C:\Game". No value means the path is too long; an empty string means there is
// no local name.
std::optional<std::string> DirectoryNode::ComposeDirectoryPath(const char* parentPath) const {
    if (!localName_) {
        return std::string();
    }
    std::string path;
    if (localPath_ && platform::IsAbsolutePath(localPath_->c_str())) {
        path = *localPath_;
    } else if (parentPath != nullptr) {
        path = parentPath;
    } else {
        path = platform::GetCurrentDirectory();
    }
    if (*localName_ != ".") {
        path += '\\';
        path += *localName_;
    }
    if (path.size() > kMaxDirectoryPath) {
        return std::nullopt;
    }
    return path;
}

bool DirectoryNode::Scan(uint32_t flags, Distribution* context, const char* parentPath) {
    // A directory whose path does not fit is left out of the walks: nothing below it is
    // scanned, so nothing below it is ever downloaded to a cut-off path.
    std::optional<std::string> path = ComposeDirectoryPath(parentPath);
    if (!path) {
        return true;
    }
    return ManifestNode::Scan(flags, context, path->c_str());
}

int DirectoryNode::Download(uint32_t flags, Distribution* context, const char* parentPath) {
    // 1 tells the caller that nothing here needed an update; 0 is the answer when the children
    // were walked without a nonzero code.
    if (!NeedsUpdate(context, flags)) {
        return 1;
    }
    // A value that is still a macro is no real folder, so only a plain absolute path is created
    // here. It is the base that path extends by the local name, hence it comes first.
    if (localPath_ && FindPathMacro(localPath_->c_str()) == PathMacro::None &&
        platform::IsAbsolutePath(localPath_->c_str())) {
        EnsureDirectory(localPath_->c_str(), nullptr);
    }
    std::optional<std::string> path = ComposeDirectoryPath(parentPath);
    // A directory marked for deletion is neither created nor walked.
    if (!path || IsDelete() || !NeedsUpdate(context, flags)) {
        return 0;
    }
    platform::CreateDirectory(path->c_str());

    int result = 0;
    // An ordinary nonzero code does not end the walk: the remaining children still get their turn,
    // and the last such code is returned. Codes 0, 5, 0 give 5 if 5 is not a stop code.
    auto shouldContinue = [&] { return !IsStopCode(result) && !IsCancelled(); };
    for (ManifestNode* child = GetFirstChild(); child && shouldContinue();
         child = child->GetNextSibling()) {
        int code = child->Download(flags, context, path->c_str());
        if (code != 0 && shouldContinue()) {
            result = code;
        }
        // A stop code is kept even if cancelling began while the child ran; an ordinary code is
        // dropped in that case.
        if (IsStopCode(code)) {
            result = code;
        }
    }
    return result;
}

// Only passes the walk down with the composed path; the children's answers are ignored and the
// result is true in every case.
bool DirectoryNode::RemoveDeleted(const char* parentPath) {
    std::optional<std::string> path = ComposeDirectoryPath(parentPath);
    if (!path) {
        return true;
    }
    for (ManifestNode* child = GetFirstChild(); child && !IsCancelled();
         child = child->GetNextSibling()) {
        child->RemoveDeleted(path->c_str());
    }
    return true;
}

bool DirectoryNode::HasLocalFile(const char* parentPath) {
    std::optional<std::string> path = ComposeDirectoryPath(parentPath);
    if (!path) {
        return false;
    }
    // Stops at the first child that has a file; an empty directory answers false.
    for (ManifestNode* child = GetFirstChild(); child; child = child->GetNextSibling()) {
        if (child->HasLocalFile(path->c_str())) {
            return true;
        }
    }
    return false;
}

// An empty directory totals 0, and the sum wraps at 32 bits.
uint32_t DirectoryNode::SumTotalSize(Distribution* context, uint32_t flags) {
    return TotalOverChildren(EveryChild(*this, flags), &ManifestNode::SumTotalSize, context);
}

uint32_t DirectoryNode::SumDownloadSize(Distribution* context, uint32_t flags) {
    return TotalOverChildren(EveryChild(*this, flags), &ManifestNode::SumDownloadSize, context);
}

// The largest child decides, not the sum: children needing 300, 500 and 200 bytes give 500.
uint64_t DirectoryNode::MaxSpaceNeeded(Distribution* context, uint32_t flags) {
    return TotalOverChildren(EveryChild(*this, flags), &ManifestNode::MaxSpaceNeeded, context,
                             ChildTotal::kLargest);
}

uint32_t DirectoryNode::CountFiles(Distribution* context, uint32_t flags) {
    return TotalOverChildren(EveryChild(*this, flags), &ManifestNode::CountFiles, context);
}

uint32_t DirectoryNode::SumFileSizes(Distribution* context, uint32_t flags) {
    return TotalOverChildren(EveryChild(*this, flags), &ManifestNode::SumFileSizes, context);
}
