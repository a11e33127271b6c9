#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/mutex.h"

namespace platform::http {
namespace {

constexpr long kMaxRedirects = 10;
// How long one wait for the socket lasts: the longest a raised cancel flag goes unseen.
constexpr int kPollMillis = 100;
// Idle multi handles kept for later requests, with the connections each holds open.
constexpr size_t kIdleMultiHandles = 8;

bool EnsureCurl() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

int ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kErrorCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kErrorTimeout;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_BAD_CONTENT_ENCODING:
            return kErrorConnectionReset;
        case CURLE_URL_MALFORMAT:
            return kErrorInvalidUrl;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kErrorRedirectFailed;
        case CURLE_WEIRD_SERVER_REPLY:
            return kErrorInvalidServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
            return kErrorSecureChannel;
        default:
            return kErrorInternal;
    }
}

// Results of the TLS library's certificate verification (X509_V_OK, X509_V_ERR_...). A chain
// that verified but whose names curl's own check refused reads as "unspecified".
constexpr long kVerifyOk = 0;
constexpr long kVerifyUnspecified = 1;
constexpr long kVerifyNotYetValid = 9;
constexpr long kVerifyExpired = 10;
constexpr long kVerifyHostNameMismatch = 62;
constexpr long kVerifyAddressMismatch = 64;

// A refused certificate by what was wrong with it; whatever is not its date or its names is a
// certificate this program does not trust.
int CertificateError(CURL* easy) {
    long verify = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    switch (verify) {
        case kVerifyNotYetValid:
        case kVerifyExpired:
            return kErrorCertificateDate;
        case kVerifyOk:
        case kVerifyUnspecified:
        case kVerifyHostNameMismatch:
        case kVerifyAddressMismatch:
            return kErrorCertificateName;
        default:
            return kErrorCertificateAuthority;
    }
}

// The authorities a test put in place of the system's store; empty in the shipped program.
Mutex gTestAuthoritiesMutex;
std::string gTestAuthorities GUARDED_BY(gTestAuthoritiesMutex);

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL; empty when the URL has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
        return "";
    }
    std::unique_ptr<char, CurlTextDeleter> text(raw);
    return text.get();
}

// curl accepts a few forms that name no server or no usable port, and schemes that cannot be
// one; those stay malformed here.
bool HasUsableSchemeAndAuthority(std::string_view url) {
    const size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return false;
    }
    const char first = url[0];
    const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    return letter && separator + 3 < url.size() && url[separator + 3] != '/';
}

// Request targets go out as given, except for the bytes a request line cannot carry.
std::string EscapePath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string HostForUrl(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]";
    return host;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A decimal number of at most 18 digits (no sign), else -1.
int64_t ParseCount(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

int64_t ParseRetryAfter(std::string_view value, int64_t now) {
    if (value.empty()) {
        return -1;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int64_t seconds = ParseCount(value);
        return seconds < 0 ? kRetryAfterUnbounded : seconds;
    }
    const std::string date(value);
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when == -1) {
        return -1;
    }
    return std::max<int64_t>(0, int64_t{when} - now);
}

namespace {

// "bytes first-last/total" (either side may be "*"); fields it cannot read stay -1.
void ParseContentRange(std::string_view value, ResponseHead* head) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() < kUnit.size() || !EqualsIgnoringCase(value.substr(0, kUnit.size()), kUnit))
        return;
    value.remove_prefix(kUnit.size());
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return;
    head->rangeTotal = ParseCount(Trimmed(value.substr(slash + 1)));
    const std::string_view span = Trimmed(value.substr(0, slash));
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return;
    const int64_t first = ParseCount(span.substr(0, dash));
    const int64_t last = ParseCount(span.substr(dash + 1));
    if (first >= 0 && last >= first) {
        head->rangeFirst = first;
        head->rangeLast = last;
    }
}

