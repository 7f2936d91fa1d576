#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tavtest {

// The HTTP(S) fixture server (tests/platform/fixtures/http_fixture_server.py) run as a
// child on 127.0.0.1: plain, or with TLS given a certificate and key file. Extra
// environment variables reach the child (FIXTURE_FILES_DIR names the folder of /files/).
class FixtureServer {
public:
    FixtureServer(const std::string& script, const std::vector<std::string>& tlsFiles = {},
                  const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    // 0 when the server did not start.
    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A certificate authority made for the test, a server certificate for 127.0.0.1 that it
// signed (ca.pem, server.pem, server.key), and a self-signed certificate nobody trusts
// (rogue.pem, rogue.key).
struct TestPki {
    TestPki();
    TempDir dir{"tavpki"};
    bool ok = false;
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

} // namespace tavtest
