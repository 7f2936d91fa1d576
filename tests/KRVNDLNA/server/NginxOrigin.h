#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace servertest {

// A private nginx on 127.0.0.1 serving the files of its own folder, started as an
// unprivileged child in the foreground with its own prefix and configuration, stopped
// with the object. Besides the files under "/files/" it answers "/moved" with a redirect
// to "/files/small.bin". The same files are served over https on tlsPort(), with a
// certificate for 127.0.0.1 issued by a certificate authority of the test's own (caFile()).
class NginxOrigin {
public:
    NginxOrigin();
    ~NginxOrigin();
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;

    bool running() const { return pid_ > 0 && port_ != 0; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string url(const std::string& path) const;
    std::string tlsURL(const std::string& path) const;
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    // Where files are served from ("/files/<name>").
    std::filesystem::path files() const { return dir_ / "www" / "files"; }
    // A file of `size` bytes in which every 8-byte word holds its own offset (so a byte
    // that lands in the wrong place shows).
    std::filesystem::path makePatternFile(const std::string& name, uint64_t size) const;

private:
    tavtest::TempDir dir_{"nginx-origin"};
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
};

// Whether two files hold the same bytes.
bool sameFileContents(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace servertest
