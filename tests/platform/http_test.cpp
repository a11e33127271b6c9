#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/error.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/proxy.h"

namespace platform::http {
namespace {

using testing_support::FaultServer;
using testing_support::ForwardProxy;
using testing_support::NginxServer;
using testing_support::PatternBody;
using testing_support::Route;

const std::vector<std::string> kAcceptTypes = {
    "Accept: application/x-zip-compressed; application/octet-stream; text/*",
    "Accept-Encoding: x-zip"};

struct Fetched {
    bool sent = false;
    int sendError = 0;
    int status = 0;
    std::string body;
    size_t largestRead = 0;
    size_t reads = 0;
    bool readFailed = false;
    int readError = 0;
};

struct FetchOptions {
    size_t bufferSize = 16384;
    ProxyMode mode = ProxyMode::Direct;
    Timeouts timeouts;
};

FetchOptions WithBuffer(size_t bufferSize) {
    FetchOptions options;
    options.bufferSize = bufferSize;
    return options;
}

FetchOptions WithMode(ProxyMode mode) {
    FetchOptions options;
    options.mode = mode;
    return options;
}

FetchOptions WithStallSeconds(long seconds) {
    FetchOptions options;
    options.timeouts.stallSeconds = seconds;
    return options;
}

Fetched Fetch(const std::string& url, const FetchOptions& options = {}) {
    Fetched fetched;
    UrlParts parts;
    EXPECT_TRUE(SplitUrl(url, &parts)) << url;
    auto session = Session::Open("Orla Patcher", options.mode);
    EXPECT_NE(session, nullptr);
    session->timeouts = options.timeouts;
    Connection connection(*session, parts.host, parts.port);
    Request request(connection, "GET", parts.path, "HTTP/1.1", kAcceptTypes);
    fetched.sent = request.Send();
    if (!fetched.sent) {
        fetched.sendError = LastError();
        return fetched;
    }
    fetched.status = request.StatusCode();
    std::vector<char> buffer(options.bufferSize);
    for (;;) {
        size_t received = 0;
        if (!request.Read(buffer.data(), buffer.size(), &received)) {
            fetched.readFailed = true;
            fetched.readError = LastError();
            return fetched;
        }
        if (received == 0)
            return fetched;
        ++fetched.reads;
        fetched.largestRead = std::max(fetched.largestRead, received);
        fetched.body.append(buffer.data(), received);
    }
}

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnvironment {
  public:
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SplitUrlTest, SplitsIntoSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://patch.example.com:7060/crownfall/manifest.xml.gz", "http", "patch.example.com",
         7060, "/crownfall/manifest.xml.gz"},
        {"HTTP://Host/", "http", "Host", 80, "/"},
        {"http://host", "http", "host", 80, "/"},
        {"http://host?x=1", "http", "host", 80, "/?x=1"},
        {"https://host/a?b=c#frag", "https", "host", 443, "/a?b=c"},
        {"http://user:secret@host:81/p", "http", "host", 81, "/p"},
        {"http://[::1]:8080/v6", "http", "::1", 8080, "/v6"},
        {"ftp://files/x", "ftp", "files", 21, "/x"},
    };
    for (const Case& c : cases) {
        UrlParts parts;
        ASSERT_TRUE(SplitUrl(c.url, &parts)) << c.url;
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

// The URLs the engine builds: "http://" server ":" port "/" remote path, backslashes already
// turned into slashes, the path as the manifest wrote it.
TEST(SplitUrlTest, SplitsTheUrlsTheEngineBuildsAsWritten) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* path;  // null: refused
    } cases[] = {
        {"http://127.0.0.1:8080/crownfall/manifest.xml.gz", "127.0.0.1", 8080,
         "/crownfall/manifest.xml.gz"},
        {"http://patch.example.com:7060/Data Files/\xc3\xa9t\xc3\xa9.gz", "patch.example.com", 7060,
         "/Data Files/\xc3\xa9t\xc3\xa9.gz"},
        {"http://h:80/patches/data%20file.gz?v=2", "h", 80, "/patches/data%20file.gz?v=2"},
        {"http://h:80/a/../b/./c", "h", 80, "/a/../b/./c"},
        {"http://h:80//double//slash", "h", 80, "//double//slash"},
        {"http://h:80/", "h", 80, "/"},
        {"http://h:0/x", nullptr, 0, nullptr},
        {"http://:80/x", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        UrlParts parts;
        SetLastError(0);
        const bool split = SplitUrl(c.url, &parts);
        if (c.path == nullptr) {
            EXPECT_FALSE(split) << c.url;
            EXPECT_EQ(LastError(), kErrorInvalidUrl) << c.url;
            continue;
        }
        ASSERT_TRUE(split) << c.url;
        EXPECT_EQ(parts.scheme, "http") << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

TEST(SplitUrlTest, RejectsMalformedUrlsAndOverlongComponents) {
    std::string host255(255, 'h');
    std::string path255 = "/" + std::string(254, 'p');
    UrlParts parts;
    EXPECT_TRUE(SplitUrl("http://" + host255 + "/", &parts));
    EXPECT_TRUE(SplitUrl("http://host" + path255, &parts));
    const std::string bad[] = {
        "host/path",
        "://host/",
        "http:///path",
        "http://host:0/",
        "http://host:65536/",
        "http://host:8x/",
        "http://[::1/",
        "1http://host/",
        "http://" + host255 + "h/",
        "http://host" + path255 + "p",
        "http://host?" + std::string(254, 'q'),  // "/?" and 254 more once a slash is added
    };
    for (const std::string& url : bad) {
        SetLastError(0);
        EXPECT_FALSE(SplitUrl(url, &parts)) << url;
        EXPECT_EQ(LastError(), kErrorInvalidUrl) << url;
    }
}

TEST(HttpRequestTest, SendsExactlyTheRequestLineAndHeadersGiven) {
    FaultServer server;
    server.Set("/patches/data file.gz", Route::Ok("body"));
    Fetched fetched = Fetch(server.url("/patches/data%20file.gz?v=2"));
    ASSERT_TRUE(fetched.sent);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET /patches/data%20file.gz?v=2 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "User-Agent: Orla Patcher\r\n"
                  "Accept: Accept: application/x-zip-compressed; application/octet-stream; text/*, "
                  "Accept-Encoding: x-zip\r\n"
                  "\r\n");
}

TEST(HttpRequestTest, EscapesBytesARequestLineCannotCarry) {
    FaultServer server;
    auto session = Session::Open("Orla Patcher", ProxyMode::Direct);
    Connection connection(*session, "127.0.0.1", server.port());
    Request request(connection, "GET", "/Data Files/\xc3\xa9t\xc3\xa9.gz", "HTTP/1.1", {});
    ASSERT_TRUE(request.Send());
    EXPECT_EQ(request.StatusCode(), 404);
    ASSERT_EQ(server.RequestCount(), 1u);
    std::string head = server.Requests()[0];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /Data%20Files/%C3%A9t%C3%A9.gz HTTP/1.1");
    EXPECT_EQ(head.find("Accept"), std::string::npos) << "no accept types, no Accept header";
}

TEST(HttpRequestTest, ReadsTheBodyInChunksNoLargerThanTheBuffer) {
    NginxServer nginx;
    std::string content = PatternBody(1 << 20);
    testing_support::WriteFile(nginx.file("big.bin.gz"), content);
    for (size_t bufferSize : {1000, 4096, 16384}) {
        Fetched fetched = Fetch(nginx.url("big.bin.gz"), WithBuffer(bufferSize));
        ASSERT_TRUE(fetched.sent);
        EXPECT_EQ(fetched.status, 200);
        EXPECT_FALSE(fetched.readFailed) << fetched.readError;
        EXPECT_TRUE(fetched.body == content) << "buffer " << bufferSize;
        EXPECT_EQ(fetched.largestRead, bufferSize) << "reads fill the buffer when data waits";
    }
    // Head and body in one packet, taken a byte at a time.
    FaultServer server;
    server.Set("/small", Route::Ok("abcdefghij"));
    Fetched fetched = Fetch(server.url("/small"), WithBuffer(1));
    EXPECT_EQ(fetched.body, "abcdefghij");
    EXPECT_EQ(fetched.reads, 10u);
}

TEST(HttpRequestTest, DeliversErrorPagesWithTheirStatus) {
    FaultServer server;
    server.Set("/auth", Route::Unauthorized());
    server.Set("/broken", Route::Status(500, "oops"));
    struct Case {
        const char* path;
        int status;
        std::string body;
    } cases[] = {
        {"/auth", 401, Route::Unauthorized().body},
        {"/missing", 404, testing_support::kNotFoundBody},
        {"/broken", 500, "oops"},
    };
    for (const Case& c : cases) {
        Fetched fetched = Fetch(server.url(c.path));
        ASSERT_TRUE(fetched.sent) << c.path;
        EXPECT_EQ(fetched.status, c.status) << c.path;
        EXPECT_EQ(fetched.body, c.body) << c.path;
    }
}

// nginx serves ranges: the rest under a matching validator, the whole body under any other; the
// head tells the validators, the length and the range.
TEST(HttpRequestTest, RangeGuardedByIfRangeAsksForTheRestOfAnUnchangedBody) {
    NginxServer nginx;
    const std::string body = PatternBody(10000);
    testing_support::WriteFile(nginx.file("f.bin"), body);
    auto session = Session::Open("Orla Patcher", ProxyMode::Direct);
    Connection connection(*session, "127.0.0.1", nginx.port());
    ResponseHead whole;
    {
        Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
        ASSERT_TRUE(request.Send());
        whole = request.Head();
    }
    EXPECT_EQ(200, whole.status);
    EXPECT_EQ(10000, whole.contentLength);
    EXPECT_EQ('"', whole.etag.front());
    EXPECT_FALSE(whole.lastModified.empty());
    EXPECT_EQ(-1, whole.rangeTotal);

    struct Case {
        std::string validator;
        int status;
        size_t from;
    } cases[] = {{whole.etag, 206, 4000}, {whole.lastModified, 206, 4000}, {"\"other\"", 200, 0}};
    for (const Case& c : cases) {
        Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
        ASSERT_TRUE(request.SetRange(4000, c.validator));
        ASSERT_TRUE(request.Send()) << c.validator;
        const ResponseHead& head = request.Head();
        EXPECT_EQ(c.status, head.status) << c.validator;
        EXPECT_EQ(static_cast<int64_t>(body.size() - c.from), head.contentLength) << c.validator;
        if (c.status == 206) {
            EXPECT_EQ(4000, head.rangeFirst);
            EXPECT_EQ(9999, head.rangeLast);
            EXPECT_EQ(10000, head.rangeTotal);
        }
        std::string received;
        char buffer[4096];
        for (size_t got = 1; got > 0;) {
            ASSERT_TRUE(request.Read(buffer, sizeof buffer, &got));
            received.append(buffer, got);
        }
        EXPECT_TRUE(received == body.substr(c.from)) << c.validator;
    }
    // A validator that would carry a header line of its own is refused, and nothing is asked.
    Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
    EXPECT_FALSE(request.SetRange(4000, "\"v\"\r\nX-Injected: 1"));
    EXPECT_FALSE(request.SetRange(4000, ""));
    ASSERT_TRUE(request.Send());
    EXPECT_EQ(200, request.StatusCode());
}

// nginx answers a conditional request for an unchanged body with 304 and no body, whichever
// validator is sent; a changed validator gets the whole body.
TEST(HttpRequestTest, ConditionalRequestOfAnUnchangedBodyIsAnsweredNotModified) {
    NginxServer nginx;
    const std::string body = PatternBody(10000);
    testing_support::WriteFile(nginx.file("f.bin"), body);
    auto session = Session::Open("Orla Patcher", ProxyMode::Direct);
    Connection connection(*session, "127.0.0.1", nginx.port());
    ResponseHead whole;
    {
        Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
        ASSERT_TRUE(request.Send());
        whole = request.Head();
    }
    struct Case {
        std::string etag;
        std::string lastModified;
        int status;
    } cases[] = {{whole.etag, "", 304},
                 {"", whole.lastModified, 304},
                 {whole.etag, whole.lastModified, 304},
                 {"\"other\"", "", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.etag + " " + c.lastModified);
        Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
        ASSERT_TRUE(request.SetConditional(c.etag, c.lastModified));
        ASSERT_TRUE(request.Send());
        EXPECT_EQ(c.status, request.StatusCode());
        std::string received;
        char buffer[4096];
        for (size_t got = 1; got > 0;) {
            ASSERT_TRUE(request.Read(buffer, sizeof buffer, &got));
            received.append(buffer, got);
        }
        EXPECT_EQ(c.status == 304 ? std::string() : body, received);
    }
    Request request(connection, "GET", "/f.bin", "HTTP/1.1", kAcceptTypes);
    EXPECT_FALSE(request.SetConditional("\"v\"\r\nX-Injected: 1", ""));
    EXPECT_FALSE(request.SetConditional("", ""));
    ASSERT_TRUE(request.Send());
    EXPECT_EQ(200, request.StatusCode());
}

TEST(HttpRequestTest, FollowsRedirectsToTheFinalAnswer) {
    NginxServer nginx;
    testing_support::WriteFile(nginx.file("new/file.txt"), "moved here");
    FaultServer server;
    server.Set("/old", Route::Redirect(nginx.url("new/file.txt"), 301));
    server.Set("/hop", Route::Redirect("/old"));
    Fetched fetched = Fetch(server.url("/hop"));
    ASSERT_TRUE(fetched.sent);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "moved here");
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(HttpRequestTest, RedirectLoopsAndOtherSchemesFailAtSend) {
    FaultServer server;
    server.Set("/loop", Route::Redirect("/loop"));
    server.Set("/ftp", Route::Redirect("ftp://127.0.0.1/file"));
    for (const char* path : {"/loop", "/ftp"}) {
        Fetched fetched = Fetch(server.url(path));
        EXPECT_FALSE(fetched.sent) << path;
        EXPECT_EQ(fetched.sendError, kErrorRedirectFailed) << path;
    }
    EXPECT_EQ(server.RequestCount(), 11u + 1u) << "the first request and ten redirects";
}

TEST(HttpRequestTest, ReadsChunkedBodies) {
    FaultServer server;
    std::string content = PatternBody(100000);
    server.Set("/chunked", Route::Chunked(content, 777));
    Fetched fetched = Fetch(server.url("/chunked"), WithBuffer(5000));
    EXPECT_FALSE(fetched.readFailed);
    EXPECT_TRUE(fetched.body == content);
    EXPECT_LE(fetched.largestRead, 5000u);
}

TEST(HttpRequestTest, ReadReturnsWhatHasArrivedWithoutWaitingForTheRest) {
    FaultServer server;
    server.Set("/drip", Route::Drip("0123456789", 2, 100));
    Fetched fetched = Fetch(server.url("/drip"));
    EXPECT_EQ(fetched.body, "0123456789");
    EXPECT_GE(fetched.reads, 3u);
}

TEST(HttpRequestTest, BodyCutShortFailsAtReadAfterTheBytesThatCame) {
    FaultServer server;
    server.Set("/cut", Route::CutOff(PatternBody(50000), 20000));
    Fetched fetched = Fetch(server.url("/cut"));
    ASSERT_TRUE(fetched.sent);
    EXPECT_TRUE(fetched.readFailed);
    EXPECT_EQ(fetched.readError, kErrorConnectionReset);
    EXPECT_TRUE(fetched.body == PatternBody(20000));
}

TEST(HttpRequestTest, StalledBodyFailsAtReadAfterTheStallTime) {
    FaultServer server;
    server.Set("/stall", Route::Stall(PatternBody(50000), 0));
    auto start = std::chrono::steady_clock::now();
    Fetched fetched = Fetch(server.url("/stall"), WithStallSeconds(1));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(fetched.sent);
    EXPECT_TRUE(fetched.readFailed);
    EXPECT_EQ(fetched.readError, kErrorTimeout);
    EXPECT_EQ(fetched.body, "");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(HttpRequestTest, UnreachableServersFailAtSend) {
    NginxServer nginx;
    std::string url = nginx.url("file");
    nginx.Stop();
    struct Case {
        std::string url;
        int error;
    } cases[] = {
        {url, kErrorCannotConnect},
        {"http://patches.crownfall.invalid:7060/manifest.xml.gz", kErrorNameNotResolved},
    };
    for (const Case& c : cases) {
        Fetched fetched = Fetch(c.url);
        EXPECT_FALSE(fetched.sent) << c.url;
        EXPECT_EQ(fetched.sendError, c.error) << c.url;
    }
    ASSERT_TRUE(nginx.Start());
    testing_support::WriteFile(nginx.file("file"), "back");
    EXPECT_EQ(Fetch(url).body, "back");
}

TEST(HttpRequestTest, EnvironmentModeGoesThroughTheProxyAndDirectModeDoesNot) {
    NginxServer nginx;
    testing_support::WriteFile(nginx.file("f.txt"), "proxied or not");
    ForwardProxy proxy;
    ScopedEnvironment environment;
    environment.Set("no_proxy", nullptr);
    environment.Set("NO_PROXY", nullptr);
    environment.Set("HTTP_PROXY", nullptr);
    environment.Set("http_proxy", proxy.url().c_str());

    EXPECT_EQ(Fetch(nginx.url("f.txt"), WithMode(ProxyMode::Direct)).body, "proxied or not");
    EXPECT_EQ(proxy.ForwardedCount(), 0u);

    EXPECT_EQ(Fetch(nginx.url("f.txt"), WithMode(ProxyMode::Environment)).body, "proxied or not");
    ASSERT_EQ(proxy.ForwardedCount(), 1u);
    EXPECT_EQ(proxy.ForwardedRequests()[0], "GET " + nginx.url("f.txt") + " HTTP/1.1");

    environment.Set("http_proxy", nullptr);
    environment.Set("HTTP_PROXY", proxy.url().c_str());
    EXPECT_EQ(Fetch(nginx.url("f.txt"), WithMode(ProxyMode::Environment)).body, "proxied or not");
    EXPECT_EQ(proxy.ForwardedCount(), 2u) << "the upper-case name counts too";

    environment.Set("no_proxy", "127.0.0.1");
    EXPECT_EQ(Fetch(nginx.url("f.txt"), WithMode(ProxyMode::Environment)).body, "proxied or not");
    EXPECT_EQ(proxy.ForwardedCount(), 2u) << "no_proxy is honoured";
}

TEST(HttpRequestTest, ProxyReceivesTheSameHeaders) {
    FaultServer proxy;  // answers as the origin would, and shows what a proxy is sent
    ScopedEnvironment environment;
    environment.Set("no_proxy", nullptr);
    environment.Set("NO_PROXY", nullptr);
    environment.Set("http_proxy", proxy.url("").c_str());
    proxy.Set("/file.gz", Route::Ok("x"));
    Fetched fetched =
        Fetch("http://patches.crownfall.invalid:7060/file.gz", WithMode(ProxyMode::Environment));
    EXPECT_EQ(fetched.body, "x");
    ASSERT_EQ(proxy.RequestCount(), 1u);
    EXPECT_EQ(proxy.Requests()[0],
              "GET http://patches.crownfall.invalid:7060/file.gz HTTP/1.1\r\n"
              "Host: patches.crownfall.invalid:7060\r\n"
              "User-Agent: Orla Patcher\r\n"
              "Accept: Accept: application/x-zip-compressed; application/octet-stream; text/*, "
              "Accept-Encoding: x-zip\r\n"
              "\r\n");
}

}  // namespace
}  // namespace platform::http
