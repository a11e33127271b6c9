// A real nginx serving one directory over TLS on 127.0.0.1, for tests of secure connections. The
// fixture makes a throw-away certificate authority and, with the openssl program, one server
// certificate per Certificate kind, each served on a port of its own; the keys, the
// configuration and the logs live in a TempDir of the fixture's. Use from one thread; the server
// stops with the fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace testing_support {

enum class Certificate {
    Good,       // for "localhost" and 127.0.0.1, from the fixture's authority, valid now
    OtherName,  // valid and from the authority, but for "patch.example.net" only
    Expired,    // for "localhost", from the authority, expired yesterday
    Untrusted,  // for "localhost", valid, from a second authority nobody trusts
};

class TlsServer {
  public:
    // Makes the authorities and certificates and starts nginx; throws when either fails.
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // The port that presents certificate.
    uint16_t port(Certificate certificate) const { return ports_.at(certificate); }
    // The PEM text of the authority that issued every certificate but the Untrusted one.
    const std::string& authorityPem() const { return authorityPem_; }
    // Where to write the files to serve (the same for every port).
    std::string file(const std::string& relative) const { return root_ + "/" + relative; }

  private:
    void MakeCertificates();
    bool Launch();

    TempDir dir_;
    std::string root_;
    std::string authorityPem_;
    std::map<Certificate, uint16_t> ports_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
