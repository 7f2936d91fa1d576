#pragma once

#include "tests/support/TempDir.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace tavtest {

// The HTTP(S) fixture server (tests/platform/fixtures/http_fixture_server.py) on a free
// loopback port, plain or with TLS (certificate and key files). With a files folder it
// also serves "/files/<name>" from that folder and appends each request's path and query
// to "<folder>/requests.log". Stopped when the object goes.
class HttpFixtureServer {
public:
    explicit HttpFixtureServer(const std::vector<std::string>& tlsFiles = {}, const std::string& filesFolder = {});
    ~HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer&) = delete;
    HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A certificate authority made for the test, a server certificate for 127.0.0.1 it signed
// (ca.pem, server.pem, server.key), and a self-signed certificate nobody trusts (rogue.pem,
// rogue.key), all in a private folder.
struct TestPki {
    TestPki();
    std::string path(const std::string& name) const { return (dir / name).string(); }
    TempDir dir{"tavpki"};
    bool ok = false;
};

} // namespace tavtest
