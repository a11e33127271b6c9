// The hostile answers do what the engine's tests count on: bombs inflate to their size with a
// good trailer, endless bodies do not end, drips keep their pace, silence stays silent.
#include "tests/support/hostile_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>

namespace testing_support {
namespace {

// One GET over a plain socket, read as it arrives.
class RawClient {
  public:
    // A failed connect or send is recorded as a test failure but does not stop the test, so later
    // reads must cope with a dead socket; they come back empty.
    RawClient(uint16_t port, const std::string& path) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would
        // end the whole test program.
        EXPECT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL));
    }
    ~RawClient() { ::close(socket_); }

    // Bytes that arrive within millis; empty when none came, or the peer closed.
    std::string Receive(int millis = 5000) {
        // recv alone would block for good on a route that never answers, so poll bounds the wait.
        // A timeout, a close and an error all give the same empty string.
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, millis) <= 0)
            return {};
        char buffer[65536];
        ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
        return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
    }
    // The response head; the body bytes that came with it are kept for ReadBody.
    std::string ReadHead() {
        // The search covers all of pending_ each time, so a blank line split between two pieces is
        // still found.
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            std::string more = Receive();
            if (more.empty())
                return {};
            pending_ += more;
        }
        // The 4 steps over the blank line itself: the head keeps it, and what stays in pending_
        // starts at the first body byte.
        size_t end = pending_.find("\r\n\r\n") + 4;
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end);
        return head;
    }
    // Hands the body to sink until the peer closes, sink answers false or limit bytes came.
    uint64_t ReadBody(uint64_t limit, const std::function<bool(const std::string&)>& sink) {
        uint64_t total = 0;
        std::string piece = std::move(pending_);
        // The bytes left over from ReadHead are used before the socket is read again. The limit is
        // checked between pieces, so the total can pass it by part of a piece. Content-Length
        // plays no part here, which lets a test count bytes beyond the declared length.
        while (total < limit && (!piece.empty() || !(piece = Receive()).empty())) {
            total += piece.size();
            if (!sink(piece))
                break;
            // An empty piece is what makes the loop condition call Receive; without this the same
            // bytes would be counted again.
            piece.clear();
        }
        return total;
    }

  private:
    int socket_ = -1;
    std::string pending_;
};

// Streaming gzip inflate that keeps nothing but the count.
class Inflater {
  public:
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and check the CRC and length
    // in its trailer, so Z_STREAM_END also means that the trailer matched.
    Inflater() { inflateInit2(&stream_, 16 + MAX_WBITS); }
    ~Inflater() { inflateEnd(&stream_); }
    // Answers true only while the stream can take more input; both a finished stream and a broken
    // one give false, and result() tells them apart.
    bool Feed(const std::string& bytes) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        while (stream_.avail_in > 0 && result_ == Z_OK) {
            // Each round overwrites the same 64 KiB, so the memory used does not grow with the
            // inflated size.
            stream_.next_out = buffer_;
            stream_.avail_out = sizeof buffer_;
            result_ = inflate(&stream_, Z_NO_FLUSH);
            // avail_out is the space left over: with 65000 of the 65536 bytes still free, this
            // round made 536.
            inflated_ += sizeof buffer_ - stream_.avail_out;
        }
        return result_ == Z_OK;
    }
    uint64_t inflated() const { return inflated_; }
    int result() const { return result_; }

  private:
    z_stream stream_{};
    Bytef buffer_[1 << 16];
    uint64_t inflated_ = 0;
    // Once this leaves Z_OK it stays as it is, and later calls to Feed do nothing.
    int result_ = Z_OK;
};

uint64_t ContentLength(const std::string& head) {
    size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: " with its space, and stoull stops at the line end. A
    // head without the field gives 0, just as a declared length of 0 does.
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
}

TEST(HostileRoutesTest, AGzipBombInflatesToItsSizeWithAGoodTrailer) {
    // This is 104,857,723 bytes; the odd 123 keep it from being a whole number of mebibytes.
    const uint64_t inflated = (100u << 20) + 123;
    FaultServer server;
    server.Set("/bomb.gz", GzipBomb(inflated));
    RawClient client(server.port(), "/bomb.gz");
    std::string head = client.ReadHead();
    ASSERT_EQ(GzipBombSize(inflated), ContentLength(head)) << head;
    Inflater inflater;
    uint64_t received = client.ReadBody(UINT64_MAX, [&](const std::string& piece) {
        inflater.Feed(piece);
        return true;
    });
    EXPECT_EQ(GzipBombSize(inflated), received);
    EXPECT_EQ(Z_STREAM_END, inflater.result());
    EXPECT_EQ(inflated, inflater.inflated());
}

TEST(HostileRoutesTest, ATenGigabyteBombIsAboutTenMegabytesOnTheWire) {
    // The ull suffix matters, since 10 << 30 does not fit in a 32-bit int.
    const uint64_t inflated = 10ull << 30;
    const uint64_t size = GzipBombSize(inflated);
    // Deflate shrinks by at most about 1032 to 1, which puts 10 GiB near 10.4 million bytes,
    // between the bounds of 5,242,880 and 15,728,640.
    EXPECT_GT(size, 5u << 20);
    EXPECT_LT(size, 15u << 20);
    Inflater inflater;
    // Inflating only a 64 KiB prefix avoids producing all 10 GiB. More than 32,768,000 bytes must
    // come out of it, with the stream still unfinished.
    EXPECT_TRUE(inflater.Feed(GzipBombPrefix(inflated, 64 << 10)));
    EXPECT_GT(inflater.inflated(), 500u * (64 << 10));
}

TEST(HostileRoutesTest, AnEndlessBodyKeepsComing) {
    FaultServer server;
    server.Set("/endless", Endless());
    server.Set("/liar", Endless(1000));
    RawClient endless(server.port(), "/endless");
    EXPECT_EQ(std::string::npos, endless.ReadHead().find("Content-Length"));
    // The limit ends the read, because the body itself would not.
    EXPECT_GE(endless.ReadBody(8u << 20, [](const std::string&) { return true; }), 8u << 20);
    RawClient liar(server.port(), "/liar");
    EXPECT_EQ(1000u, ContentLength(liar.ReadHead()));
    EXPECT_GT(liar.ReadBody(1 << 20, [](const std::string&) { return true; }), 1000u);
}

TEST(HostileRoutesTest, ADripKeepsItsRateAndSilenceAnswersNothing) {
    FaultServer server;
    server.Set("/drip", DripAtRate("0123456789", 20));
    server.Set("/silent", Silence());
    RawClient silent(server.port(), "/silent");
    // The clock starts before the drip's connection is made, so the time measured includes every
    // pause.
    auto start = std::chrono::steady_clock::now();
    RawClient drip(server.port(), "/drip");
    EXPECT_EQ(10u, ContentLength(drip.ReadHead()));
    std::string body;
    drip.ReadBody(10, [&](const std::string& piece) {
        body += piece;
        return true;
    });
    EXPECT_EQ("0123456789", body);
    // Two bytes every 100 ms: at least four pauses between the five steps.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    // The second request is the silent one, opened before the drip; its socket would still hold
    // anything sent to it in the meantime.
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ("", silent.Receive(200));
}

}  // namespace
}  // namespace testing_support
