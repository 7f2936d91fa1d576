#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavtest {

// The HTTP(S) fixture server (tests/platform/fixtures/http_fixture_server.py) on
// 127.0.0.1, plain or with TLS (certificate and key files); `environment` is added to
// the server's environment (TAV_FIXTURE_RECORD, TAV_FIXTURE_DIR: see the script).
class HttpFixtureServer {
public:
    explicit HttpFixtureServer(const std::vector<std::string>& tlsFiles = {},
                               const std::map<std::string, std::string>& environment = {});
    ~HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer&) = delete;
    HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const;

    // The server's script, and the variable that makes it end once its standard input
    // reads end of file (the write end of that pipe, the lifeline, stays with the test).
    static std::string script();
    static constexpr const char* lifelineVariable = "TAV_FIXTURE_LIFELINE";

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int lifeline_ = -1;
};

// A certificate authority made for the test (ca.pem), a server certificate for
// 127.0.0.1 and localhost that it signed (server.pem, server.key), and a self-signed
// certificate nobody trusts (rogue.pem, rogue.key).
struct TestPki {
    TestPki();
    // One made on first use for the whole test program, removed at its end.
    static const TestPki& shared();
    TempDir dir{"tavpki"};
    bool ok = false;
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

} // namespace tavtest
