// The driver's download requests: each builds the URL, runs one HttpGet job to its end while
// polling it every 100 ms on the calling thread, and turns the job's counters into the
// patcher's notifications, the driver's byte counters and the transfer accounting.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/core/text_format.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace {

constexpr uint32_t kPollMillis = 100;
// The test against this is strict, so a cancel stops a running file request from the 101st
// received byte on.
constexpr uint32_t kAbortAfterBytes = 100;
constexpr int kMessagesPerPoll = 5;
// Counted in the units of the estimator's own clock, since it is added to Now().
constexpr int64_t kLatestSensibleEstimate = 3600;
constexpr char kNullPathText[] = "Null path requested for download.\n";

using Row = TransferEstimator;

// "http://server:port/path" with every backslash turned into a slash.
std::string BuildUrl(const char* server, int port, const char* remotePath) {
    // The format supplies the slash after the port, so one leading separator is dropped from the
    // path: "\data\a.bin" on port 80 ends in ":80/data/a.bin". remotePath must not be null; both
    // callers test it first. Nothing is percent-encoded.
    const bool rooted = remotePath[0] == '/' || remotePath[0] == '\\';
    std::string url = rooted ? Format("http://%s:%d/%s", server, port, remotePath + 1)
                             : Format("http://%s:%d/%s", server, port, remotePath);
    for (char& c : url) {
        if (c == '\\') {
            c = '/';
        }
    }
    return url;
}

// The percentage rule of every progress bar; false when there is no total to measure against.
bool Percent(int64_t value, int64_t total, int* percent) {
    // Larger totals are divided first, smaller ones multiply first because total / 100 would be
    // zero. So 500 of 1000 is 500 / 10 = 50, and 20 of 50 is 2000 / 50 = 40. When the answer is
    // false, *percent is not written, which is why callers start it at 0.
    if (total > 100) {
        *percent = static_cast<int>(value / (total / 100));
    } else if (total > 0) {
        *percent = static_cast<int>(value * 100 / total);
    } else {
        return false;
    }
    return true;
}

// Keeps "not set" (null) apart from "set but empty". The pointer belongs to the optional and is
// good only while that string is unchanged.
const char* OrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// What a file request found in the driver's counters and the accounting when it began; the
// request writes start value + its own progress, and falls back to them when it fails.
struct Snapshot {
    uint32_t downloaded = 0;
    uint32_t decompressed = 0;
    // Download and decompress totals of the whole run added together. Zero means no totals are
    // known, and the time estimate is then not refreshed.
    uint64_t runTotal = 0;
    // The four accounting cells as they stood before this file, the base to which UpdateCells adds
    // the job's own figures.
    uint32_t downloadBytes = 0;
    uint32_t downloadMillis = 0;
    uint32_t decompressBytes = 0;
    uint32_t decompressMillis = 0;
};

// Writes start value plus job counter instead of adding a difference, so repeated polls cannot
// count bytes twice. From a start of 1000, polls at 300 and 500 bytes leave 1300 and then 1500.
void UpdateCells(TransferEstimator& estimator, const Snapshot& start, const HttpGet& job) {
    estimator.SetCell(start.downloadBytes + job.GetBytesReceived(), Row::kRowDownload,
                      Row::kColumnDone);
    estimator.SetCell(start.downloadMillis + job.GetTransferMillis(), Row::kRowDownload,
                      Row::kColumnMillis);
    estimator.SetCell(start.decompressBytes + job.GetBytesInflated(), Row::kRowDecompress,
                      Row::kColumnDone);
    estimator.SetCell(start.decompressMillis + job.GetInflateMillis(), Row::kRowDecompress,
                      Row::kColumnMillis);
}

}  // namespace

bool PatchDriver::EstimateCompletion(int64_t* completionTime) {
    TransferEstimator& estimator = *transferEstimator;
    if (!estimator.Estimate(completionTime)) {
        return false;
    }
    const int64_t now = estimator.Now();
    // A time already past, or too far ahead, is not accepted at once: the estimator is asked a
    // second time. That second answer is passed on without a range test, so callers cannot rely on
    // the window.
    if (*completionTime < now || *completionTime > now + kLatestSensibleEstimate) {
        return estimator.Estimate(completionTime);
    }
    return true;
}

