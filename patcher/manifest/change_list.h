// Change texts ordered by version: the product-level lists of the driver and the list of each
// distribution. A ChangeList owns its entries; each entry owns the ones after it. Built on the
// thread that validates the manifest and read afterwards by the worker; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ChangeEntry {
    int32_t version = 0;
    // The text is kept twice, as the change-log records of the manifest always were: one copy
    // for display and one as downloaded.
    std::string text;
    std::string downloadedText;
    ChangeEntry* previous = nullptr;
    std::unique_ptr<ChangeEntry> next;
};

class ChangeList {
  public:
    ChangeList() = default;
    ~ChangeList();  // iterative, whatever the length
    ChangeList(const ChangeList&) = delete;
    ChangeList& operator=(const ChangeList&) = delete;

    // Inserts before the first entry whose version is greater, else at the end, so versions
    // ascend and entries of equal version keep their arrival order.
    ChangeEntry* Insert(int32_t version, std::string_view text);

    const ChangeEntry* First() const { return head_.get(); }
    size_t Count() const;

  private:
    std::unique_ptr<ChangeEntry> head_;
};

// The change text in a downloaded file (a program path): with downloadSize of 1 or more at
// most that many bytes, otherwise at most limit bytes. Absent when the file cannot be opened.
std::optional<std::string> ReadChangeText(const char* path, int32_t downloadSize, size_t limit);
