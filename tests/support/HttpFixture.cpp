/*
 * Starts a Python server as a child process and reads its port from the first line it prints; also
 * makes short-lived certificates with the openssl tool. The constructor waits for that line, so
 * port() and url() are settled once it returns, and a start that gives no line shows as port 0.
 * The destructor stops and reaps the child. TestPki reports through ok instead, and its file paths
 * can be handed to the server as tlsFiles.
 */
#include "tests/support/HttpFixture.h"

#include "platform/ProgramLocation.h"
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavtest {

HttpFixtureServer::HttpFixtureServer(const std::vector<std::string>& tlsFiles,
                                     const std::map<std::string, std::string>& environment)
{
    // Close-on-exec: no other program started meanwhile holds the write end, so the
    // read below ends when the server does.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The server's standard input: its other end closes when this process ends, however
    // it ends, and the server with it.
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", script()};
    args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
    ChildOptions options;
    options.environment.assign(environment.begin(), environment.end());
    options.environment.emplace_back(lifelineVariable, "1");
    options.input = ChildStream::descriptor(lifeline[0]);
    options.output = ChildStream::descriptor(fds[1]);
    pid_ = spawnChild(args, options);
    ::close(fds[1]);
    ::close(lifeline[0]);
    // Held until the destructor, even after a failed spawn: closing it earlier would end a running
    // server.
    lifeline_ = lifeline[1];
    pollfd wait{fds[0], POLLIN, 0};
    std::string line;
    char c = 0;
    // The ten seconds apply to each byte, not to the whole line. If the child dies early, poll
    // reports the hang-up and read returns 0, which ends the loop at once.
    while (::poll(&wait, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
}

HttpFixtureServer::~HttpFixtureServer()
{
    // A failed start leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (lifeline_ >= 0) {
        ::close(lifeline_);
    }
}

std::string HttpFixtureServer::script()
{
    // Given from the build tree's root: this code is linked into tests in many folders.
    return platform::ProgramLocation::inBuildTree(TAV_HTTP_FIXTURE_SERVER).value_or(TAV_HTTP_FIXTURE_SERVER);
}

std::string HttpFixtureServer::url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

const TestPki& TestPki::shared()
{
    static const TestPki made;
    return made;
}

TestPki::TestPki()
{
    const std::string openssl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto run = [&](std::vector<std::string> args, const std::vector<std::string>& key = {}) {
        // Key options go in after the program and its subcommand: "openssl req -x509" becomes
        // "openssl req -newkey ec ... -nodes -x509".
        args.insert(args.begin() + 2, key.begin(), key.end());
        return runChild(args).status == 0;
    };
    writeFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    // Order matters: ca.pem and ca.key must exist before they sign server.csr. The first failure
    // skips the rest, so ok is true only when all four steps passed.
    ok = run({openssl, "req", "-x509", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj",
              "/CN=Tavrimo Test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             ec) &&
         run({openssl, "req", "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"},
             ec) &&
         run({openssl, "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
              "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("server.ext")}) &&
         run({openssl, "req", "-x509", "-keyout", path("rogue.key"), "-out", path("rogue.pem"), "-subj",
              "/CN=127.0.0.1", "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1"},
             ec);
}

} // namespace tavtest