// Sends the patcher both the completion time and what remains until then. Without an estimate it
// sends nothing, and it returns true either way.
bool PatchDriver::RefreshTimeEstimate() {
    int64_t completion = 0;
    if (EstimateCompletion(&completion)) {
        patcher->OnTimeEstimate(completion,
                                static_cast<int>(completion - transferEstimator->Now()));
    }
    return true;
}

void PatchDriver::ReportOverallProgress() {
    int percent = 0;
    // With no total known, the overall bar is left where it stands.
    if (Percent(bytesDownloaded.load(), bytesToDownload.load(), &percent)) {
        patcher->OnProgress(percent, kChannelOverall);
    }
}

// Blocks until the job ends. Returns 0 on completion, -1 when the job does not start,
// kResultCancelled after a cancel, and otherwise the job's error code. Every return calls
// job.Finish() first, and a new exit must do the same.
int PatchDriver::GetToFile(const char* server, int port, const char* remotePath,
                           const char* localPath, int compressed, int downloadSize, int fileSize,
                           bool useTemporary, bool reporting) {
    HttpGet job(*patcher);
    job.SetProgramPath(ownExecutable);
    if (abort.load()) {
        job.Finish();
        return kResultCancelled;
    }
    if (!remotePath || !localPath) {
        patcher->ReportError(kResultNullPath, kNullPathText);
        job.Finish();
        return 0;
    }

    const std::string url = BuildUrl(server ? server : "", port, remotePath);
    std::string local = localPath;
    for (char& c : local) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Separators were unified above so that this search finds the last folder either way:
    // "data\maps\a.bin" gives directory "data/maps" and name "a.bin". The directory serves only
    // the free-space check, the name only the error text.
    const size_t slash = local.rfind('/');
    const std::string directory =
        slash == std::string::npos ? platform::GetCurrentDirectory() : local.substr(0, slash);
    const std::string fileName = slash == std::string::npos ? local : local.substr(slash + 1);

    // Widened before adding, so two large int sizes cannot overflow. The sum covers the downloaded
    // bytes and the finished file together.
    const int64_t needed = int64_t{downloadSize} + fileSize;
    // Without sizes there is nothing to measure against, so the request skips progress bars and
    // accounting and announces itself with no file name.
    const bool counts = needed > 0;
    if (counts && reporting) {
        patcher->NotifyFile(local.c_str(), kActivityDownloadStarted);
        patcher->OnProgress(0, kChannelDownload);
        patcher->OnProgress(0, kChannelDecompress);
    }
    if (!counts) {
        patcher->NotifyFile(nullptr, kActivityDownloadStarted);
    }

    TransferEstimator& estimator = *transferEstimator;
    // Must be taken before the job starts: the counters written later are these values plus the
    // job's progress.
    Snapshot start;
    start.downloaded = bytesDownloaded.load();
    start.decompressed = bytesDecompressed.load();
    // The first operand is widened so that the addition is done in 64 bits.
    start.runTotal = uint64_t{bytesToDownload.load()} + bytesToDecompress.load();
    start.downloadBytes = estimator.GetCell(Row::kRowDownload, Row::kColumnDone);
    start.downloadMillis = estimator.GetCell(Row::kRowDownload, Row::kColumnMillis);
    start.decompressBytes = estimator.GetCell(Row::kRowDecompress, Row::kColumnDone);
    start.decompressMillis = estimator.GetCell(Row::kRowDecompress, Row::kColumnMillis);
    downloadActive = true;

    // Gives the patcher an estimate before the first byte arrives, from what earlier files left in
    // the accounting.
    if (downloadSize != 0 && start.runTotal != 0) {
        RefreshTimeEstimate();
    }

    // Names the URL, whereas the other notices of this request name the local path.
    auto finishedNotice = [&] {
        if (reporting) {
            patcher->NotifyFile(url.c_str(), kActivityFinished);
        }
    };
    auto resetBars = [&] {
        patcher->OnProgress(0, kChannelOverall);
        patcher->OnProgress(0, kChannelDownload);
        patcher->OnProgress(0, kChannelDecompress);
    };
    // Takes this file's bytes back out of the driver's counters, so that a later attempt starts
    // from the same base. The estimator's cells are not rolled back.
    auto restoreCounters = [&] {
        bytesDownloaded.store(start.downloaded);
        bytesDecompressed.store(start.decompressed);
    };

    // A non-zero answer ends the request before any counter was touched, so there is nothing to
    // restore.
    if (job.StartToFile(url.c_str(), local.c_str(), fileSize, OrNull(userName), OrNull(password),
                        compressed, useTemporary) != 0) {
        finishedNotice();
        job.Finish();
        return -1;
    }

    int lastState = kHttpGetIdle;
    uint32_t lastProgress = 0;
    uint32_t lastReceived = 0;
    uint32_t lastInflated = 0;
    // These two flags let the announcements of a phase go out once, although the phase may be seen
    // in many polls.
    bool inflatingSeen = false;
    bool copyingSeen = false;
    for (;;) {
        const int state = job.GetState();
        const uint32_t progress = job.GetBytesProcessed();
        // Unchanged polls do no work. A state that ends the job differs from the last one seen, so
        // it is handled even when no further byte was processed.
        if (state != lastState || progress != lastProgress) {
            lastState = state;
            lastProgress = progress;
            switch (state) {
                case kHttpGetTransferring: {
                    const uint32_t received = job.GetBytesReceived();
                    if (downloadSize <= 0 || received == lastReceived) {
                        break;
                    }
                    lastReceived = received;
                    // Once a cancel is requested the accounting is frozen, while the driver's byte
                    // counter below still follows the job.
                    if (counts && !abort.load()) {
                        UpdateCells(estimator, start, job);
                    }
                    bytesDownloaded.store(start.downloaded + received);
                    if (reporting) {
                        ReportOverallProgress();
                        int percent = 0;
                        // The result can be ignored because downloadSize is above zero here.
                        Percent(received, downloadSize, &percent);
                        patcher->OnProgress(percent, kChannelDownload);
                    }
                    if (start.runTotal != 0) {
                        RefreshTimeEstimate();
                    }
                    break;
                }
                case kHttpGetInflating: {
                    if (!counts) {
                        break;
                    }
                    if (!inflatingSeen) {
                        inflatingSeen = true;
                        // Clearing this makes the next poll count as a change as soon as the job
                        // reports any progress, so the phase is visited again even if the number
                        // stands still.
                        lastProgress = 0;
                        if (reporting) {
                            // The last transfer poll may have fallen short of the end, so the
                            // finished download bar is filled before the next phase is announced.
                            patcher->OnProgress(100, kChannelDownload);
                            patcher->NotifyFile(local.c_str(), kActivityDecompressing);
                            patcher->OnProgress(0, kChannelDecompress);
                        }
                    }
                    const uint32_t inflated = job.GetBytesInflated();
                    if (inflated != lastInflated && !abort.load()) {
                        lastInflated = inflated;
                        UpdateCells(estimator, start, job);
                        bytesDecompressed.store(start.decompressed + inflated);
                        int percent = 0;
                        // Measured against the unpacked size. If fileSize is zero, Percent answers
                        // false and the bar stays at 0.
                        if (reporting && Percent(inflated, fileSize, &percent)) {
                            patcher->OnProgress(percent, kChannelDecompress);
                        }
                    }
                    // Outside the test for new bytes, so the estimate is also refreshed when only
                    // the state changed.
                    if (start.runTotal != 0) {
                        RefreshTimeEstimate();
                    }
                    break;
                }
                // Copying has no byte progress here: the bar is set to 0 on entry, and later polls
                // only refresh the time estimate.
                case kHttpGetCopying:
                    if (!counts) {
                        break;
                    }
                    if (!copyingSeen) {
                        copyingSeen = true;
                        lastProgress = 0;
                        if (reporting) {
                            patcher->OnProgress(100, kChannelDecompress);
                            patcher->NotifyFile(local.c_str(), kActivityCopying);
                            patcher->OnProgress(0, kChannelCopy);
                        }
                    }
                    if (start.runTotal != 0) {
                        RefreshTimeEstimate();
                    }
                    break;
                case kHttpGetComplete: {
                    // Polls are 100 ms apart, so a small file can finish without its transfer or
                    // inflate phase ever being seen. The final counters, bars and cells are
                    // therefore all written here, whatever came before.
                    if (counts) {
                        bytesDownloaded.store(start.downloaded + job.GetBytesReceived());
                        // An uncompressed file adds nothing to the decompressed count, which stays
                        // at its start value.
                        bytesDecompressed.store(compressed
                                                    ? start.decompressed + job.GetBytesInflated()
                                                    : start.decompressed);
                        if (reporting) {
                            // Keeps files beyond the planned totals from moving the overall bar.
                            // With a run total of 5000, a sum of 4800 is reported and 5200 is not.
                            if (uint64_t{bytesDownloaded.load()} + bytesDecompressed.load() <=
                                start.runTotal) {
                                ReportOverallProgress();
                            }
                            patcher->OnProgress(100, kChannelDownload);
                            patcher->OnProgress(100, kChannelDecompress);
                            patcher->NotifyFile(local.c_str(), kActivityFinished);
                        }
                        UpdateCells(estimator, start, job);
                        // Counts only files that completed and had a size; failed and cancelled
                        // ones never reach this line.
                        estimator.AddToCell(1, Row::kRowFileCount, Row::kColumnDone);
                    }
                    job.Abort();
                    finishedNotice();
                    job.Finish();
                    return 0;
                }
                case kHttpGetFailed: {
                    // Code and text are read before Abort and Finish below, and Format copies the
                    // text into a string of its own.
                    const int code = job.GetLastErrorCode();
                    const char* text = job.GetLastErrorText();
                    const std::string message =
                        text ? Format("Error downloading %s: %s\n", fileName.c_str(), text)
                             : Format("Error downloading %s\n", fileName.c_str());
                    if (reporting) {
                        patcher->ReportError(code, message.c_str());
                    }
                    // A failed write is the one error checked against free disk space. The
                    // shortage is reported even when reporting is off.
                    if (code == kResultWrite) {
                        const uint64_t free = GetFreeDiskSpace(directory.c_str());
                        // The maximum with 0 keeps a negative sum from turning into a huge
                        // unsigned number. For sizes 300 and 700 the need is 1000 plus the margin.
                        const uint64_t required =
                            static_cast<uint64_t>(std::max<int64_t>(needed, 0)) + kDiskSpaceMargin;
                        if (free < required) {
                            patcher->OnDiskSpaceShort(
                                free, required, DiskSpaceShortText(free, required, true).c_str());
                        }
                    }
                    // With reporting on, a real failure stops the whole run. With it off, the
                    // caller just receives the code and decides for itself. A cancel is not
                    // treated as a failure.
                    if (reporting && code != kResultCancelled) {
                        CloseOut();
                        patcher->OnStop();
                        patcher->SetCancelled(true);
                    }
                    job.Abort();
                    restoreCounters();
                    finishedNotice();
                    job.Finish();
                    return code;
                }
                // Reached when the job itself reports an abort. The finished notice goes out here
                // even with reporting off.
                case kHttpGetAborted:
                    if (counts) {
                        resetBars();
                    }
                    restoreCounters();
                    patcher->NotifyFile(url.c_str(), kActivityFinished);
                    job.Finish();
                    return kResultCancelled;
                default:
                    break;
            }
        }

        // Sleeping after the state was handled lets a job that is already done return without a
        // delay.
        platform::Sleep(kPollMillis);
        // The first bytes of a file are let through: a cancel then waits for the file to end.
        if (abort.load() && job.GetBytesReceived() > kAbortAfterBytes) {
            job.Abort();
            // The counters are restored and the job finished only after it says it has stopped, so
            // no transfer is still running when the caller continues.
            while (job.IsRunning()) {
                platform::Sleep(kPollMillis);
            }
            restoreCounters();
            if (reporting) {
                resetBars();
                patcher->NotifyFile(url.c_str(), kActivityFinished);
            }
            job.Finish();
            return kResultCancelled;
        }
    }
}

