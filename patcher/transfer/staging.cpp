/*
 * Checks disk space, creates directories and copies files in chunks through the platform layer.
 * FileCopy opens both files with patient retries, sizes a buffer to the source and lets CopyChunks
 * move the bytes, which also feeds the estimator and the progress channel. It then judges the
 * result from the write status, the close and the byte count. The only state shared between calls
 * is the atomic retry delay.
 */
#include "patcher/transfer/staging.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "patcher/transfer/transfer_estimator.h"
#include "patcher/transfer/transfer_events.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace {

constexpr size_t kNameLength = 511;
constexpr int kOpenRetries = 30;
constexpr size_t kLargestCopyBuffer = 8 * 1024 * 1024;
constexpr size_t kSmallestCopyBuffer = 1024;

std::atomic<uint32_t> gRetryDelayMillis{700};

// Text beyond kNameLength characters is cut without a sign, so a longer path comes back shortened.
std::string Bounded(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Bounded(const char* format, ...) {
    char buffer[kNameLength + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsDriveOnly(const std::string& path) {
    return path.size() == 2 && path[1] == ':';
}

// A file that another program holds open is often free again a moment later.
bool OpenWithRetries(platform::File* file, const char* path, const char* mode) {
    // The first attempt is immediate and a pause precedes each later one, so an open that keeps
    // failing blocks for 30 pauses, 21 seconds at 700 ms. The delay is read again for each pause,
    // so a change takes effect during the wait.
    for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
        if (attempt > 0) {
            platform::Sleep(gRetryDelayMillis.load());
        }
        if (file->Open(path, mode)) {
            return true;
        }
    }
    return false;
}

// The first try is the source size held between 1 KB and 8 MB, so an empty file still gets a
// usable buffer. Each failed allocation halves the request: a 5000-byte file tries 5000, 2500 and
// 1250, then gives up because 625 is below the minimum. The nothrow form is needed, since a plain
// new would throw instead of returning null.
std::unique_ptr<uint8_t[]> AllocateCopyBuffer(int64_t sourceSize, size_t* size) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(sourceSize, kLargestCopyBuffer));
    chunk = std::max(chunk, kSmallestCopyBuffer);
    for (; chunk >= kSmallestCopyBuffer; chunk /= 2) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
        if (buffer) {
            *size = chunk;
            return buffer;
        }
    }
    return nullptr;
}

// Copies until the end of input or a cancel. With an expectedSize the copy row's time, counted
// from startTick on top of startMillis, its bytes and channel 7 follow the copy. False when a
// write comes up short.
bool CopyChunks(TransferEvents& events, TransferEstimator& estimator, platform::File& input,
                platform::File& output, uint8_t* buffer, size_t bufferSize, int64_t expectedSize,
                uint32_t startTick, uint32_t startMillis, int64_t* copied) {
    size_t request = bufferSize;
    // A cancel leaves the loop with true, like the end of input; FileCopy tells them apart by
    // comparing copied with the source size.
    while (!events.IsCancelled()) {
        const size_t read = input.Read(buffer, request);
        if (read == 0) {
            return true;
        }
        if (output.Write(buffer, read) < read) {
            return false;
        }
        *copied += static_cast<int64_t>(read);
        if (expectedSize != 0) {
            // Bytes are added to the cell, but the time is overwritten, because it is recomputed
            // from the start of this copy on each pass. The unsigned tick subtraction stays right
            // when the tick counter wraps.
            estimator.AddToCell(static_cast<uint32_t>(read), TransferEstimator::kRowCopy,
                                TransferEstimator::kColumnDone);
            estimator.SetCell(startMillis + (platform::GetTickCount() - startTick),
                              TransferEstimator::kRowCopy, TransferEstimator::kColumnMillis);
            // The percentage is capped because the source may be larger than expectedSize: 3000 of
            // 8000 bytes gives 37, while 9000 would give 112 and is reported as 100.
            events.OnProgress(
                static_cast<int>(std::min<int64_t>(*copied * 100 / expectedSize, 100)),
                kChannelCopy);
        }
        request = read;
    }
    return true;
}

}  // namespace

std::string DiskSpaceShortText(uint64_t available, uint64_t needed, bool retryAdvice) {
    constexpr uint64_t kMegabyte = 1000000;
    // The test keeps the unsigned subtraction from wrapping when there is enough space. Each
    // figure is cut to whole megabytes on its own, so they need not add up: 3,500,000 available
    // and 10,000,000 needed read as 3, 10 and 6 MB.
    const uint64_t missing = needed > available ? needed - available : 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "Not enough free disk space.  Space available is %d MB, space needed is %d MB.  "
                  "Please free up %d MB%s.\n",
                  static_cast<int>(available / kMegabyte), static_cast<int>(needed / kMegabyte),
                  static_cast<int>(missing / kMegabyte),
                  retryAdvice ? " and reattempt download" : "");
    return text;
}

void SetFileCopyRetryDelay(uint32_t milliseconds) {
    gRetryDelayMillis.store(milliseconds);
}

uint32_t GetFileCopyRetryDelay() {
    return gRetryDelayMillis.load();
}

uint64_t GetFreeDiskSpace(const char* directory) {
    std::string path = directory ? directory : platform::GetCurrentDirectory().substr(0, 256);
    uint64_t bytes = 0;
    return platform::GetFreeDiskSpace(path.c_str(), &bytes) ? bytes : 0;
}

