#include "patcher/transfer/http_get.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "patcher/install/install.h"
#include "patcher/transfer/inflate.h"
#include "patcher/transfer/piece_queue.h"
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
// The first output room of a memory inflate; each further step doubles what was produced.
constexpr size_t kInflateStep = 64 << 10;
constexpr size_t kDeepPathLength = 256;
constexpr int kExitFailed = kHttpGetFailed;

constexpr int kGzipMagic[2] = {0x1f, 0x8b};
constexpr int kGzipFlagHeaderCrc = 0x02;
constexpr int kGzipFlagExtra = 0x04;
constexpr int kGzipFlagName = 0x08;
constexpr int kGzipFlagComment = 0x10;

constexpr char kBadFileText[] = "Error: Bad File.  Please redownload this file.\n";
constexpr char kReplaceFailedText[] =
    "Cannot open output file. The file may currently be in use or set to Read-Only. Please make "
    "sure any related applications are not running then click Download to retry.\n";

std::atomic<long> gConnectSeconds{platform::http::Timeouts{}.connectSeconds};
std::atomic<long> gStallSeconds{platform::http::Timeouts{}.stallSeconds};
std::atomic<long> gMinimumRate{platform::http::Timeouts{}.minimumBytesPerSecond};
std::atomic<uint64_t> gResumeThreshold{kResumeThresholdBytes};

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

}  // namespace