// Fetches a small body into the caller's buffer, which must stay alive until this returns. It
// touches neither byte counters nor accounting, and a failed transfer goes to the log rather than
// to ReportError.
int PatchDriver::GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                             const char* remotePath, int compressed) {
    Log("Initializing Get\n", 0);
    HttpGet job(*patcher);
    job.SetProgramPath(ownExecutable);
    Log("Get Initialized\n", 0);
    if (abort.load()) {
        job.Finish();
        return kResultCancelled;
    }
    if (!remotePath) {
        patcher->ReportError(kResultNullPath, kNullPathText);
        job.Finish();
        return 0;
    }

    patcher->NotifyFile(nullptr, kActivityDownloadStarted);
    const std::string url = BuildUrl(server ? server : "", port, remotePath);
    downloadActive = true;
    if (job.StartToMemory(buffer, capacity, url.c_str(), OrNull(userName), OrNull(password),
                          compressed) != 0) {
        patcher->NotifyFile(url.c_str(), kActivityFinished);
        job.Finish();
        return -1;
    }

    int lastState = kHttpGetIdle;
    for (;;) {
        const int state = job.GetState();
        // After the first processed byte this holds on every poll. That is harmless, since the
        // body acts only on states that end the job.
        if (state != lastState || job.GetBytesProcessed() != 0) {
            lastState = state;
            if (state == kHttpGetFailed) {
                const int code = job.GetLastErrorCode();
                const char* text = job.GetLastErrorText();
                Log(text ? Format("Error downloading into memory: %s\n", text).c_str()
                         : "Error downloading into memory\n",
                    0);
                job.Abort();
                patcher->NotifyFile(url.c_str(), kActivityFinished);
                job.Finish();
                return code;
            }
            // Both endings share the same cleanup and differ only in the result.
            if (state == kHttpGetComplete || state == kHttpGetAborted) {
                job.Abort();
                patcher->NotifyFile(url.c_str(), kActivityFinished);
                job.Finish();
                return state == kHttpGetComplete ? 0 : kResultCancelled;
            }
        }
        // Unlike a file request, a cancel takes effect here at the next poll, however few bytes
        // have arrived.
        if (abort.load()) {
            patcher->NotifyFile(url.c_str(), kActivityFinished);
            job.Finish();
            return kResultCancelled;
        }
        // The loop occupies the calling thread until the request ends, so a few pending messages
        // are dispatched on each round. The limit keeps a flood of them from holding up the
        // polling.
        platform::DispatchPending(kMessagesPerPoll);
        platform::Sleep(kPollMillis);
    }
}

// Null stands for bad arguments, lack of memory, a failed transfer and a cancel alike. On success
// the caller owns the buffer but is not told how many bytes were received.
std::unique_ptr<char[]> PatchDriver::DownloadToMemory(uint32_t size, const char* server, int port,
                                                      const char* remotePath, int compressed) {
    if (size == 0 || !server || !remotePath) {
        return nullptr;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
    if (!buffer) {
        return nullptr;
    }
    // strncpy fills exactly size bytes: size 8 gives "Hello" and three zeros, size 3 gives "Hel"
    // without a terminator. The result must therefore be read by size, not as a C string.
    std::strncpy(buffer.get(), "Hello", size);
    if (GetToMemory(buffer.get(), size, server, port, remotePath, compressed) != 0) {
        return nullptr;
    }
    return buffer;
}