// True when text can go out as a header value: printable bytes and spaces only.
bool IsHeaderValue(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

// The multi handles of the process with the connections they keep alive. A request takes one
// and gives it back when it ends, so the next request to the same server finds the connection
// open; a handle serves one thread at a time, so requests on different threads never share a
// connection (libcurl's connection caches are not safe for that). The pool outlives every
// request: it is never destroyed, since a download thread may still give a handle back while
// the process exits.
class MultiPool {
  public:
    static MultiPool& Instance() {
        static MultiPool* const pool = std::make_unique<MultiPool>().release();
        return *pool;
    }
    // The most recently returned handle, which holds the newest connections; null when libcurl
    // cannot make one.
    CURLM* Take() {
        {
            MutexLock guard(lock_);
            if (!idle_.empty()) {
                CURLM* multi = idle_.back();
                idle_.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }
    void Give(CURLM* multi) {
        {
            MutexLock guard(lock_);
            if (idle_.size() < kIdleMultiHandles) {
                idle_.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

  private:
    Mutex lock_;
    std::vector<CURLM*> idle_ GUARDED_BY(lock_);
};

}  // namespace

bool SplitUrl(std::string_view url, UrlParts* parts, size_t maxComponent) {
    // Paths go through as written: spaces and dot segments are the server's business.
    constexpr unsigned int kParseFlags =
        CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || !HasUsableSchemeAndAuthority(url) ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), kParseFlags) !=
            CURLUE_OK) {
        SetLastError(kErrorInvalidUrl);
        return false;
    }
    UrlParts result;
    result.scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    result.host = UrlPart(parsed.get(), CURLUPART_HOST);
    if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']') {
        result.host = result.host.substr(1, result.host.size() - 2);
    }
    const std::string port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
    const bool portNamed = !UrlPart(parsed.get(), CURLUPART_PORT).empty();
    result.port = static_cast<uint16_t>(portNumber);
    result.path = UrlPart(parsed.get(), CURLUPART_PATH);
    if (result.path.empty()) {
        result.path = "/";
    }
    if (char* query = nullptr;
        curl_url_get(parsed.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
        std::unique_ptr<char, CurlTextDeleter> text(query);
        result.path += "?" + std::string(text.get());
    }
    if (result.host.empty() || result.host.size() > maxComponent ||
        result.path.size() > maxComponent || (portNamed && portNumber == 0)) {
        SetLastError(kErrorInvalidUrl);
        return false;
    }
    *parts = std::move(result);
    return true;
}

Session::Session(std::string_view userAgent, ProxyMode mode) : userAgent_(userAgent), mode_(mode) {}

Session::~Session() = default;

std::unique_ptr<Session> Session::Open(std::string_view userAgent, ProxyMode mode) {
    if (!EnsureCurl()) {
        SetLastError(kErrorInternal);
        return nullptr;
    }
    return std::unique_ptr<Session>(new Session(userAgent, mode));
}

Connection::Connection(Session& session, std::string host, uint16_t port, bool secure)
    : session_(session), host_(std::move(host)), port_(port), secure_(secure) {}

// One transfer on its own multi handle. The body is handed over by the write callback straight
// into the buffer of the Read in progress; when that buffer is full the transfer is paused, so
// that at most one callback's chunk (CURL_MAX_WRITE_SIZE) waits in `pending` between reads.
struct Request::State {
    Connection& connection;
    std::string verb;
    std::string path;
    std::string version;
    std::string accept;
    // The Range and If-Range lines, and the conditional ones, when asked for.
    std::vector<std::string> extraHeaders;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool sent = false;
    bool headComplete = false;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    int status = 0;
    ResponseHead head;     // of the final response, once Send succeeded
    ResponseHead reading;  // of the response whose head is arriving

    // The buffer of the Read in progress.
    char* target = nullptr;
    size_t targetSize = 0;
    size_t targetFilled = 0;

    std::vector<char> pending;  // CURL_MAX_WRITE_SIZE bytes
    size_t pendingLength = 0;
    size_t pendingOffset = 0;

    // The cancel flag of the caller, looked at between waits; may be null.
    const std::atomic<bool>* cancel = nullptr;

    explicit State(Connection& owner) : connection(owner) {}
    ~State() {
        // A transfer that ended keeps its connection in the handle's cache; one removed before
        // its end has it closed.
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            MultiPool::Instance().Give(multi);
        curl_slist_free_all(headers);
    }

    bool Configure();
    // The authorities a test named, in place of the system's store; true without any.
    bool TrustTestAuthorities();
    bool Cancelled() const { return cancel != nullptr && cancel->load(); }
    bool Drive();
    void CollectResult();
    size_t TakePending(char* buffer, size_t size);

    void ReadHeaderLine(std::string_view line);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
};

// Every response (an interim one or a redirect too) starts with its status line, which starts the
// head afresh; the fields kept are the last response's.
void Request::State::ReadHeaderLine(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        reading = ResponseHead{};
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "ETag")) {
        reading.etag = value;
    } else if (EqualsIgnoringCase(name, "Last-Modified")) {
        reading.lastModified = value;
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
        reading.contentLength = ParseCount(value);
    } else if (EqualsIgnoringCase(name, "Content-Range")) {
        ParseContentRange(value, &reading);
    } else if (EqualsIgnoringCase(name, "Retry-After")) {
        reading.retryAfterSeconds =
            ParseRetryAfter(value, static_cast<int64_t>(std::time(nullptr)));
    }
}

