#include "patcher/transfer/http_get.h"

#include <strings.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "patcher/transfer/staging.h"
#include "patcher/transfer/text_format.h"
#include "patcher/transfer/transfer_events.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr char kUserAgent[] = "Orla Patcher";
// The server sees both entries in one Accept header, separated by ", ".
constexpr char kAcceptArchive[] =
    "Accept: application/x-zip-compressed; application/octet-stream; text/*";
constexpr char kAcceptEncoding[] = "Accept-Encoding: x-zip";

constexpr uint32_t kReadBufferSizes[] = {16384, 8192, 4096};
constexpr int kInflateChunk = 16384;
constexpr int kGzipInputBuffer = 128 * 1024;
constexpr size_t kDeepPathLength = 256;
constexpr int kExitFailed = kHttpGetFailed;

constexpr int kGzipMagic[2] = {0x1f, 0x8b};
constexpr int kGzipFlagHeaderCrc = 0x02;
constexpr int kGzipFlagExtra = 0x04;
constexpr int kGzipFlagName = 0x08;
constexpr int kGzipFlagComment = 0x10;

constexpr char kOutputInUseText[] =
    "Can't open output file. The file may currently be in use or set to Read-Only. Please make "
    "sure any related applications are not running and click Download to retry.\n";
constexpr char kReplaceFailedText[] =
    "Cannot open output file. The file may currently be in use or set to Read-Only. Please make "
    "sure any related applications are not running then click Download to retry.\n";

std::atomic<long> gConnectSeconds{platform::http::Timeouts{}.connectSeconds};
std::atomic<long> gStallSeconds{platform::http::Timeouts{}.stallSeconds};
std::atomic<long> gMinimumRate{platform::http::Timeouts{}.minimumBytesPerSecond};

// Bytes of the gzip member header at the start of source, 0 when it has none.
uint32_t GzipHeaderLength(const uint8_t* source, uint32_t length) {
    uint32_t position = 0;
    auto next = [&](int* value) {
        if (position >= length) {
            return false;
        }
        *value = source[position++];
        return true;
    };
    int byte = 0;
    for (int magic : kGzipMagic) {
        if (!next(&byte) || byte != magic) {
            return 0;
        }
    }
    int method = 0;
    int flags = 0;
    if (!next(&method) || method != Z_DEFLATED || !next(&flags)) {
        return position;
    }
    for (int i = 0; i < 6; ++i) {  // time, extra flags, operating system
        if (!next(&byte)) {
            return position;
        }
    }
    if (flags & kGzipFlagExtra) {
        int low = 0;
        int high = 0;
        if (!next(&low) || !next(&high)) {
            return position;
        }
        const uint32_t extra = static_cast<uint32_t>(low | high << 8);
        position = extra > length - position ? length : position + extra;
    }
    for (int flag : {kGzipFlagName, kGzipFlagComment}) {
        if (flags & flag) {
            while (next(&byte) && byte != 0) {
            }
        }
    }
    if (flags & kGzipFlagHeaderCrc) {
        position = length - position < 2 ? length : position + 2;
    }
    return position;
}

std::string DirectoryOf(const char* localPath) {
    std::string directory = localPath;
    for (char& c : directory) {
        if (c == '/') {
            c = '\\';
        }
    }
    const size_t cut = directory.rfind('\\');
    return cut == std::string::npos ? std::string() : directory.substr(0, cut);
}

}  // namespace

int InflateGzipMemory(uint8_t* destination, uint32_t room, const uint8_t* source,
                      uint32_t sourceLength, uint32_t* produced) {
    *produced = 0;
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return Z_MEM_ERROR;
    }
    const uint32_t header = GzipHeaderLength(source, sourceLength);
    stream.next_in = const_cast<Bytef*>(source + header);
    stream.avail_in = sourceLength - header;
    stream.next_out = destination;
    stream.avail_out = room;
    int result = inflate(&stream, Z_FINISH);
    *produced = static_cast<uint32_t>(stream.total_out);
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
        return Z_OK;
    }
    return result == Z_OK || result == Z_BUF_ERROR ? Z_BUF_ERROR : result;
}

