// File staging shared by the transfer and the manifest walks: free disk space, the directories a
// download needs, and the copy of a finished temporary file over its target. Free functions over
// platform/file.h; thread-safe.
#pragma once

#include <cstdint>
#include <string>

class TransferEvents;
class TransferEstimator;

// Room kept free beyond what a download or a patch run needs.
constexpr uint64_t kDiskSpaceMargin = 5000000;

// The advice of OnDiskSpaceShort in whole megabytes; a failed download adds that the player
// should try again.
std::string DiskSpaceShortText(uint64_t available, uint64_t needed, bool retryAdvice);

// Bytes free for this user on the volume of directory (the current directory when null); 0 when
// the query fails.
uint64_t GetFreeDiskSpace(const char* directory);

// Creates path (relative paths below baseDirectory, or the current directory when it is null)
// level by level; levels whose text contains a '.' are never created. True when the directory
// exists afterwards.
bool EnsureDirectory(const char* path, const char* baseDirectory);
// Creates the missing directories above filePath. Always true.
bool EnsureParentDirectory(const char* filePath);

// Copies source over destination (any attributes cleared first), retrying an open of a file
// that is in use. With an expectedSize the copy row of estimator and channel 7 progress follow
// the bytes; a cancel stops the copy. False, with the reason logged, when a file cannot be
// opened, the copy comes up short or a write fails (the destination is then deleted).
bool FileCopy(TransferEvents& events, TransferEstimator& estimator, const char* source,
              const char* destination, int64_t expectedSize);

// The pause between FileCopy's attempts to open a file that is in use (700 ms); tests shorten it.
void SetFileCopyRetryDelay(uint32_t milliseconds);
uint32_t GetFileCopyRetryDelay();
