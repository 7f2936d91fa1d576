/*
 * Runs a real nginx on loopback for tests, with one plain and one TLS listener over the same
 * document root, and supplies helpers for making and comparing test files. The constructor does
 * the work in order: directories, a small file, certificates made with openssl, then a config and
 * a spawned process for each attempt. A start counts as successful only once both listeners accept
 * a connection; until then the port member stays 0, which is also how a failed setup shows, since
 * nothing is thrown. The process id member is positive only while there is a child still to be
 * reaped, and the destructor relies on that to stop it.
 */
#include "NginxOrigin.h"

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace servertest {

namespace {

// Binds to port 0 so that the kernel picks an unused port, reads the choice back with getsockname
// and closes the socket again. The port is therefore not reserved when this returns. The result is
// 0 if bind or getsockname fails.
uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Probes with a full TCP connect and closes at once. This shows that something is listening, not
// that HTTP or the TLS handshake works.
bool accepting(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

NginxOrigin::NginxOrigin()
{
    const auto root = dir_.path();
    // The directories have to exist before the pattern file is written, as opening an output
    // stream doesn't create them.
    std::filesystem::create_directories(root / "www" / "files");
    std::filesystem::create_directories(root / "temp");
    std::filesystem::create_directories(root / "logs");
    makePatternFile("small.bin", 64 * 1024);
    // A certificate authority and a server certificate for 127.0.0.1 signed by it.
    const std::string ca = (root / "ca").string();
    const std::string server = (root / "server").string();
    // Clients that check a certificate against an IP address look for it in the subject
    // alternative name, so the common name alone would not be enough.
    tavtest::writeFile(root / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    // The order matters: the third command signs the request from the second with the key and
    // certificate from the first. -nodes leaves the keys unencrypted, so nginx can load the server
    // key without a passphrase prompt.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
         "-keyout", ca + ".key", "-out", ca + ".pem"},
        {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         server + ".key", "-out", server + ".csr"},
        {"/usr/bin/openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
         "-CAcreateserial", "-days", "2", "-extfile", (root / "san.cnf").string(), "-out", server + ".pem"},
    };
    for (const auto& step : steps) {
        // Giving up here leaves the port at 0 and no process started.
        if (runChild(step).status != 0) {
            return;
        }
    }
    // The port may be taken between probing and binding: a few tries.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const uint16_t port = freeLoopbackPort();
        const uint16_t tlsPort = freeLoopbackPort();
        const std::string temp = (root / "temp").string();
        // With daemon off and master_process off nginx stays a single foreground process, so the
        // spawned pid is the server itself and one signal stops all of it. The pid, log and temp
        // paths point into the test directory, so that the system-wide defaults, which may not be
        // writable, are not used.
        const std::string config = "daemon off;\n"
                                   "master_process off;\n"
                                   "worker_processes 1;\n"
                                   "pid " + (root / "nginx.pid").string() + ";\n"
                                   "error_log " + (root / "logs" / "error.log").string() + " warn;\n"
                                   "events { worker_connections 256; }\n"
                                   "http {\n"
                                   "  access_log off;\n"
                                   "  client_body_temp_path " + temp + "/body;\n"
                                   "  proxy_temp_path " + temp + "/proxy;\n"
                                   "  fastcgi_temp_path " + temp + "/fastcgi;\n"
                                   "  uwsgi_temp_path " + temp + "/uwsgi;\n"
                                   "  scgi_temp_path " + temp + "/scgi;\n"
                                   "  types { video/mp4 mp4; video/mp2t ts; audio/mpeg mp3; }\n"
                                   "  default_type application/octet-stream;\n"
                                   "  sendfile on;\n"
                                   "  server {\n"
                                   "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                                   "    root " + (root / "www").string() + ";\n"
                                   "    location = /moved { return 302 /files/small.bin; }\n"
                                   "  }\n"
                                   "  server {\n"
                                   "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n"
                                   "    ssl_certificate " + server + ".pem;\n"
                                   "    ssl_certificate_key " + server + ".key;\n"
                                   "    root " + (root / "www").string() + ";\n"
                                   "  }\n"
                                   "}\n";
        tavtest::writeFile(root / "nginx.conf", config);
        const std::string prefix = root.string() + "/";
        const std::string configPath = (root / "nginx.conf").string();
        const std::string errorLog = (root / "logs" / "error.log").string();
        // -e sets the error log for the time before the config has been read.
        std::vector<std::string> arguments{"/usr/sbin/nginx", "-p", prefix, "-c", configPath, "-e", errorLog};
        // These pointers refer into the strings of the arguments vector, which must stay alive and
        // unchanged until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            return;
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Both ports are stored together and only now, so a non-zero port means that both
            // listeners are up.
            if (accepting(port) && accepting(tlsPort)) {
                port_ = port;
                tlsPort_ = tlsPort;
                break;
            }
            int status = 0;
            // WNOHANG makes this a poll. A match also reaps the child, so its pid must be
            // forgotten: the system may reuse it, and a later kill could hit another process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // it ended (the port was taken): try another
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached with a live child only when the deadline passed. It is stopped and reaped before
        // the next attempt overwrites the pid.
        if (port_ == 0 && pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

NginxOrigin::~NginxOrigin()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid returns 0 while the child still runs; its pid or an error ends the loop. After
        // five seconds SIGKILL is sent, which can't be ignored, so the blocking wait that follows
        // can finish.
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::string NginxOrigin::url(const std::string& path) const
{
    // The path is appended as it is and needs its leading slash, as in "/files/small.bin".
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxOrigin::tlsURL(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

// Fills the file with 64-bit words that each hold their own byte offset, in the machine's byte
// order, so data from a wrong position differs from what is expected there. An existing file is
// replaced, and size 0 gives an empty one.
std::filesystem::path NginxOrigin::makePatternFile(const std::string& name, uint64_t size) const
{
    const auto path = files() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(128 * 1024);
    for (uint64_t offset = 0; offset < size; offset += block.size() * 8) {
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = offset + i * 8;
        }
        // A block is 131072 words of 8 bytes, or 1 MiB, and the last one is cut to fit. For 1.5
        // MiB the second pass starts at offset 1048576 and writes 524288 bytes.
        const uint64_t length = std::min<uint64_t>(block.size() * 8, size - offset);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    }
    return path;
}

bool sameFileContents(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // file_size returns the largest value on error, so one unreadable size already makes the two
    // differ. If both fail the values are equal, and the check of ec catches that.
    if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) {
        return false;
    }
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        // The last read usually comes up short and sets the fail state that ends the loop, so
        // gcount, not the buffer size, says how many bytes are valid. Comparing whole buffers
        // would include leftovers from the pass before.
        if (first.gcount() != second.gcount() ||
            std::memcmp(x.data(), y.data(), static_cast<size_t>(first.gcount())) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace servertest