HttpGet::HttpGet(TransferEvents& owner) : owner_(owner) {
    for (uint32_t size : kReadBufferSizes) {
        readBuffer_.reset(new (std::nothrow) uint8_t[size]());
        if (readBuffer_) {
            readBufferSize_ = size;
            break;
        }
    }
    if (!readBuffer_) {
        readBufferSize_ = kReadBufferSizes[2];
        readBuffer_ = std::make_unique<uint8_t[]>(readBufferSize_);
    }
    timeouts_ = DefaultTimeouts();
}

HttpGet::~HttpGet() {
    Finish();
}

void HttpGet::SetDefaultTimeouts(const platform::http::Timeouts& timeouts) {
    gConnectSeconds.store(timeouts.connectSeconds);
    gStallSeconds.store(timeouts.stallSeconds);
    gMinimumRate.store(timeouts.minimumBytesPerSecond);
}

platform::http::Timeouts HttpGet::DefaultTimeouts() {
    platform::http::Timeouts timeouts;
    timeouts.connectSeconds = gConnectSeconds.load();
    timeouts.stallSeconds = gStallSeconds.load();
    timeouts.minimumBytesPerSecond = gMinimumRate.load();
    return timeouts;
}

int HttpGet::StartToFile(const char* url, const char* localPath, int64_t expectedSize,
                         const char* /*userName*/, const char* /*password*/, int compressed,
                         bool useTemporary) {
    // Connections are anonymous: the driver never has credentials to hand over.
    url_ = url;
    localPath_ = localPath;
    memoryBuffer_ = nullptr;
    expectedSize_ = expectedSize;
    compressed_ = compressed;
    useTemporary_ = useTemporary;
    const std::string directory = DirectoryOf(localPath);
    temporaryPath_ = MakeTempFileName(".tmp", directory.empty() ? nullptr : directory.c_str());
    return Start(platform::kThreadPriorityHighest);
}

int HttpGet::StartToMemory(char* buffer, uint32_t capacity, const char* url,
                           const char* /*userName*/, const char* /*password*/, int compressed) {
    memoryBuffer_ = buffer;
    memoryCapacity_ = capacity;
    url_ = url;
    localPath_ = nullptr;
    compressed_ = compressed;
    useTemporary_ = false;
    return Start(platform::kThreadPriorityNormal);
}

int HttpGet::Start(int priority) {
    thread_.SetPriority(priority);
    return thread_.Start([this] { return Run(); }) ? 0 : -1;
}

void HttpGet::Finish() {
    abort_.store(true);
    if (thread_.IsStarted()) {
        thread_.Join();
    }
}

std::string HttpGet::TargetPath() const {
    return useTemporary_ ? temporaryPath_ : std::string(localPath_);
}

uint32_t HttpGet::MillisSince(uint32_t start) const {
    return platform::GetTickCount() - start;
}

void HttpGet::Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    owner_.Log(line, 0);
}

void HttpGet::CloseHandles() {
    request_.reset();
    connection_.reset();
    session_.reset();
}

void HttpGet::Fail(const char* text, int code) {
    char line[256];
    if (text) {
        std::snprintf(line, sizeof line, "Http get error %d: %s\n", code, text);
    } else {
        std::snprintf(line, sizeof line, "Http get error %d\n", code);
    }
    owner_.Log(line, 0);
    lastErrorCode_.store(code);
    if (text) {
        lastErrorText_ = text;
    } else {
        lastErrorText_.reset();
    }
    CloseHandles();
    abort_.store(true);
    SetState(kHttpGetFailed);
    SetRunning(false);
}

