// A small HTTP/1.1 client in the call sequence of the transfer code: open a session (direct or
// through the environment's proxy), split the URL, connect, open a request, send it, then read
// the body chunk by chunk into the caller's buffer. Built on libcurl's multi interface so that
// the body is pulled from the socket as the caller reads, never buffered beyond one read.
// Connections are kept alive between requests: consecutive requests to one server reuse one.
// Objects belong to the thread that made them (the download thread). Failures answer false and
// set LastError() to a host error number (see kError* for the HTTP-level ones).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// LastError() values of this layer beyond errno.
constexpr int kErrorNameNotResolved = 12007;
constexpr int kErrorCannotConnect = 12029;
constexpr int kErrorTimeout = 12002;
constexpr int kErrorConnectionReset = 12030;  // the body broke off or came up short
constexpr int kErrorInvalidUrl = 12005;
constexpr int kErrorRedirectFailed = 12156;         // too many redirects, or to another scheme
constexpr int kErrorInvalidServerResponse = 12152;  // not an HTTP answer
constexpr int kErrorInternal = 12004;
constexpr int kErrorCancelled = 12017;  // the caller's cancel flag was raised
// A secure connection whose server certificate is refused (at Send).
constexpr int kErrorCertificateDate = 12037;       // expired, or not valid yet
constexpr int kErrorCertificateName = 12038;       // issued for another host name
constexpr int kErrorCertificateAuthority = 12045;  // not from an authority this program trusts
constexpr int kErrorSecureChannel = 12157;         // the TLS handshake failed otherwise

enum class ProxyMode {
    Direct,       // never a proxy, whatever the environment says
    Environment,  // http_proxy / HTTP_PROXY, honouring no_proxy / NO_PROXY
};

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    uint16_t port = 0;  // the scheme's default when the URL names none
    std::string path;   // with the query, "/" when empty
};
// Splits an absolute URL with libcurl's URL parser, the path kept as written (spaces, dot
// segments and escapes included). False (kErrorInvalidUrl) when it has no scheme or host, a port
// of 0, or when the host or path is longer than maxComponent characters.
bool SplitUrl(std::string_view url, UrlParts* parts, size_t maxComponent = 255);

// Defaults of the session: redirects of a GET are followed (at most 10, to http or https); the
// connect and the response head together must come within connectSeconds; a transfer whose rate
// stays below minimumBytesPerSecond for stallSeconds fails as a stall (time in which the caller
// does not read does not count). The rate is libcurl's average of the last few seconds, so a
// body that stops after some bytes fails up to five seconds after stallSeconds. Tests may
// shorten the times.
struct Timeouts {
    long connectSeconds = 60;
    long stallSeconds = 60;
    long minimumBytesPerSecond = 1024;
};

class Request;

// What the final response's head says (after redirects), beyond its status.
struct ResponseHead {
    int status = 0;
    std::string etag;          // "" when none; as sent, quotes and a weak "W/" included
    std::string lastModified;  // "" when none
    int64_t contentLength = -1;
    // Content-Range "bytes first-last/total"; -1 for each part absent or "*".
    int64_t rangeFirst = -1;
    int64_t rangeLast = -1;
    int64_t rangeTotal = -1;
    // Retry-After in seconds from when the head came (an HTTP-date is counted from the clock,
    // one in the past is 0; a count too long to read is kRetryAfterUnbounded); -1 when there
    // is none or it cannot be read.
    int64_t retryAfterSeconds = -1;
};
constexpr int64_t kRetryAfterUnbounded = INT64_MAX;
// Retry-After's value (delay-seconds or an HTTP-date) as in ResponseHead::retryAfterSeconds,
// now being the calendar time in seconds.
int64_t ParseRetryAfter(std::string_view value, int64_t now);

class Session {
  public:
    static std::unique_ptr<Session> Open(std::string_view userAgent, ProxyMode mode);
    ~Session();

    const std::string& UserAgent() const { return userAgent_; }
    ProxyMode Mode() const { return mode_; }
    Timeouts timeouts;

  private:
    Session(std::string_view userAgent, ProxyMode mode);
    std::string userAgent_;
    ProxyMode mode_;
};

// A connection names the server; nothing goes over the network until Send.
class Connection {
  public:
    // secure: TLS with the system's certificate store, peer and host name verified, and
    // redirects only to https, so that no redirect can take the transfer back to plain text.
    Connection(Session& session, std::string host, uint16_t port, bool secure = false);
    Session& GetSession() const { return session_; }
    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    bool Secure() const { return secure_; }

  private:
    Session& session_;
    std::string host_;
    uint16_t port_;
    bool secure_;
};

// Tests only: secure requests configured from now on trust exactly the certificate
// authorities in pem (PEM text) in place of the system's store; empty goes back to the store.
// A call, never a setting read from the environment or a file, so nothing outside the process
// can change whom the shipped program trusts. Thread-safe.
void TrustOnlyForTesting(std::string pem);

class Request {
  public:
    // acceptTypes are joined into one Accept header with ", ", as given; no other header is sent
    // beyond Host and User-Agent, and no Accept-Encoding of the client's own.
    Request(Connection& connection, std::string_view verb, std::string_view path,
            std::string_view version, const std::vector<std::string>& acceptTypes);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // From now on, a raised *cancel ends a Send or Read in progress within about 100 ms
    // (kErrorCancelled). The flag must outlive the request; null looks at nothing.
    void SetCancelFlag(const std::atomic<bool>* cancel);
    // Asks for the body from byte offset on ("Range: bytes=offset-"), guarded by validator (an
    // ETag or a Last-Modified date, sent as If-Range): a server whose resource no longer matches
    // answers 200 with the whole body. Call before Send. False, with nothing asked, when the
    // validator is empty or holds a byte a header line cannot carry.
    bool SetRange(uint64_t offset, std::string_view validator);
    // Asks for the body only if it changed from a kept copy: etag is sent as If-None-Match and
    // lastModified as If-Modified-Since, each when not empty. A server whose resource still
    // matches answers 304 with no body (StatusCode() 304; Read then ends at once). Call before
    // Send. False, with nothing asked, when both are empty or one holds a byte a header line
    // cannot carry.
    bool SetConditional(std::string_view etag, std::string_view lastModified);
    // Sends the request and waits for the response head. A name that cannot be resolved or a
    // server that cannot be reached fails here.
    bool Send();
    // The status of the final response (after redirects); 0 before Send succeeded.
    int StatusCode() const;
    // The final response's head; all empty before Send succeeded.
    const ResponseHead& Head() const;
    // Reads at most size body bytes. *received 0 with true is the end of the body; false is a
    // body that broke off, timed out or came up short of its length.
    bool Read(void* buffer, size_t size, size_t* received);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::http