int InflateGzipMemory(std::string_view source, uint32_t room, std::string* destination) {
    destination->clear();
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return Z_MEM_ERROR;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
    const uint32_t header = GzipHeaderLength(bytes, static_cast<uint32_t>(source.size()));
    stream.next_in = const_cast<Bytef*>(bytes + header);
    stream.avail_in = static_cast<uInt>(source.size() - header);
    stream.next_out = reinterpret_cast<Bytef*>(destination->data());  // zlib refuses a null one
    // Grown as the output comes: the room is sized for the largest body a caller takes, and
    // this one may need far less.
    int result = Z_OK;
    do {
        if (stream.avail_out == 0 && destination->size() < room) {
            const size_t step = std::min<size_t>(room - destination->size(),
                                                 std::max(destination->size(), kInflateStep));
            destination->resize(destination->size() + step);
            stream.next_out = reinterpret_cast<Bytef*>(destination->data()) + stream.total_out;
            stream.avail_out = static_cast<uInt>(destination->size() - stream.total_out);
        }
        result = inflate(&stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    destination->resize(stream.total_out);
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
        return Z_OK;
    }
    return result == Z_BUF_ERROR ? Z_BUF_ERROR : result;
}

HttpGet::HttpGet(TransferEvents& owner) : owner_(owner) {
    for (uint32_t size : kReadBufferSizes) {
        readBuffer_.reset(new (std::nothrow) uint8_t[size]);
        if (readBuffer_) {
            readBufferSize_ = size;
            break;
        }
    }
    if (!readBuffer_) {
        readBufferSize_ = kReadBufferSizes[2];
        readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(readBufferSize_);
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

void HttpGet::SetResumeThreshold(uint64_t bytes) {
    gResumeThreshold.store(bytes);
}

uint64_t HttpGet::ResumeThreshold() {
    return gResumeThreshold.load();
}

int HttpGet::StartToFile(const char* url, const char* localPath, int64_t downloadSize,
                         const InstallProof& proof, const char* /*userName*/,
                         const char* /*password*/, int compressed) {
    // Connections are anonymous: the driver never has credentials to hand over.
    url_ = url;
    localPath_ = localPath;
    memoryBody_ = nullptr;
    downloadSize_ = downloadSize;
    compressed_ = compressed;
    proof_ = proof;
    return Start(platform::kThreadPriorityHighest);
}

int HttpGet::StartToMemory(std::string* body, uint32_t capacity, const char* url,
                           const char* /*userName*/, const char* /*password*/, int compressed) {
    body->clear();
    memoryBody_ = body;
    memoryCapacity_ = capacity;
    url_ = url;
    localPath_ = nullptr;
    compressed_ = compressed;
    return Start(platform::kThreadPriorityNormal);
}

int HttpGet::Start(int priority) {
    if (runner_ != nullptr && runner_->Start([this] { Run(); }, priority)) {
        onRunner_ = true;
        return 0;
    }
    thread_.SetPriority(priority);
    return thread_.Start([this] { return Run(); }) ? 0 : -1;
}

void HttpGet::Finish() {
    RaiseAbort();
    if (onRunner_) {
        runner_->Join();
        onRunner_ = false;
    }
    if (thread_.IsStarted()) {
        thread_.Join();
    }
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
    owner_.Log(line, kLogChannelEngine);
}

void HttpGet::CloseHandles() {
    request_.reset();
    connection_.reset();
    session_.reset();
}

void HttpGet::Fail(const char* text, int code) {
    systemError_.store(platform::LastError());
    char line[256];
    if (text) {
        std::snprintf(line, sizeof line, "Http get error %d: %s\n", code, text);
    } else {
        std::snprintf(line, sizeof line, "Http get error %d\n", code);
    }
    owner_.Log(line, kLogChannelEngine);
    lastErrorCode_.store(code);
    if (text) {
        lastErrorText_ = text;
    } else {
        lastErrorText_.reset();
    }
    CloseHandles();
    RaiseAbort();
    SetState(kHttpGetFailed);
    SetRunning(false);
}

uint32_t HttpGet::Run() {
    running_.store(true);
    startTick_ = platform::GetTickCount();
    if (!memoryBody_) {
        PrepareResume();
    }
    if (OpenAndSend()) {
        if (memoryBody_) {
            RunMemory();
        } else {
            Log("Downloading to local file.\n");
            DownloadToFile();
        }
    }
    if (GetState() == kHttpGetFailed) {
        return GetLastErrorCode() == kResultOutput ? kResultOutput : kExitFailed;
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
    request_->SetCancelFlag(&requestCancel_);
    if (memoryBody_ && !condition_.Empty() &&
        !request_->SetConditional(condition_.etag, condition_.lastModified)) {
        Log("The kept validators of %s cannot be sent; the body is asked for whole.\n", url_);
    }
    if (resumeFrom_ > 0) {
        if (request_->SetRange(resumeFrom_, part_->Record().validator)) {
            Log("Asking for the rest of %s from byte %llu of %llu.\n", localPath_,
                static_cast<unsigned long long>(resumeFrom_),
                static_cast<unsigned long long>(part_->Record().total));
        } else {
            resumeFrom_ = 0;
        }
    }

    if (Aborted()) {
        return false;
    }
    Log("HttpSendRequest()...\n");
    if (!request_->Send()) {
        transient_.store(true);
        Fail(Format("HttpSendRequest() failed: %d\n", platform::LastError()).c_str(), kResultSend);
        return false;
    }
    const platform::http::ResponseHead& head = request_->Head();
    responseValidators_.etag = head.etag.starts_with("W/") ? "" : head.etag;
    responseValidators_.lastModified = head.lastModified;
    status_.store(request_->StatusCode());
    if (const int status = request_->StatusCode(); status == 429 || status == 503) {
        retryAfterSeconds_.store(request_->Head().retryAfterSeconds);
    }
    owner_.OnRequestSent();
    return !Aborted();
}

void HttpGet::RunMemory() {
    Log("InternetReadFile()...\n");
    std::string body;  // as it came
    for (;;) {
        size_t received = 0;
        if (!request_->Read(readBuffer_.get(), readBufferSize_, &received)) {
            transient_.store(true);
            Fail(Format("InternetReadFile() failed: %d\n", platform::LastError()).c_str(),
                 kResultRead);
            return;
        }
        owner_.NotifyFirstData();
        if (uint64_t{body.size()} + received + 1 > memoryCapacity_) {
            bodyTooLarge_.store(true);
            Fail(Format("Buffer too small to hold %s\n", url_).c_str(), kResultRead);
            return;
        }
        body.append(reinterpret_cast<const char*>(readBuffer_.get()), received);
        bytesReceived_.fetch_add(static_cast<uint32_t>(received));
        SetState(kHttpGetTransferring);
        transferMillis_.store(MillisSince(startTick_));
        if (received == 0 || Aborted()) {
            break;
        }
    }
    Log("InternetReadFile() Complete.\n");
    if (!Aborted()) {
        *memoryBody_ = compressed_ ? InflatedOrAsItCame(std::move(body)) : std::move(body);
    }
    CloseHandles();
    transferMillis_.store(MillisSince(startTick_));
}

std::string HttpGet::InflatedOrAsItCame(std::string body) {
    Log("Decompressing to final memory.\n");
    std::string inflated;
    const int result = InflateGzipMemory(body, memoryCapacity_ - 1, &inflated);
    // A server may send a compressed file plain. Plain text often starts with bytes that
    // inflate into a few bytes of garbage before the data error: without the gzip magic, such a
    // body was sent plain, as was one that inflates into nothing.
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    const bool plain =
        inflated.empty() || (result == Z_DATA_ERROR &&
                             GzipHeaderLength(bytes, static_cast<uint32_t>(body.size())) == 0);
    return plain ? std::move(body) : std::move(inflated);
}

bool HttpGet::IsLargeBody() const {
    return downloadSize_ > 0 && static_cast<uint64_t>(downloadSize_) >= ResumeThreshold();
}

void HttpGet::PrepareResume() {
    if (!IsLargeBody()) {
        return;
    }
    part_ = std::make_unique<ResumePart>(localPath_, compressed_ != 0);
    resumeFrom_ = part_->Find(url_);
    // Dropped before the request goes out: this one asks for the body from byte 0.
    if (const char* refusal = part_->Refusal()) {
        Log("%s; the kept bytes of %s are dropped.\n", refusal, localPath_);
        part_->Remove();
    }
}

void HttpGet::StartOver(const char* reason) {
    Log("%s; the kept bytes of %s are dropped.\n", reason, localPath_);
    part_->Remove();
    startOver_.store(true);
    Fail(Format("%s", reason).c_str(), kResultRead);
}

bool HttpGet::SettleResume() {
    const platform::http::ResponseHead& head = request_->Head();
    if (resumeFrom_ > 0) {
        if (head.status == 206) {
            if (!part_->Record().RangeContinues(head, resumeFrom_)) {
                StartOver("The server's range does not continue the kept body");
                return false;
            }
            return true;
        }
        if (head.status == 416) {
            StartOver("The server cannot continue the kept body");
            return false;
        }
        if (head.status >= 200 && head.status <= 299) {
            // Its copy changed, or it serves no ranges: what it sends is the whole body.
            Log("The server sent %s whole; the kept bytes are dropped.\n", localPath_);
            resumeFrom_ = 0;
        }
    }
    if (part_ && resumeFrom_ == 0 && head.status >= 200 && head.status <= 299 &&
        !part_->Begin(ResumeRecord::FromResponse(url_, head))) {
        part_->Remove();
        part_.reset();
    }
    return true;
}

void HttpGet::DisposeOfPart(const std::optional<JobFailure>& failure) {
    if (!part_) {
        return;
    }
    if (!failure && !Aborted()) {
        part_->Remove();  // installed
        return;
    }
    if (!failure || transient_.load()) {
        part_->Close();  // cancelled or interrupted: the next attempt continues it
        return;
    }
    // Kept bytes may be what spoiled the result (a power cut can leave a part with a bad tail).
    if (resumeFrom_ > 0 && (failure->code == kResultBadFile || failure->code == kResultGzip)) {
        Log("The resumed %s is unusable; it will be fetched from byte 0.\n", localPath_);
        startOver_.store(true);
    }
    part_->Remove();
}

bool HttpGet::DownloadToFile() {
    // An error page must never replace or truncate a good local file: refuse it before any
    // output file is opened.
    const int status = request_->StatusCode();
    if (!SettleResume()) {
        return false;
    }
    if (status < 200 || status > 299) {
        // Too many requests is a busy server too: it asks to be asked again later.
        transient_.store(status >= 500 || status == 429);
        const JobFailure failure{Format("The server answered with HTTP status %d", status),
                                 kResultRead};
        DisposeOfPart(failure);
        Fail(failure.text.c_str(), failure.code);
        return false;
    }
    // Never more than the manifest says the file holds, whatever the body inflates to.
    WorkFile work(owner_.Journal(),
                  proof_.Limit() >= 0 ? static_cast<uint64_t>(proof_.Limit()) : UINT64_MAX,
                  proof_.sha256.has_value());
    if (!work.Create(localPath_)) {
        if (part_) {
            part_->Close();
        }
        if (std::strlen(localPath_) > kDeepPathLength) {
            Fail(Format("Can't open %s, possible directory path too deep\n", localPath_).c_str(),
                 kResultWrite);
        } else {
            Fail(Format("Can't open output file %s.  The file may currently be in use or set to "
                        "Read-Only. Please make sure any related applications are not running "
                        "and click Download to retry.\n",
                        localPath_)
                     .c_str(),
                 kResultOutput);
        }
        return false;
    }
    Log(compressed_ ? "Decompressing to local file.\n" : "Writing to local file.\n");
    std::optional<JobFailure> failure = ReceiveInto(work);
    CloseHandles();
    transferMillis_.store(MillisSince(startTick_));
    if (!failure && !Aborted()) {
        failure = Install(work);
    }
    DisposeOfPart(failure);
    if (failure) {
        Fail(failure->text.c_str(), failure->code);
        return false;
    }
    return true;
}

bool HttpGet::TakeChunk(BodyIntake& body, const uint8_t* data, size_t got) {
    body.received += got;
    if (body.received > body.limit) {
        Log("The body of %s is longer than the %llu bytes announced.\n", localPath_,
            static_cast<unsigned long long>(body.limit));
        body.failure = JobFailure{kBadFileText, kResultBadFile};
        return false;
    }
    bool taken = false;
    if (body.plain) {
        taken = body.sink(data, got);
    } else {
        body.verdict = body.inflater.Feed(data, got, body.sink);
        taken = body.verdict == InflateStatus::kNeedInput;
        if (body.verdict == InflateStatus::kNotGzip) {
            // A server may send a compressed file plain: then the body is the file itself,
            // with the magic byte an earlier piece may have brought.
            body.plain = true;
            body.verdict = InflateStatus::kEnd;
            taken =
                body.sink(reinterpret_cast<const uint8_t*>(body.head.data()), body.head.size()) &&
                body.sink(data, got);
        }
    }
    if (body.head.size() < 2) {
        body.head.append(reinterpret_cast<const char*>(data),
                         std::min<size_t>(got, 2 - body.head.size()));
    }
    bytesReceived_.fetch_add(static_cast<uint32_t>(got));
    SetState(kHttpGetTransferring);
    transferMillis_.store(MillisSince(startTick_));
    return taken;
}

void HttpGet::ReadBody(BodyIntake& body) {
    Log("Begin InternetReadFile() [2]...\n");
    if (resumeFrom_ > 0) {
        bool refused = false;
        const bool fed = part_->FeedKept([&](const uint8_t* data, size_t length) {
            refused = !TakeChunk(body, data, length);
            return !refused;
        });
        if (!fed) {
            if (!refused) {
                // The part could not be read back: only a fresh start can go on.
                startOver_.store(true);
                body.failure = JobFailure{"The kept bytes cannot be read", kResultRead};
            }
            return;
        }
        bytesResumed_.store(resumeFrom_);
    }
    if (IsLargeBody() && ReadBodyAlongside(body)) {
        return;
    }
    while (!Aborted()) {
        size_t got = 0;
        if (std::optional<JobFailure> failure =
                ReadPiece(readBuffer_.get(), readBufferSize_, &got)) {
            transient_.store(true);
            body.failure = std::move(failure);
            return;
        }
        if (got == 0 || !TakeChunk(body, readBuffer_.get(), got)) {
            return;
        }
        // Lets the window's thread run without capping the transfer rate.
        std::this_thread::yield();
    }
}

std::optional<HttpGet::JobFailure> HttpGet::ReadPiece(uint8_t* buffer, size_t room, size_t* got) {
    if (!request_->Read(buffer, room, got)) {
        const int error = platform::LastError();
        return JobFailure{Format("InternetReadFile() failed: %d", error), kResultRead};
    }
    owner_.NotifyFirstData();
    if (part_ && *got > 0) {
        part_->Append(buffer, *got);
    }
    return std::nullopt;
}

bool HttpGet::ReadBodyAlongside(BodyIntake& body) {
    // The inflate takes most of a large body's time; received alongside, the body's bytes and
    // the kept part's writes never wait for it, nor it for them. Every read goes over as it
    // comes, so a slow body is taken as soon as it arrives; at most kPieces reads wait.
    constexpr size_t kPieceBytes = 64 << 10;
    constexpr size_t kPieces = 16;
    PieceQueue pieces(kPieces, kPieceBytes);
    std::optional<JobFailure> receiveFailure;
    platform::Thread receiver;
    if (!receiver.Start([&] {
            receiveFailure = ReceivePieces(pieces, body.limit);
            return 0u;
        })) {
        return false;  // nothing read yet: ReadBody reads in turn
    }
    // Once this thread stops taking the body (refused, or the job aborted), what the receiver
    // meets afterwards, a read cut off by the cancel below included, is not the body's failure.
    bool refused = false;
    while (PieceQueue::Piece* piece = pieces.TakeFull()) {
        const bool taken = !Aborted() && TakeChunk(body, piece->bytes.get(), piece->length);
        pieces.GiveBack(piece);
        if (!taken) {
            refused = true;
            break;
        }
    }
    if (!pieces.Stop()) {
        // A receiver still waiting for bytes stops within the request's cancel wait.
        requestCancel_.store(true);
    }
    receiver.Join();
    if (!refused && receiveFailure) {
        transient_.store(true);
        body.failure = std::move(receiveFailure);
    }
    return true;
}

std::optional<HttpGet::JobFailure> HttpGet::ReceivePieces(PieceQueue& pieces, uint64_t limit) {
    // Never more than the body may hold, and one read past it that shows the excess.
    uint64_t received = 0;
    std::optional<JobFailure> failure;
    while (PieceQueue::Piece* piece = pieces.TakeFree()) {
        size_t got = 0;
        if (!Aborted()) {
            failure = ReadPiece(piece->bytes.get(), pieces.PieceBytes(), &got);
        }
        piece->length = got;
        received += got;
        const bool end = Aborted() || failure || got == 0 || received > limit;
        pieces.Hand(piece);
        if (end) {
            break;
        }
        std::this_thread::yield();  // as ReadBody: the window's thread gets its turn
    }
    pieces.Close();
    return failure;
}

std::optional<HttpGet::JobFailure> HttpGet::ReceiveInto(WorkFile& work) {
    bool writeFailed = false;
    BodyIntake body;
    body.sink = [&](const uint8_t* data, size_t length) {
        if (!work.Write(data, length)) {
            writeFailed = !work.LimitPassed();
            return false;
        }
        bytesInflated_.fetch_add(static_cast<uint32_t>(length));
        changes_.NotifyProgress();
        return true;
    };
    body.plain = !compressed_;
    // The manifest's download size bounds the body of a file the manifest describes (one with a
    // proof); the sizes of other requests only drive the bars.
    if (downloadSize_ > 0 && proof_.Limit() >= 0) {
        body.limit = static_cast<uint64_t>(downloadSize_);
    }
    ReadBody(body);
    Log("End InternetReadFile() [2], %d bytes downloaded...\n", GetBytesReceived());
    if (body.failure || Aborted()) {
        return body.failure;
    }
    SetState(kHttpGetInflating);
    InflateStatus verdict = body.verdict;
    if (compressed_ && verdict == InflateStatus::kNeedInput) {
        verdict = body.inflater.Finish(body.sink);
        if (verdict == InflateStatus::kTruncated && body.inflater.BytesIn() == 0) {
            verdict = InflateStatus::kEnd;  // an empty body is an empty file, as it was
        }
    }
    if (writeFailed) {
        Log("Failed fwrite: Total bytes downloaded for %s: %d\n", localPath_, GetBytesReceived());
        Log("Last Windows Error was %d\n", platform::LastError());
        return JobFailure{"failed fwrite", kResultWrite};
    }
    if (work.LimitPassed()) {
        Log("%s grows past the %lld bytes it should have.\n", localPath_,
            static_cast<long long>(proof_.Limit()));
        return JobFailure{kBadFileText, kResultBadFile};
    }
    if (compressed_ && verdict != InflateStatus::kEnd) {
        Log("Gzread error.  Possible corrupted file %s, Bytes Written: %d: %s.\n", localPath_,
            GetBytesInflated(), InflateStatusText(verdict));
        return JobFailure{"Failed to read the gzfile properly", kResultGzip};
    }
    Log("File decompression complete.\n");
    if (!work.Close()) {
        // What could not be flushed is missing from the file: it must not be installed.
        Log("Total bytes downloaded for %s: %d\n", localPath_, GetBytesReceived());
        return JobFailure{"failed fwrite", kResultWrite};
    }
    return std::nullopt;
}

std::optional<HttpGet::JobFailure> HttpGet::Install(WorkFile& work) {
    const ProofResult proof = work.Check(proof_);
    if (proof != ProofResult::kMatches) {
        Log("The %s of %s differs from the manifest's (%llu bytes, CRC-32 %08x); the file keeps "
            "its old version.\n",
            ProofResultText(proof), localPath_, static_cast<unsigned long long>(work.Size()),
            work.Crc());
        return JobFailure{kBadFileText, kResultBadFile};
    }
    // A cancelled run installs nothing; the job then ends as aborted, not as complete.
    if (owner_.IsCancelled() || Aborted()) {
        RaiseAbort();
        return std::nullopt;
    }
    SetState(kHttpGetCopying);
    if (!work.Install(proof_.stampSeconds)) {
        if (work.Replaced()) {
            Log("The work file of %s was replaced by another program before its install; the "
                "file keeps its old version.\n",
                localPath_);
            return JobFailure{kBadFileText, kResultBadFile};
        }
        Log("Failed to overwrite file \"%s\": %d\n", localPath_, platform::LastError());
        return JobFailure{kReplaceFailedText, kResultOutput};
    }
    Log("File installed.\n");
    return std::nullopt;
}