uint32_t HttpGet::Run() {
    running_.store(true);
    startTick_ = platform::GetTickCount();
    uint32_t exitCode = 0;
    if (OpenAndSend()) {
        if (memoryBuffer_) {
            RunMemory();
        } else {
            Log("Downloading to local file.\n");
            if (DownloadToFile() && !Aborted() && (!compressed_ || InflateFile())) {
                exitCode = ReplaceFinalFile();
            }
        }
    }
    if (GetState() == kHttpGetFailed) {
        // A failed download leaves neither its temporary file nor a partial ".gz" behind.
        if (!memoryBuffer_) {
            EndFile();
        }
        return exitCode ? exitCode : kExitFailed;
    }
    if (!memoryBuffer_) {
        EndFile();
    }
    const bool aborted = Aborted();
    SetState(aborted ? kHttpGetAborted : kHttpGetComplete);
    SetRunning(false);
    Log("HttpDownload Completed.\n");
    return aborted ? kResultCancelled : 0;
}

bool HttpGet::OpenAndSend() {
    using namespace platform::http;
    // The proxy of connection type 1 is the one the environment names, as a desktop's system
    // setting is; every other type connects directly.
    if (Aborted()) {
        return false;
    }
    Log("InternetOpen()...\n");
    const ProxyMode mode =
        owner_.GetConnectionType() == 1 ? ProxyMode::Environment : ProxyMode::Direct;
    session_ = Session::Open(kUserAgent, mode);
    if (!session_) {
        Fail(Format("InternetOpen() failed: %d\n", platform::LastError()).c_str(),
             kResultInternetOpen);
        return false;
    }
    session_->timeouts = timeouts_;
    owner_.OnInternetOpened();

    if (Aborted()) {
        return false;
    }
    Log("InternetCrackURL()...\n");
    UrlParts parts;
    if (!SplitUrl(url_, &parts, 255)) {
        Fail(Format("InternetCrackURL() failed: %d\n", platform::LastError()).c_str(),
             kResultCrackUrl);
        return false;
    }
    // https only where the build names it: an http build never builds such a URL.
    const bool secure = parts.scheme == "https";
    if (parts.scheme != "http" &&
        !(secure && std::string_view(CROWNFALL_PATCH_SERVER_SCHEME) == "https")) {
        Fail(Format("Usage:  %s HTTP-URL Local-File\n", programPath_ ? programPath_ : "").c_str(),
             kResultScheme);
        return false;
    }

    if (Aborted()) {
        return false;
    }
    Log("InternetConnect()...\n");
    connection_ = std::make_unique<Connection>(*session_, parts.host, parts.port, secure);
    Log("HttpOpenRequest()...\n");
    request_ = std::make_unique<Request>(*connection_, "GET", parts.path, "HTTP/1.1",
                                         std::vector<std::string>{kAcceptArchive, kAcceptEncoding});
    // An abort ends a connect or a stalled read within a moment instead of waiting it out.
    request_->SetCancelFlag(&abort_);

    if (Aborted()) {
        return false;
    }
    Log("HttpSendRequest()...\n");
    if (!request_->Send()) {
        Fail(Format("HttpSendRequest() failed: %d\n", platform::LastError()).c_str(), kResultSend);
        return false;
    }
    owner_.OnRequestSent();
    return !Aborted();
}

