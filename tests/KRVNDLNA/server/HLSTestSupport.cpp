/*
 * Runs helper programs beside the HLS tests and inspects what passes between them. A process
 * wrapper spawns a program with its output in a log file and later ends and reaps it; the nginx
 * wrapper builds on it, writing a configuration once and then starting, polling and stopping the
 * server. The access log that nginx writes is read back to count requests. The remaining functions
 * poll for files, count playlist segments and walk a stream of 192-byte units, learning the audio
 * PID from its tables before judging the audio headers.
 */
#include "HLSTestSupport.h"

#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; through it the children get the test's own
// environment.
extern char** environ;

namespace hlstest {

using namespace std::chrono_literals;

// The first argument must be the path of the program, as posix_spawn does not search PATH. The
// list is taken by value because argv needs writable strings that live until the spawn has
// returned. If the spawn fails, `pid_` stays -1 and `stop` has nothing to do.
BackgroundProcess::BackgroundProcess(std::vector<std::string> arguments, std::filesystem::path logFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error joins standard output, so this must follow the action that opens the log as
    // descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess()
{
    stop();
}

int BackgroundProcess::stop()
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // waitpid gives 0 while the child still runs; once it has ended, the same call reaps it and
    // fills in `status`.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Forgetting the pid makes a second stop, or the destructor after a stop, do nothing, so no
    // signal goes to a pid the system may have given to another process.
    pid_ = -1;
    // A program ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The result is
// 0 when either call fails.
uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The port is chosen once here and written into the configuration, which is why it survives a
// restart. "daemon off" and "master_process off" keep nginx in the one process that was spawned,
// so the signal and the wait in `stop` reach the server itself. Logs, pid file and temporary
// folders all lie in the work folder, since an unprivileged nginx may not write to the system's.
NginxServer::NginxServer(std::filesystem::path root, std::filesystem::path workFolder, std::string address)
    : root_(std::move(root)), work_(std::move(workFolder)), address_(std::move(address)), port_(freePort())
{
    std::filesystem::create_directories(work_ / "logs");
    std::filesystem::create_directories(work_ / "temp");
    const std::string w = work_.string();
    tavtest::writeFile(work_ / "nginx.conf",
                       "daemon off;\n"
                       "master_process off;\n"
                       "worker_processes 1;\n"
                       "pid " + w + "/nginx.pid;\n"
                       "error_log " + w + "/logs/error.log warn;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n"
                       "  access_log " + w + "/logs/access.log;\n"
                       "  client_body_temp_path " + w + "/temp/body;\n"
                       "  proxy_temp_path " + w + "/temp/proxy;\n"
                       "  fastcgi_temp_path " + w + "/temp/fastcgi;\n"
                       "  uwsgi_temp_path " + w + "/temp/uwsgi;\n"
                       "  scgi_temp_path " + w + "/temp/scgi;\n"
                       "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                       "  server {\n"
                       "    listen " + address_ + ":" + std::to_string(port_) + ";\n"
                       "    root " + root_.string() + ";\n"
                       "    add_header Cache-Control no-cache;\n"
                       "  }\n"
                       "}\n");
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start()
{
    // Any earlier process is destroyed by `emplace`, and so stopped, before the new one is
    // spawned. "-e" names the error log for the time before the configuration has been read.
    process_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", work_.string(), "-e",
                                              (work_ / "logs/error.log").string(), "-c",
                                              (work_ / "nginx.conf").string()},
                     work_ / "logs/stdout.log");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
        address.sin_port = htons(port_);
        // An accepted connection is the sign of readiness; no request is sent, so the check adds
        // none to the access log.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void NginxServer::stop()
{
    if (process_) {
        process_->stop();
        process_.reset();
    }
}

std::string NginxServer::url(const std::string& path) const
{
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

size_t NginxServer::requestsFor(const std::string& pathPrefix) const
{
    std::ifstream log(work_ / "logs/access.log");
    std::string line;
    size_t count = 0;
    // The opening quote ties the match to the start of the logged request line, so the prefix
    // needs its leading slash: "/live/seg" counts "GET /live/seg1.ts" but not a GET of
    // "/old/live/seg1.ts". Other methods are not counted, and a log that does not exist gives 0.
    const std::string needle = "\"GET " + pathPrefix;
    while (std::getline(log, line)) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool waitForFile(const std::filesystem::path& file, std::chrono::milliseconds limit,
                 bool (*predicate)(const std::string& text))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // Without a predicate the file's existence is enough. With one, the text is read afresh on
        // each round, so a file still being written is looked at again 100 ms later.
        if (std::filesystem::exists(file, ec) && (!predicate || predicate(tavtest::readFile(file)))) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

size_t segmentCount(const std::string& playlist)
{
    size_t count = 0;
    for (size_t at = playlist.find("#EXTINF"); at != std::string::npos; at = playlist.find("#EXTINF", at + 1)) {
        ++count;
    }
    return count;
}

UnitStreamSummary summarize(const std::string& bytes)
{
    UnitStreamSummary summary;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // -1 equals no PID, so the branches for the program map and the audio do nothing until the
    // earlier table has been read. Audio packets ahead of the tables are therefore not counted.
    int pmtPID = -1;
    int audioPID = -1;
    // An incomplete unit at the end is ignored.
    for (size_t at = 0; at + 192 <= bytes.size(); at += 192) {
        ++summary.units;
        const uint8_t* unit = data + at;
        if (unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 0 || unit[4] != 0x47) {
            ++summary.badUnits;
            continue;
        }
        const uint8_t* packet = unit + 4;
        const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
        const bool start = (packet[1] & 0x40) != 0;
        if (pid == 0x1FFF) {
            ++summary.nullUnits;
            continue;
        }
        size_t payload = 4;
        // Both bits set means an adaptation field and then payload: a field length of 7 moves the
        // payload from 4 to 12. Only 0x20 set means that there is no payload.
        if ((packet[3] & 0x30) == 0x30) {
            payload += 1 + packet[4];
        } else if ((packet[3] & 0x30) == 0x20) {
            continue;
        }
        if (payload >= 188) {
            continue;
        }
        if (pid == 0 && start && pmtPID < 0) {
            // The first payload byte is a pointer saying how many bytes to skip before the section
            // begins.
            const uint8_t* section = packet + payload + 1 + packet[payload];
            // The first program that is not the network PID.
            for (const uint8_t* entry = section + 8; entry + 4 <= packet + 188 - 4; entry += 4) {
                if (((entry[0] << 8) | entry[1]) != 0) {
                    // Entries are a 16-bit program number and a 13-bit PID: 00 01 F0 00 is program
                    // 1 with its map on PID 0x1000.
                    pmtPID = ((entry[2] & 0x1F) << 8) | entry[3];
                    break;
                }
            }
            continue;
        }
        if (pid == pmtPID && start && audioPID < 0) {
            const uint8_t* section = packet + payload + 1 + packet[payload];
            const int sectionLength = ((section[1] & 0x0F) << 8) | section[2];
            const int programInfo = ((section[10] & 0x0F) << 8) | section[11];
            const uint8_t* entry = section + 12 + programInfo;
            // The section length counts from byte 3 and includes the 4-byte CRC, which is left out
            // here. With a length of 23 and no program descriptors, the entries run from 12 to 22:
            // two of 5 bytes each. The end is also capped at the end of the packet.
            const uint8_t* end = std::min(section + 3 + sectionLength - 4, packet + 188);
            while (entry + 5 <= end) {
                const int type = entry[0];
                const int elementary = ((entry[1] & 0x1F) << 8) | entry[2];
                // 0x0F is the stream type of AAC with ADTS headers. The loop does not stop at a
                // match, so the last such stream is the one followed.
                if (type == 0x0F) {
                    audioPID = elementary;
                }
                // Each entry is 5 bytes plus its descriptors, whose length is in its last 12 bits.
                entry += 5 + (((entry[3] & 0x0F) << 8) | entry[4]);
            }
            continue;
        }
        if (pid == audioPID && start) {
            const uint8_t* pes = packet + payload;
            if (payload + 9 > 188 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
                continue;
            }
            ++summary.audioPESHeaders;
            // The two top bits flag PTS and DTS; both must be set for a DTS to be present.
            if ((pes[7] & 0xC0) == 0xC0) {
                ++summary.audioPESWithDTS;
            }
            // Byte 8 gives the length of the optional header fields. With the payload at 4 and
            // only a PTS (5 bytes), the audio starts at 18; a DTS as well moves it to 23.
            const size_t adts = payload + 9 + pes[8];
            // An ADTS header begins with twelve 1 bits, so two bytes must lie within this packet
            // for the check.
            if (adts + 2 <= 188 && packet[adts] == 0xFF && (packet[adts + 1] & 0xF0) == 0xF0) {
                ++summary.adtsHeaders;
                if ((packet[adts + 1] & 0x08) == 0) {
                    ++summary.adtsWithoutIDBit;
                }
            }
        }
    }
    return summary;
}

} // namespace hlstest
