/*
 * Forks a Python server, learns its port through a pipe, and makes test certificates with openssl.
 * Control splits inside the constructor: the child turns into the server and never returns from
 * it, while the parent waits for the first line of output. Port 0 tells the caller that no port
 * was read, and the destructor ends and reaps the child if there is one.
 */
#include "tests/support/HttpFixtureServer.h"

#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavtest {

HttpFixtureServer::HttpFixtureServer(const std::vector<std::string>& tlsFiles, const std::string& filesFolder)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    pid_ = ::fork();
    // If execv fails, _exit ends the child without running exit handlers or flushing stdio buffers
    // copied from the parent. The parent then reads end of file and the port becomes 0.
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<std::string> args = {"/usr/bin/python3", TAV_HTTP_FIXTURE_SERVER};
        args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
        if (!filesFolder.empty()) {
            args.insert(args.end(), {"--files", filesFolder});
        }
        // These pointers lead into the strings of args, so args must stay unchanged until execv,
        // which finds the end of the list by the null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    std::string line;
    char c = 0;
    // End of file can only arrive because the parent has already closed its own write end.
    while (::poll(&wait, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
}

HttpFixtureServer::~HttpFixtureServer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string HttpFixtureServer::url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

TestPki::TestPki()
{
    const std::string openssl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto run = [&](std::vector<std::string> args, const std::vector<std::string>& key = {}) {
        args.insert(args.begin() + 2, key.begin(), key.end());
        return runChild(args).status == 0;
    };
    writeFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    // The CA comes first because the third step signs server.csr with it; the rogue certificate
    // signs itself and depends on none of the others.
    ok = run({openssl, "req", "-x509", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Tavrimo Test CA",
              "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             ec) &&
         run({openssl, "req", "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"}, ec) &&
         run({openssl, "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
              "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("server.ext")}) &&
         run({openssl, "req", "-x509", "-keyout", path("rogue.key"), "-out", path("rogue.pem"), "-subj", "/CN=127.0.0.1",
              "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1"},
             ec);
}

} // namespace tavtest