void HttpGet::RunMemory() {
    const uint32_t capacity = memoryCapacity_;
    std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[size_t{capacity} + 1]());
    if (!staging) {
        Fail(Format("Buffer too small to hold %s\n", url_).c_str(), kResultRead);
        return;
    }
    std::memset(readBuffer_.get(), 0, readBufferSize_);
    std::memset(memoryBuffer_, 0, capacity);

    Log("InternetReadFile()...\n");
    uint32_t length = 0;
    for (;;) {
        size_t received = 0;
        if (!request_->Read(readBuffer_.get(), readBufferSize_, &received)) {
            Fail(Format("InternetReadFile() failed: %d\n", platform::LastError()).c_str(),
                 kResultRead);
            return;
        }
        owner_.NotifyFirstData();
        if (uint64_t{length} + received + 1 > capacity) {
            Fail(Format("Buffer too small to hold %s\n", url_).c_str(), kResultRead);
            return;
        }
        std::memcpy(staging.get() + length, readBuffer_.get(), received);
        length += static_cast<uint32_t>(received);
        staging[length] = 0;
        bytesReceived_.fetch_add(static_cast<uint32_t>(received));
        SetState(kHttpGetTransferring);
        transferMillis_.store(MillisSince(startTick_));
        if (received == 0 || Aborted()) {
            break;
        }
    }
    Log("InternetReadFile() Complete.\n");

    // "Hello" marks the buffer: when decompression leaves it in place, nothing was inflated and
    // the body is delivered as it came (a server may send a compressed file plain).
    constexpr char kMarker[] = "Hello";
    if (!Aborted()) {
        const bool marked = capacity >= sizeof kMarker;
        if (marked) {
            std::memcpy(memoryBuffer_, kMarker, sizeof kMarker);
        }
        uint32_t produced = 0;
        bool plain = false;
        if (compressed_ && marked) {
            Log("Decompressing to final memory.\n");
            const int result = InflateGzipMemory(reinterpret_cast<uint8_t*>(memoryBuffer_),
                                                 capacity - 1, staging.get(), length, &produced);
            // Plain text often starts with bytes that inflate into a few bytes of garbage
            // before the data error: without the gzip magic, such a body was sent plain.
            plain = result == Z_DATA_ERROR && GzipHeaderLength(staging.get(), length) == 0;
        }
        if (!plain && marked && strncasecmp(memoryBuffer_, kMarker, sizeof kMarker) != 0) {
            memoryBuffer_[produced] = 0;
        } else {
            std::memcpy(memoryBuffer_, staging.get(), size_t{length} + 1);
        }
    }
    CloseHandles();
    transferMillis_.store(MillisSince(startTick_));
}

bool HttpGet::DownloadToFile() {
    // An error page must never replace or truncate a good local file: refuse it before any
    // output file is opened.
    const int status = request_->StatusCode();
    if (status < 200 || status > 299) {
        Fail(Format("The server answered with HTTP status %d", status).c_str(), kResultRead);
        return false;
    }

    const std::string target = TargetPath();
    platform::File output;
    if (compressed_) {
        Log("Decompressing to local file.\n");
        const std::string downloadPath = std::string(localPath_) + ".gz";
        if (!output.Open(downloadPath.c_str(), "wb")) {
            if (downloadPath.size() > kDeepPathLength) {
                Fail(Format("Can't open %s, possible directory path too deep\n",
                            downloadPath.c_str())
                         .c_str(),
                     kResultWrite);
            } else {
                Fail(Format("Can't open %s\n", downloadPath.c_str()).c_str(), kResultOutput);
            }
            return false;
        }
        gzipPath_ = downloadPath;
    } else {
        platform::SetFileAttributesNormal(target.c_str());
        if (!output.Open(target.c_str(), "wb")) {
            Fail(Format("Can't open output file %s.  The file may currently be in use or set to "
                        "Read-Only. Please make sure any related applications are not running "
                        "and click Download to retry.\n",
                        target.c_str())
                     .c_str(),
                 kResultOutput);
            return false;
        }
    }

    if (!Aborted()) {
        Log("Begin InternetReadFile() [2]...\n");
        bool readFailed = false;
        int readError = 0;
        for (;;) {
            size_t received = 0;
            if (!request_->Read(readBuffer_.get(), readBufferSize_, &received)) {
                readFailed = true;
                readError = platform::LastError();
                break;
            }
            owner_.NotifyFirstData();
            if (output.Write(readBuffer_.get(), received) < received) {
                output.Close();
                Fail(Format("Write to %s failed\n", localPath_).c_str(), kResultWrite);
                return false;
            }
            bytesReceived_.fetch_add(static_cast<uint32_t>(received));
            SetState(kHttpGetTransferring);
            transferMillis_.store(MillisSince(startTick_));
            // Lets the window's thread run without capping the transfer rate.
            std::this_thread::yield();
            if (received == 0 || Aborted()) {
                break;
            }
        }
        Log("End InternetReadFile() [2], %d bytes downloaded...\n", GetBytesReceived());
        if (readFailed) {
            output.Close();
            Fail(Format("InternetReadFile() failed: %d", readError).c_str(), kResultRead);
            return false;
        }
    }

    CloseHandles();
    // The stream is buffered: a full disk may only show when the last bytes are flushed.
    if (!output.Close()) {
        Fail(Format("Write to %s failed\n", localPath_).c_str(), kResultWrite);
        return false;
    }
    transferMillis_.store(MillisSince(startTick_));
    return true;
}

