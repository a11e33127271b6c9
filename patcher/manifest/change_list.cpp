/*
 * Keeps change texts in a list sorted by version and fetches their text from downloaded files.
 * Each entry owns the next one, while previous is a plain pointer back that Insert keeps in step.
 * ChangeTextKey and CutChangeText serve texts that are kept and used again: the key names the
 * download, and the cut applies the limit, which the key leaves out.
 */
#include "patcher/manifest/change_list.h"

#include <cstring>

#include "patcher/manifest/manifest_host.h"
#include "platform/file.h"

ChangeList::~ChangeList() {
    // Each step takes next out of an entry before that entry is freed. Left to the unique_ptr
    // chain, destruction would recurse once per entry and could exhaust the stack on a long list.
    std::unique_ptr<ChangeEntry> entry = std::move(head_);
    while (entry) {
        entry = std::move(entry->next);
    }
}

ChangeEntry* ChangeList::Insert(int32_t version, std::string_view text) {
    auto entry = std::make_unique<ChangeEntry>();
    entry->version = version;
    entry->text.assign(text);
    entry->downloadedText.assign(text);

    // slot is the owning pointer to replace, so the head needs no special case. With versions 1,
    // 2, 2, 3, a new 2 stops at the slot holding 3, and previous is the second 2.
    std::unique_ptr<ChangeEntry>* slot = &head_;
    ChangeEntry* previous = nullptr;
    while (*slot && (*slot)->version <= version) {
        previous = slot->get();
        slot = &(*slot)->next;
    }
    entry->previous = previous;
    // The tail must move into the new entry before *slot is overwritten, or the assignment would
    // destroy it.
    entry->next = std::move(*slot);
    if (entry->next) {
        entry->next->previous = entry.get();
    }
    *slot = std::move(entry);
    return slot->get();
}

size_t ChangeList::Count() const {
    size_t count = 0;
    for (const ChangeEntry* entry = head_.get(); entry; entry = entry->next.get()) {
        ++count;
    }
    return count;
}

std::optional<std::string> ReadChangeText(const char* path, int32_t downloadSize, size_t limit) {
    platform::File file;
    if (path == nullptr || !file.Open(path, "r")) {
        return std::nullopt;
    }
    size_t wanted = downloadSize >= 1 ? static_cast<size_t>(downloadSize) : limit;
    // The file's own length bounds the buffer, whatever size the manifest claims.
    int64_t length = file.Size();
    // A negative length leaves wanted as it was.
    if (length >= 0 && static_cast<uint64_t>(length) < wanted) {
        wanted = static_cast<size_t>(length);
    }
    std::string text(wanted, '\0');
    text.resize(file.Read(text.data(), wanted));
    // The text is a C string to everyone who shows it: it ends at its first zero byte.
    text.resize(strnlen(text.data(), text.size()));
    return text;
}

std::string ChangeTextKey(const char* server, int port, const char* remotePath, bool compressed,
                          int32_t downloadSize, const char* sha256) {
    // Null strings count as empty: server "a", port 80, path "/b", compressed and size 5 give
    // "a:80/b gz 5 " with nothing after the last space.
    return std::string(server ? server : "") + ":" + std::to_string(port) +
           (remotePath ? remotePath : "") + (compressed ? " gz " : " plain ") +
           std::to_string(downloadSize) + " " + (sha256 ? sha256 : "");
}

std::string CutChangeText(const std::string& kept, int32_t downloadSize, size_t limit) {
    // Only a text without a stated size is cut; one shorter than limit comes back whole.
    return downloadSize >= 1 ? kept : kept.substr(0, limit);
}
