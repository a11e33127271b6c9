// The kept manifest's file: a text head of "key value" lines, an empty line, then the served
// bytes. The head says where the bytes came from, their validators and their length; a file
// whose head is not exactly that, or whose length disagrees, is damaged.
#include "patcher/core/kept_manifest.h"

#include <cstdint>
#include <string_view>

#include "platform/confine.h"
#include "platform/file.h"

namespace {

constexpr std::string_view kFirstLine = "crownfall kept manifest 1";
constexpr const char* kStagedSuffix = ".new";
// Room for the head: the source and two validators, each at most a header line.
constexpr size_t kHeadRoom = 16384;

// The value of the line "key value" at the front of *text, which moves past the line.
std::optional<std::string> TakeLine(std::string_view* text, std::string_view key) {
    const size_t end = text->find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = text->substr(0, end);
    text->remove_prefix(end + 1);
    if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
        return std::nullopt;
    }
    return std::string(line.substr(key.size() + 1));
}

std::optional<KeptManifest> ParseKept(std::string_view text) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end) != kFirstLine) {
        return std::nullopt;
    }
    text.remove_prefix(end + 1);
    KeptManifest kept;
    std::optional<std::string> source = TakeLine(&text, "source");
    std::optional<std::string> etag = source ? TakeLine(&text, "etag") : std::nullopt;
    std::optional<std::string> modified = etag ? TakeLine(&text, "modified") : std::nullopt;
    std::optional<std::string> length = modified ? TakeLine(&text, "length") : std::nullopt;
    if (!length || length->empty() || length->size() > 10 ||
        length->find_first_not_of("0123456789") != std::string::npos || text.empty() ||
        text.front() != '\n') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    if (std::stoull(*length) != text.size()) {
        return std::nullopt;
    }
    kept.source = std::move(*source);
    kept.validators = {std::move(*etag), std::move(*modified)};
    kept.served = std::string(text);
    return kept;
}

bool IsOneLine(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::optional<KeptManifest> ReadKeptManifest(const char* directory, const std::string& source,
                                             size_t limit) {
    platform::File file;
    if (!platform::OpenFileInside(&file, directory, kKeptManifestName, "rb")) {
        return std::nullopt;
    }
    const int64_t size = file.Size();
    if (size <= 0 || static_cast<uint64_t>(size) > limit + kHeadRoom) {
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (file.Read(text.data(), text.size()) != text.size()) {
        return std::nullopt;
    }
    std::optional<KeptManifest> kept = ParseKept(text);
    if (!kept || kept->source != source || kept->served.size() > limit) {
        return std::nullopt;
    }
    return kept;
}

bool WriteKeptManifest(const char* directory, const KeptManifest& manifest) {
    if (!IsOneLine(manifest.source) || !IsOneLine(manifest.validators.etag) ||
        !IsOneLine(manifest.validators.lastModified)) {
        return false;
    }
    const std::string staged = std::string(kKeptManifestName) + kStagedSuffix;
    const std::string head = std::string(kFirstLine) + "\nsource " + manifest.source + "\netag " +
                             manifest.validators.etag + "\nmodified " +
                             manifest.validators.lastModified + "\nlength " +
                             std::to_string(manifest.served.size()) + "\n\n";
    // A staged name left by an earlier run, or planted as a second name of a file elsewhere, is
    // removed rather than written through; the new one is created, never reused.
    platform::DeleteFileInside(directory, staged.c_str());
    platform::File file;
    if (!platform::OpenFileInside(&file, directory, staged.c_str(), "wbx")) {
        return false;
    }
    const bool written =
        file.Write(head.data(), head.size()) == head.size() &&
        file.Write(manifest.served.data(), manifest.served.size()) == manifest.served.size() &&
        file.Close();
    if (!written || !platform::RenameFileInside(directory, staged.c_str(), kKeptManifestName)) {
        file.Close();
        platform::DeleteFileInside(directory, staged.c_str());
        return false;
    }
    return true;
}

void DropKeptManifest(const char* directory) {
    platform::DeleteFileInside(directory, kKeptManifestName);
}