namespace {

// Removes a staged file when the scope ends, however it ends, unless dismissed first. Bound to
// a path string, it also empties that string, so that no later step looks for the file again.
class ScopedRemoval {
  public:
    ScopedRemoval() = default;
    explicit ScopedRemoval(std::string* path) : path_(path) {}
    ~ScopedRemoval() {
        if (path_ != nullptr) {
            platform::DeleteFile(path_->c_str());
            path_->clear();
        }
    }
    ScopedRemoval(const ScopedRemoval&) = delete;
    ScopedRemoval& operator=(const ScopedRemoval&) = delete;
    void Arm(std::string* path) { path_ = path; }
    void Dismiss() { path_ = nullptr; }

  private:
    std::string* path_ = nullptr;
};

struct GzipFileCloser {
    void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzipFile = std::unique_ptr<gzFile_s, GzipFileCloser>;

}  // namespace

gzFile_s* HttpGet::OpenGzipFile() {
    Log("GzOpen file.\n");
    // zlib opens the file itself; the fault seam still gets its say first.
    const std::string hostPath = platform::ResolvePath(gzipPath_);
    gzFile input = nullptr;
    if (platform::fault::Check(platform::fault::Operation::OpenRead, hostPath) == 0) {
        input = gzopen(hostPath.c_str(), "rb");
    }
    Log("GzFile open.\n");
    if (input) {
        gzbuffer(input, kGzipInputBuffer);
    } else {
        for (int i = 0; i < 10; ++i) {
            platform::Sleep(100);
        }
    }
    return input;
}

// The reader's error for a failed read, or for a clean-looking end of a member cut short.
bool HttpGet::GzipReadFailed(gzFile_s* input, int read) {
    int zlibError = Z_OK;
    if (read == 0) {
        gzerror(input, &zlibError);
    }
    if (read >= 0 && zlibError == Z_OK) {
        return false;
    }
    std::fprintf(stderr, "%s\n", gzerror(input, &zlibError));
    if (GetBytesInflated() == 0) {
        Log("Could not open gzfile properly. No bytes written to %s.\n", localPath_);
        Log("Total bytes downloaded for %s: %d\n", TargetPath().c_str(), GetBytesReceived());
    } else {
        Log("Gzread error.  Possible corrupted file %s, Bytes Written: %d.\n", localPath_,
            GetBytesInflated());
    }
    return true;
}

bool HttpGet::InflateFile() {
    SetState(kHttpGetInflating);
    std::optional<JobFailure> failure = InflateIntoTarget();
    if (failure) {
        Fail(failure->text.c_str(), failure->code);
        return false;
    }
    return true;
}

std::optional<HttpGet::JobFailure> HttpGet::InflateIntoTarget() {
    const uint32_t inflateStart = platform::GetTickCount();
    const std::string target = TargetPath();
    std::string targetPath = target;
    // Destroyed in reverse: the reader is closed, the ".gz" file removed, the output closed and,
    // after a failure once it was opened, the half-written output removed.
    ScopedRemoval outputRemoval;
    platform::File output;
    ScopedRemoval gzipRemoval(&gzipPath_);
    GzipFile input(OpenGzipFile());
    if (!input) {
        return JobFailure{Format("Can't gzopen file %s\n", gzipPath_.c_str()), kResultGzip};
    }

    platform::SetFileAttributesNormal(target.c_str());
    Log("Open output file %s\n", localPath_);
    const bool opened = output.Open(target.c_str(), "wb");
    Log("Output file open.\n");
    if (!opened) {
        Log("Error opening output file.\n");
        return JobFailure{kOutputInUseText, kResultOutput};
    }
    outputRemoval.Arm(&targetPath);

    Log("File Decompression Begin.\n");
    std::vector<uint8_t> chunk(kInflateChunk);
    while (!Aborted()) {
        const int read = gzread(input.get(), chunk.data(), kInflateChunk);
        if (GzipReadFailed(input.get(), read)) {
            return JobFailure{"Failed to read the gzfile properly", kResultGzip};
        }
        if (read == 0) {
            break;
        }
        const size_t written = output.Write(chunk.data(), static_cast<size_t>(read));
        if (written < static_cast<size_t>(read)) {
            Log("Failed fwrite: %d items to be written, %d actually written.\n", read,
                static_cast<int>(written));
            Log("Total bytes downloaded for %s: %d\n", target.c_str(), GetBytesReceived());
            Log("Last Windows Error was %d\n", platform::LastError());
            return JobFailure{"failed fwrite", kResultWrite};
        }
        bytesInflated_.fetch_add(static_cast<uint32_t>(read));
        changes_.NotifyProgress();
        inflateMillis_.store(MillisSince(inflateStart));
    }

    Log("File decompression complete.\n");
    if (!output.Close()) {
        std::fputs("failed fclose\n", stderr);
        // What could not be flushed is missing from the file: it must not be installed.
        Log("Total bytes downloaded for %s: %d\n", target.c_str(), GetBytesReceived());
        return JobFailure{"failed fwrite", kResultWrite};
    }
    outputRemoval.Dismiss();
    if (gzclose(input.release()) != Z_OK) {
        std::fputs("failed gzclose\n", stderr);
    }
    return std::nullopt;
}

uint32_t HttpGet::ReplaceFinalFile() {
    if (!useTemporary_) {
        return 0;
    }
    // A cancelled run installs nothing; the job then ends as aborted, not as complete.
    if (owner_.IsCancelled() || Aborted()) {
        abort_.store(true);
        return 0;
    }
    SetState(kHttpGetCopying);
    Log("Copying from temp location to final patched file.\n");
    if (owner_.FileCopy(temporaryPath_.c_str(), localPath_, expectedSize_)) {
        Log("File copy complete.\n");
        return 0;
    }

    // The copy may have removed a half-written final file itself; a file that is gone counts as
    // deleted. The rename then puts the complete new file in its place.
    const bool deleted = platform::DeleteFile(localPath_) || !platform::FileExists(localPath_);
    if (deleted && platform::RenameFile(temporaryPath_.c_str(), localPath_)) {
        Log("File optimization skipped.  Transfer complete.\n");
        return 0;
    }
    Log("Failed to overwrite file \"%s\": %d\n", localPath_, platform::LastError());
    // The temporary file goes with the job's end, as after every failure.
    Fail(kReplaceFailedText, kResultOutput);
    Log("HttpDownload Completed.\n");
    return kResultOutput;
}

void HttpGet::EndFile() {
    // After a copy the temporary file is still there; after a rename it is already gone.
    if (!temporaryPath_.empty() && platform::FileExists(temporaryPath_.c_str())) {
        platform::DeleteFile(temporaryPath_.c_str());
    }
    if (!gzipPath_.empty()) {
        platform::DeleteFile(gzipPath_.c_str());
        gzipPath_.clear();
    }
}
