// A small HTTP/1.1 server of the tests' own on 127.0.0.1 for answers a real server will not give
// on demand: bodies cut off or stalled, slow drips, chunked bodies, redirects, error pages. Each
// path has a Route; unknown paths get a 404 page. Every request is recorded as the raw bytes of
// its head, as received. Each connection is served on a thread of its own and closed after one
// answer. Routes may be set and requests read from any thread; the destructor (or Stop) ends
// every connection, including stalled ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct Route {
    enum class Mode {
        Whole,    // status, headers, Content-Length and the whole body
        CutOff,   // Content-Length of the whole body, then only `sendBytes` bytes and a close
        Stall,    // Content-Length of the whole body, `sendBytes` bytes, then silence until Stop
        Drip,     // the whole body, `sendBytes` bytes every `intervalMillis`
        Chunked,  // Transfer-Encoding: chunked, chunks of `sendBytes` bytes
        // The body comes from `generate` piece by piece, never held whole; Content-Length is
        // `contentLength` when it is not negative, else the body ends with the connection. With
        // `intervalMillis`, `sendBytes` bytes every `intervalMillis`.
        Generated,
        Silent,  // reads the request and answers nothing until Stop or the peer goes away
    };
    // Generated: appends the body's next piece after `sent` bytes to *piece; false when the body
    // is complete (after the piece). Runs on the connection's thread, one copy per connection.
    using Generator = std::function<bool(uint64_t sent, std::string* piece)>;
    int status = 200;
    // Extra response headers ("Name", "value"); Content-Length or Transfer-Encoding is added.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::Whole;
    size_t sendBytes = 0;
    int intervalMillis = 0;
    Generator generate;
    int64_t contentLength = -1;
    // When set, each request is answered with the route this makes of the request's head (for
    // answers that depend on the request, such as ranges). Runs on the connection's thread.
    std::function<Route(const std::string& head)> answer;

    static Route Ok(std::string body);
    static Route Status(int status, std::string body);
    static Route CutOff(std::string body, size_t sendBytes);
    static Route Stall(std::string body, size_t sendBytes);
    static Route Drip(std::string body, size_t bytesPerStep, int intervalMillis);
    static Route Chunked(std::string body, size_t chunkBytes);
    // 302 (or status) with a Location header; location may be relative or absolute.
    static Route Redirect(std::string location, int status = 302);
    // The 401 page of a password-protected server; its body contains "Authorization Required".
    static Route Unauthorized();
};

// The 404 page sent for paths without a route.
extern const char kNotFoundBody[];
// size bytes of a repeating, not very compressible pattern.
std::string PatternBody(size_t size);

class FaultServer {
  public:
    // Starts listening at once on a free port; throws when it cannot.
    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // path is matched against the request target without its query; "http://host:port" in
    // front of it (as proxies send) is ignored.
    void Set(std::string path, Route route);

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(std::string_view path) const;

    // The raw request heads received so far (request line and headers up to and including the
    // blank line), in order of arrival.
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;
    // Waits until at least count requests have arrived; false after timeoutMillis.
    bool WaitForRequests(size_t count, int timeoutMillis = 10000) const;

    // Closes the listening socket and every connection, and joins the threads. Idempotent.
    void Stop();

  private:
    void AcceptLoop();
    void Serve(int socket);
    bool Stopping() const { return stopping_.load(); }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;  // guards the members below
    mutable std::condition_variable requestArrived_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
};

}  // namespace testing_support