size_t Request::State::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    size_t length = size * count;
    bool blank = (length == 2 && data[0] == '\r') || (length == 1 && data[0] == '\n');
    if (!blank) {
        state->ReadHeaderLine(std::string_view(data, length));
        return length;
    }
    // A blank line ends a response head. Interim (1xx) answers and redirects that are followed
    // are not the final answer; a redirect's body never reaches the write callback.
    long code = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && (code < 300 || code >= 400))
        state->headComplete = true;
    return length;
}

size_t Request::State::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    size_t length = size * count;
    state->headComplete = true;
    size_t room = state->target ? state->targetSize - state->targetFilled : 0;
    if (room == 0 || state->pendingOffset < state->pendingLength) {
        state->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t taken = std::min(room, length);
    std::memcpy(state->target + state->targetFilled, data, taken);
    state->targetFilled += taken;
    // curl hands over at most CURL_MAX_WRITE_SIZE bytes a call, which pending has room for; a
    // larger call would be a broken promise, failed rather than buffered without bound.
    if (length - taken > state->pending.size())
        return 0;
    std::memcpy(state->pending.data(), data + taken, length - taken);
    state->pendingLength = length - taken;
    state->pendingOffset = 0;
    return length;
}

bool Request::State::Configure() {
    easy = curl_easy_init();
    multi = MultiPool::Instance().Take();
    if (!easy || !multi)
        return false;
    const Session& session = connection.GetSession();
    const char* protocols = connection.Secure() ? "https" : "http,https";
    std::string url = (connection.Secure() ? "https://" : "http://") +
                      HostForUrl(connection.Host()) + ":" + std::to_string(connection.Port()) +
                      EscapePath(path);
    // curl adds headers of its own unless they are named empty: "Accept: */*" on every request
    // and "Proxy-Connection: Keep-Alive" on requests through a proxy.
    headers =
        curl_slist_append(headers, ("Accept:" + (accept.empty() ? "" : " " + accept)).c_str());
    headers = headers ? curl_slist_append(headers, "Proxy-Connection:") : nullptr;
    for (const std::string& extra : extraHeaders)
        headers = headers ? curl_slist_append(headers, extra.c_str()) : nullptr;
    if (!headers)
        return false;
    bool configured =
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, session.timeouts.connectSeconds) ==
            CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, session.timeouts.minimumBytesPerSecond) ==
            CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, session.timeouts.stallSeconds) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_USERAGENT, session.UserAgent().c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1) ==
            CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnBody) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (!configured)
        return false;
    if (verb == "HEAD") {
        configured = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (verb != "GET") {
        configured = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str()) == CURLE_OK;
    }
    if (connection.Secure()) {
        configured = configured && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                     TrustTestAuthorities();
    }
    if (session.Mode() == ProxyMode::Direct) {
        configured = configured && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
                     curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK;
    } else if (!std::getenv("http_proxy")) {
        // curl reads only the lower-case name for http; the desktop also sets the upper-case
        // one. no_proxy still applies to a proxy given here.
        if (const char* proxy = std::getenv("HTTP_PROXY")) {
            configured = configured && curl_easy_setopt(easy, CURLOPT_PROXY, proxy) == CURLE_OK;
        }
    }
    return configured && curl_multi_add_handle(multi, easy) == CURLM_OK;
}

bool Request::State::TrustTestAuthorities() {
    MutexLock lock(gTestAuthoritiesMutex);
    if (gTestAuthorities.empty())
        return true;
    curl_blob blob{gTestAuthorities.data(), gTestAuthorities.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
}

void TrustOnlyForTesting(std::string pem) {
    MutexLock lock(gTestAuthoritiesMutex);
    gTestAuthorities = std::move(pem);
}

void Request::State::CollectResult() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            done = true;
            result = message->data.result;
        }
    }
}

// One round of the transfer: lets curl work, then waits for the socket (or curl's own timers)
// when nothing happened. False when curl itself failed.
bool Request::State::Drive() {
    if (Cancelled()) {
        SetLastError(kErrorCancelled);
        return false;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
        SetLastError(kErrorInternal);
        return false;
    }
    CollectResult();
    if (done || (headComplete && target == nullptr) || targetFilled > 0)
        return true;
    if (curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        SetLastError(kErrorInternal);
        return false;
    }
    return true;
}

