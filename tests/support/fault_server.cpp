/*
 * Listens on a loopback port and answers each connection from a table of routes, bending the
 * body's delivery as the route's mode asks. The acceptor thread gives every connection a thread,
 * which reads the head, records it, copies the matching route under the mutex and then sends
 * without holding it. Waits on sockets are short polls that look at the shared stop flag in
 * between, and this is what lets Stop join threads whose answers have stalled.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace testing_support {
namespace {

// Tested before each read, so a head may exceed it by up to one buffer before reading gives up.
constexpr size_t kMaxRequestHead = 64 * 1024;
// Bounds how long a polling thread takes to notice that the server is stopping.
constexpr int kPollMillis = 20;

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The request target without scheme, authority and query.
std::string TargetPath(const std::string& head) {
    size_t start = head.find(' ');
    if (start == std::string::npos)
        return "";
    size_t end = head.find(' ', start + 1);
    // With no second space the count is npos, which takes the rest of the string.
    std::string target = head.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    if (size_t scheme = target.find("://"); scheme != std::string::npos) {
        size_t path = target.find('/', scheme + 3);
        target = path == std::string::npos ? "/" : target.substr(path);
    }
    if (size_t query = target.find('?'); query != std::string::npos)
        target.resize(query);
    return target;
}

}  // namespace

const char kNotFoundBody[] =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

// A linear congruential generator with a fixed seed, so equal sizes give equal bytes and a shorter
// body is a prefix of a longer one. Tests can therefore rebuild the expected content instead of
// storing it.
std::string PatternBody(size_t size) {
    std::string body(size, '\0');
    uint32_t state = 0x12345678;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        body[i] = static_cast<char>(state >> 24);
    }
    return body;
}

Route Route::Ok(std::string body) {
    return Status(200, std::move(body));
}

Route Route::Status(int status, std::string body) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

// The route keeps the whole body, because ResponseHead takes Content-Length from it: 100 bytes
// with sendBytes 10 announce 100 and deliver 10.
Route Route::CutOff(std::string body, size_t sendBytes) {
    Route route = Ok(std::move(body));
    route.mode = Mode::CutOff;
    route.sendBytes = sendBytes;
    return route;
}

Route Route::Stall(std::string body, size_t sendBytes) {
    Route route = Ok(std::move(body));
    route.mode = Mode::Stall;
    route.sendBytes = sendBytes;
    return route;
}

Route Route::Drip(std::string body, size_t bytesPerStep, int intervalMillis) {
    Route route = Ok(std::move(body));
    route.mode = Mode::Drip;
    route.sendBytes = bytesPerStep;
    route.intervalMillis = intervalMillis;
    return route;
}

Route Route::Chunked(std::string body, size_t chunkBytes) {
    Route route = Ok(std::move(body));
    route.mode = Mode::Chunked;
    route.sendBytes = chunkBytes;
    return route;
}

Route Route::Redirect(std::string location, int status) {
    Route route = Status(status, "<html><body>Moved</body></html>\n");
    route.headers.emplace_back("Location", std::move(location));
    return route;
}

Route Route::Unauthorized() {
    Route route = Status(401,
                         "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                         "<html><head>\n<title>401 Authorization Required</title>\n</head><body>\n"
                         "<h1>Authorization Required</h1>\n</body></html>\n");
    route.headers.emplace_back("WWW-Authenticate", "Basic realm=\"patches\"");
    return route;
}

FaultServer::FaultServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the system picks a free one, and getsockname reads back
    // which it was.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and port are set and nothing can throw past a running
    // thread.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
    Stop();
}

// Replaces an earlier route for the same path. A request already matched goes on with its own
// copy.
void FaultServer::Set(std::string path, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[std::move(path)] = std::move(route);
}

std::string FaultServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> FaultServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FaultServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// The count is tested before the first wait, so requests that came earlier satisfy it at once.
bool FaultServer::WaitForRequests(size_t count, int timeoutMillis) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return requestArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                                    [&] { return requests_.size() >= count; });
}

void FaultServer::Stop() {
    // The exchange lets one caller through, so the threads are joined and the listener closed a
    // single time.
    if (stopping_.exchange(true))
        return;
    // The acceptor goes first: once it has ended, no connection can be added behind the swap
    // below.
    acceptor_.join();
    // Moved out under the lock but joined without it, because a connection thread may still need
    // the mutex to record its request, and joining while holding it would deadlock.
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections)
        connection.join();
    ::close(listener_);
}

void FaultServer::AcceptLoop() {
    while (!Stopping()) {
        pollfd ready{listener_, POLLIN, 0};
        // A timeout or an error leads back to the test of the stop flag; a plain blocking accept
        // would not return there.
        if (::poll(&ready, 1, kPollMillis) <= 0)
            continue;
        int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished threads stay in the list until Stop joins them.
        connections_.emplace_back([this, socket] {
            Serve(socket);
            ::close(socket);
        });
    }
}

namespace {

// A connection that gives up when the server stops or the peer goes away.
class Connection {
  public:
    Connection(int socket, const std::atomic<bool>& stopping)
        : socket_(socket), stopping_(stopping) {}

    // Reads up to the blank line that ends a request head; false when none came.
    bool ReadHead(std::string* head) {
        char buffer[4096];
        // The whole head is searched each time, since the blank line may be split between two
        // reads.
        while (head->find("\r\n\r\n") == std::string::npos) {
            if (head->size() > kMaxRequestHead || !WaitFor(POLLIN))
                return false;
            ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
            if (count <= 0)
                return false;
            head->append(buffer, static_cast<size_t>(count));
        }
        // Bytes after the blank line, such as the start of a request body, are dropped; the 4
        // keeps the blank line itself.
        head->resize(head->find("\r\n\r\n") + 4);
        return true;
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!WaitFor(POLLOUT))
                return false;
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the test program.
            ssize_t count = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(count));
        }
        return true;
    }

    // Waits without sending until the server stops, or the peer closes, or millis pass
    // (-1: no limit). False unless the time passed.
    bool Pause(int millis) {
        // For -1 this deadline has already passed, but it is not consulted then.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (!stopping_.load()) {
            if (millis >= 0 && std::chrono::steady_clock::now() >= deadline)
                return true;
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, kPollMillis) > 0) {
                char byte;
                // Readable can mean data or a closed connection. Peeking tells them apart, as 0 or
                // an error means the peer is gone, and it leaves any data in place.
                if (::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                    return false;
            }
        }
        return false;
    }

  private:
    bool WaitFor(short events) {
        while (!stopping_.load()) {
            pollfd ready{socket_, events, 0};
            int result = ::poll(&ready, 1, kPollMillis);
            // POLLHUP alone is not a failure here: data may still be waiting, and recv or send
            // reports the end.
            if (result > 0)
                return (ready.revents & (POLLERR | POLLNVAL)) == 0;
            if (result < 0)
                return false;
        }
        return false;
    }

    int socket_;
    // A reference, so that a Stop during the connection is seen. The server joins its connection
    // threads before the flag is destroyed.
    const std::atomic<bool>& stopping_;
};

// CutOff and Stall also announce the full body size here, which is how the client can tell that
// bytes are missing.
std::string ResponseHead(const Route& route) {
    std::string head =
        "HTTP/1.1 " + std::to_string(route.status) + " " + ReasonPhrase(route.status) + "\r\n";
    for (const auto& [name, value] : route.headers)
        head += name + ": " + value + "\r\n";
    if (route.mode == Route::Mode::Chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (route.mode == Route::Mode::Generated) {
        // Without a length the client must take the closing of the connection as the end of the
        // body.
        if (route.contentLength >= 0)
            head += "Content-Length: " + std::to_string(route.contentLength) + "\r\n";
    } else {
        head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    return head;
}

// Asks for a piece, sends it completely and only then asks for the next, so the generator is
// always given the exact offset reached. The final piece is sent even though it comes with false.
void SendGenerated(Connection& connection, const Route& route) {
    uint64_t sent = 0;
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        more = route.generate(sent, &piece);
        std::string_view rest = piece;
        while (!rest.empty()) {
            // With an interval, a piece of 25 bytes and sendBytes 10 goes out as 10, 10 and 5.
            // Without one, the piece goes out in a single step.
            size_t step = route.intervalMillis > 0 ? route.sendBytes : rest.size();
            // The very first step of the body is not delayed; later ones are, including the first
            // step of a new piece.
            if (sent > 0 && route.intervalMillis > 0 && !connection.Pause(route.intervalMillis))
                return;
            if (!connection.Send(rest.substr(0, step)))
                return;
            sent += std::min(step, rest.size());
            rest.remove_prefix(std::min(step, rest.size()));
        }
    }
}

void SendBody(Connection& connection, const Route& route) {
    std::string_view body = route.body;
    switch (route.mode) {
        case Route::Mode::Whole:
            connection.Send(body);
            return;
        case Route::Mode::CutOff:
            connection.Send(body.substr(0, route.sendBytes));
            return;
        case Route::Mode::Stall:
            // After the partial body the connection is held open, so the client sees silence and
            // not an end.
            if (connection.Send(body.substr(0, route.sendBytes)))
                connection.Pause(-1);
            return;
        case Route::Mode::Drip:
            // The step must not be 0 or the loop would not advance; Serve replaces a 0 before
            // calling.
            for (size_t sent = 0; sent < body.size(); sent += route.sendBytes) {
                if (sent > 0 && !connection.Pause(route.intervalMillis))
                    return;
                if (!connection.Send(body.substr(sent, route.sendBytes)))
                    return;
            }
            return;
        case Route::Mode::Chunked:
            for (size_t sent = 0; sent < body.size(); sent += route.sendBytes) {
                std::string_view chunk = body.substr(sent, route.sendBytes);
                char size[32];
                // Chunk sizes are hexadecimal: 4096 bytes are announced as 1000.
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                if (!connection.Send(size) || !connection.Send(chunk) || !connection.Send("\r\n"))
                    return;
            }
            // The empty chunk marks the end of the body; an empty body consists of it alone.
            connection.Send("0\r\n\r\n");
            return;
        case Route::Mode::Generated:
            SendGenerated(connection, route);
            return;
        case Route::Mode::Silent:
            return;
    }
}

}  // namespace

void FaultServer::Serve(int socket) {
    Connection connection(socket, stopping_);
    std::string head;
    if (!connection.ReadHead(&head))
        return;
    Route route = Route::Status(404, kNotFoundBody);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before anything is sent, so a client that has its answer will find its request
        // in the list.
        requests_.push_back(head);
        if (auto found = routes_.find(TargetPath(head)); found != routes_.end())
            route = found->second;
    }
    requestArrived_.notify_all();
    // Called without the mutex, so a slow callback does not hold up other connections. Its result
    // replaces the whole route, mode and headers included, and an answer set in that result is not
    // called in turn.
    if (route.answer)
        route = route.answer(head);
    if (route.mode == Route::Mode::Silent) {
        connection.Pause(-1);
        return;
    }
    bool stepped = route.mode == Route::Mode::Drip || route.mode == Route::Mode::Chunked ||
                   route.mode == Route::Mode::Generated;
    // One step larger than the body sends it all at once, and the added 1 keeps the step above 0
    // when the body is empty.
    if (stepped && route.sendBytes == 0)
        route.sendBytes = route.body.size() + 1;
    if (!connection.Send(ResponseHead(route)))
        return;
    SendBody(connection, route);
    ::shutdown(socket, SHUT_WR);
}

}  // namespace testing_support
