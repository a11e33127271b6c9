// Secure connections against a real nginx over TLS with certificates made by the test: a good
// certificate is taken, one for another host, an expired one and one from an authority nobody
// trusts are each refused at Send with an error of their own. The authority of the test is
// trusted through the test-only call; without it the system's store decides, as it does in the
// shipped program.
#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "tests/support/tls_server.h"

namespace platform::http {
namespace {

using testing_support::Certificate;
using testing_support::TlsServer;

struct Answer {
    int sendError = 0;  // 0 when Send succeeded
    int status = 0;
    std::string body;
};

Answer Get(const std::string& host, uint16_t port, const std::string& path) {
    Answer answer;
    std::unique_ptr<Session> session = Session::Open("Crownfall test", ProxyMode::Direct);
    Connection connection(*session, host, port, /*secure=*/true);
    Request request(connection, "GET", path, "HTTP/1.1", {});
    if (!request.Send()) {
        answer.sendError = platform::LastError();
        return answer;
    }
    answer.status = request.StatusCode();
    char buffer[4096];
    for (size_t received = 0; request.Read(buffer, sizeof buffer, &received) && received > 0;) {
        answer.body.append(buffer, received);
    }
    return answer;
}

class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TlsServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        testing_support::WriteFile(server_->file("manifest.xml.gz"), "served over TLS");
        TrustOnlyForTesting(server_->authorityPem());
    }
    void TearDown() override { TrustOnlyForTesting(""); }

    static TlsServer* server_;
};

TlsServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, AGoodCertificateIsTakenByNameAndByAddress) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const Answer answer = Get(host, server_->port(Certificate::Good), "/manifest.xml.gz");
        EXPECT_EQ(0, answer.sendError);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ("served over TLS", answer.body);
    }
}

// Each row: the certificate the server presents, the error Send ends with.
TEST_F(HttpsTest, ABadCertificateIsRefusedBeforeAnyBody) {
    struct Case {
        const char* what;
        Certificate certificate;
        int error;
    } cases[] = {
        {"issued for another host", Certificate::OtherName, kErrorCertificateName},
        {"expired", Certificate::Expired, kErrorCertificateDate},
        {"from an authority nobody trusts", Certificate::Untrusted, kErrorCertificateAuthority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = Get("localhost", server_->port(c.certificate), "/manifest.xml.gz");
        EXPECT_EQ(c.error, answer.sendError);
        EXPECT_EQ("", answer.body);
    }
}

TEST_F(HttpsTest, WithoutTheTestsTrustTheSystemsStoreRefusesTheTestAuthority) {
    TrustOnlyForTesting("");
    const Answer answer = Get("localhost", server_->port(Certificate::Good), "/manifest.xml.gz");
    EXPECT_EQ(kErrorCertificateAuthority, answer.sendError);
}

}  // namespace
}  // namespace platform::http