size_t Request::State::TakePending(char* buffer, size_t size) {
    size_t taken = std::min(size, pendingLength - pendingOffset);
    std::memcpy(buffer, pending.data() + pendingOffset, taken);
    pendingOffset += taken;
    return taken;
}

Request::Request(Connection& connection, std::string_view verb, std::string_view path,
                 std::string_view version, const std::vector<std::string>& acceptTypes)
    : state_(std::make_unique<State>(connection)) {
    state_->verb = verb;
    state_->path = path;
    state_->version = version;
    for (const std::string& type : acceptTypes) {
        if (!state_->accept.empty())
            state_->accept += ", ";
        state_->accept += type;
    }
    state_->pending.resize(CURL_MAX_WRITE_SIZE);
}

Request::~Request() = default;

bool Request::Send() {
    State& state = *state_;
    if (state.sent) {
        SetLastError(kErrorInternal);
        return false;
    }
    state.sent = true;
    if (!state.Configure()) {
        SetLastError(kErrorInternal);
        return false;
    }
    // The connect and the wait for the answer's head share one limit, so that a server that
    // accepts and stays silent fails as soon as one that cannot be reached.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(state.connection.GetSession().timeouts.connectSeconds);
    while (!state.headComplete && !state.done) {
        if (!state.Drive())
            return false;
        if (!state.headComplete && !state.done && std::chrono::steady_clock::now() >= deadline) {
            SetLastError(kErrorTimeout);
            return false;
        }
    }
    if (state.done && state.result != CURLE_OK) {
        SetLastError(state.result == CURLE_PEER_FAILED_VERIFICATION ? CertificateError(state.easy)
                                                                    : ErrorFromCurl(state.result));
        return false;
    }
    long code = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
    state.status = static_cast<int>(code);
    state.head = state.reading;
    state.head.status = state.status;
    return true;
}

void Request::SetCancelFlag(const std::atomic<bool>* cancel) {
    state_->cancel = cancel;
}

bool Request::SetRange(uint64_t offset, std::string_view validator) {
    State& state = *state_;
    validator = Trimmed(validator);
    if (state.sent || validator.empty() || !IsHeaderValue(validator))
        return false;
    state.extraHeaders = {"Range: bytes=" + std::to_string(offset) + "-",
                          "If-Range: " + std::string(validator)};
    return true;
}

bool Request::SetConditional(std::string_view etag, std::string_view lastModified) {
    State& state = *state_;
    etag = Trimmed(etag);
    lastModified = Trimmed(lastModified);
    if (state.sent || (etag.empty() && lastModified.empty()) ||
        (!etag.empty() && !IsHeaderValue(etag)) ||
        (!lastModified.empty() && !IsHeaderValue(lastModified)))
        return false;
    if (!etag.empty())
        state.extraHeaders.push_back("If-None-Match: " + std::string(etag));
    if (!lastModified.empty())
        state.extraHeaders.push_back("If-Modified-Since: " + std::string(lastModified));
    return true;
}

int Request::StatusCode() const {
    return state_->status;
}

const ResponseHead& Request::Head() const {
    return state_->head;
}

bool Request::Read(void* buffer, size_t size, size_t* received) {
    State& state = *state_;
    *received = 0;
    if (state.status == 0) {
        SetLastError(kErrorInternal);
        return false;
    }
    char* bytes = static_cast<char*>(buffer);
    if (state.pendingOffset < state.pendingLength) {
        *received = state.TakePending(bytes, size);
        return true;
    }
    if (size == 0)
        return true;
    state.target = bytes;
    state.targetSize = size;
    state.targetFilled = 0;
    bool driven = true;
    if (state.paused) {
        // Unpausing may hand over the held chunk at once, through OnBody.
        state.paused = false;
        driven = curl_easy_pause(state.easy, CURLPAUSE_CONT) == CURLE_OK;
        if (!driven)
            SetLastError(kErrorInternal);
    }
    while (driven && state.targetFilled == 0 && !state.done)
        driven = state.Drive();
    *received = state.targetFilled;
    state.target = nullptr;
    state.targetSize = 0;
    state.targetFilled = 0;
    if (!driven)
        return false;
    // Bytes that arrived before a failure are delivered; the failure comes with the next read.
    if (*received > 0 || state.result == CURLE_OK)
        return true;
    SetLastError(ErrorFromCurl(state.result));
    return false;
}

}  // namespace platform::http