bool EnsureDirectory(const char* path, const char* baseDirectory) {
    std::string base =
        baseDirectory ? std::string(baseDirectory).substr(0, 255) : platform::GetCurrentDirectory();
    if (!path || std::strlen(path) < 2) {
        return false;
    }
    // On this host an absolute path may also start with a separator instead of a drive.
    const std::string full =
        platform::IsAbsolutePath(path) ? std::string(path) : Bounded("%s/%s", base.c_str(), path);
    if (platform::IsDirectory(full.c_str())) {
        return true;
    }
    for (size_t position = 0; position < full.size(); ++position) {
        if (!IsSeparator(full[position])) {
            continue;
        }
        // The level ends before the separator, so "C:/game/data" yields "C:" and "C:/game" here. A
        // leading separator yields an empty level, which is skipped like a bare drive.
        const std::string level = full.substr(0, position);
        // Levels with a '.' are taken for file names and must already exist.
        if (level.empty() || IsDriveOnly(level) || level.find('.') != std::string::npos) {
            continue;
        }
        if (!platform::IsDirectory(level.c_str()) && !platform::CreateDirectory(level.c_str())) {
            return false;
        }
    }
    // The loop only reaches levels followed by a separator, so the last one is created here. The
    // closing test decides the result, whatever CreateDirectory returned.
    if (!platform::IsDirectory(full.c_str())) {
        platform::CreateDirectory(full.c_str());
    }
    return platform::IsDirectory(full.c_str());
}

bool EnsureParentDirectory(const char* filePath) {
    if (!filePath) {
        return true;
    }
    const std::string path = filePath;
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) {
        return true;
    }
    const std::string directory = path.substr(0, cut);
    // The end of the string counts as a separator, so for "a/b/c.txt" both "a" and "a/b" are
    // visited. Starting at 1 avoids an empty level for a path with a leading separator. Unlike in
    // EnsureDirectory, a '.' in a level does not stop its creation.
    for (size_t position = 1; position <= directory.size(); ++position) {
        if (position < directory.size() && !IsSeparator(directory[position])) {
            continue;
        }
        const std::string level = directory.substr(0, position);
        if (!IsDriveOnly(level) && !platform::IsDirectory(level.c_str())) {
            platform::CreateDirectory(level.c_str());
        }
    }
    return true;
}

bool FileCopy(TransferEvents& events, TransferEstimator& estimator, const char* source,
              const char* destination, int64_t expectedSize) {
    if (!source || !destination) {
        return false;
    }
    // Opening the same path for writing would empty the source before it was read. Only the text
    // is compared, so two spellings of one path are not recognised.
    if (std::strcmp(source, destination) == 0) {
        return true;
    }
    char line[1024];
    const uint32_t startTick = platform::GetTickCount();
    // Time from earlier copies is the base on which this copy's elapsed time is added, so the row
    // accumulates over the run.
    const uint32_t startMillis =
        estimator.GetCell(TransferEstimator::kRowCopy, TransferEstimator::kColumnMillis);
    platform::SetFileAttributesNormal(destination);

    platform::File input;
    // The source is opened first, so that a missing one fails before "wb" truncates the
    // destination.
    if (!OpenWithRetries(&input, source, "rb")) {
        std::snprintf(line, sizeof line, "FileCopy: Couldn't open %s file: \"%s\"\n", "input",
                      source);
        events.Log(line, 0);
        return false;
    }
    platform::File output;
    if (!OpenWithRetries(&output, destination, "wb")) {
        std::snprintf(line, sizeof line, "FileCopy: Couldn't open %s file: \"%s\"\n", "output",
                      destination);
        events.Log(line, 0);
        return false;
    }

    const int64_t size = std::max<int64_t>(input.Size(), 0);
    std::snprintf(line, sizeof line, "Transfer size: %d\n", static_cast<int>(size & 0xffffffff));
    events.Log(line, 0);

    size_t bufferSize = 0;
    std::unique_ptr<uint8_t[]> buffer = AllocateCopyBuffer(size, &bufferSize);
    if (!buffer) {
        return false;
    }
    if (expectedSize != 0) {
        events.OnProgress(0, kChannelCopy);
    }

    int64_t copied = 0;
    bool writeFailed = !CopyChunks(events, estimator, input, output, buffer.get(), bufferSize,
                                   expectedSize, startTick, startMillis, &copied);
    buffer.reset();
    input.Close();
    // The stream is buffered: a full disk may only show when the last bytes are flushed.
    if (!output.Close()) {
        writeFailed = true;
    }

    if (writeFailed) {
        platform::DeleteFile(destination);
        const uint64_t free = GetFreeDiskSpace(nullptr);
        if (free < static_cast<uint64_t>(size)) {
            std::snprintf(line, sizeof line,
                          "Out of disk space for optimization.  Only %" PRIu64
                          " bytes available on disk at this time\n",
                          free);
            events.Log(line, 0);
        }
        return false;
    }
    // A cancelled copy ends up here too, unless all bytes had already been written, which counts
    // as success.
    if (copied < size) {
        std::snprintf(line, sizeof line, "Error: Only %" PRId64 " bytes copied\n", copied);
        events.Log(line, 0);
        return false;
    }
    return true;
}
