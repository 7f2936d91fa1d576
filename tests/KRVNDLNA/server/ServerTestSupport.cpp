#include "ServerTestSupport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace servertest {

// An empty result can mean no socket, a failed connect, an incomplete send or a server that sent
// nothing. The limit is checked between reads of up to 16 KiB, so the response may run past it by
// almost that much.
std::string rawExchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout, size_t limit,
                        const std::string& address, const std::string& sourceAddress)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    // The timeout is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!sourceAddress.empty()) {
        // The port stays 0, so this fixes the source address and leaves the source port to the
        // kernel.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // The socket timeout bounds a single recv; this deadline also stops a server that keeps
        // trickling bytes. A recv begun just before the deadline can still wait for its own full
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[16384];
        while (response.size() < limit && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            response.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

HeldConnection::HeldConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

HeldConnection::HeldConnection(uint16_t port, const std::string& address, const std::string& sourceAddress)
    : HeldConnection()
{
    if (fd_ >= 0 && !sourceAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // The result can be dropped because a failed connect leaves fd_ at -1, which valid() reports.
    connect(port, address);
}

bool HeldConnection::connect(uint16_t port, const std::string& address)
{
    if (fd_ < 0) {
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd_);
        // The socket is given up after a failure, so a later connect() on the same object returns
        // false too.
        fd_ = -1;
    }
    return fd_ >= 0;
}

HeldConnection::~HeldConnection()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

HeldConnection::HeldConnection(HeldConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_))
{
}

HeldConnection& HeldConnection::operator=(HeldConnection&& other) noexcept
{
    // Without this check a self-assignment would close the connection it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        received_ = std::move(other.received_);
    }
    return *this;
}

bool HeldConnection::send(const std::string& bytes)
{
    // A partial send counts as failure and is not continued.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Consumes everything up to and including the text and keeps what follows for the next readUntil()
// or read(). Waiting for a blank line when "200 OK\r\n\r\nabc" has come leaves "abc" buffered. On
// failure the bytes received so far stay buffered.
bool HeldConnection::readUntil(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
        // Worked out anew on each pass, so a slow trickle cannot stretch the limit. Less than a
        // whole millisecond rounds to 0 and counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        received_.append(buffer, static_cast<size_t>(n));
    }
    received_.erase(0, received_.find(text) + text.size());
    return true;
}

// Counts and discards bytes, taking those left over from readUntil() first: asked for 100 with 30
// buffered, it needs 70 from the socket. A result below the request means the time ran out, the
// server closed or an error came.
size_t HeldConnection::read(size_t bytes, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t got = std::min(bytes, received_.size());
    received_.erase(0, got);
    while (got < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buffer[16384];
        // Never asks for more than is still wanted, so later bytes stay in the socket for the next
        // call.
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, bytes - got), 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// Looks at the socket alone and leaves the bytes buffered by readUntil() untouched. The time
// returned counts from this call, not from the last byte received.
std::optional<std::chrono::milliseconds> HeldConnection::closedWithin(std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        char buffer[16384];
        // 0 is an orderly close and -1 an error such as a reset; both count as closed.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }
}

// The caller owns the returned descriptor and must close it. The buffer size is set before
// connecting because TCP settles its window scale during the handshake.
int connectWithReceiveBuffer(uint16_t port, int receiveBuffer, const std::string& request, const std::string& address,
                             const std::string& sourceAddress)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!sourceAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int statusOf(const std::string& response)
{
    // "HTTP/1.1 " takes 9 characters, so three digits need at least 12. "HTTP/1.1 206 Partial
    // Content" gives 206, while an "ICY 200 OK" answer gives 0.
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) {
        return 0;
    }
    return std::atoi(response.c_str() + 9);
}

std::optional<std::string> headerOf(const std::string& response, const std::string& name)
{
    const size_t end = response.find("\r\n\r\n");
    // Without a blank line, end is npos and the whole text is searched, so a response cut off in
    // its header still gives the fields that came.
    std::istringstream lines(response.substr(0, end));
    std::string line;
    // Drops the status line, which is not a header field.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // getline splits at the line feed and leaves the carriage return on the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t colon = line.find(':');
        // The colon must sit right after the name, so "Content" does not match "Content-Length:
        // 5". Case is ignored.
        if (colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            size_t start = colon + 1;
            while (start < line.size() && line[start] == ' ') {
                ++start;
            }
            return line.substr(start);
        }
    }
    return std::nullopt;
}

// An empty result means either an empty body or no end of header. Chunked framing, if there is
// any, is left in the text.
std::string bodyOf(const std::string& response)
{
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

Outcome run(const std::vector<std::string>& arguments, int seconds)
{
    // timeout(1) wraps the program and ends it when the seconds are over.
    std::vector<std::string> argv = {"/usr/bin/timeout", std::to_string(seconds)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ChildResult result = runChild(argv);
    return {result.status, result.output};
}

Outcome curl(const std::vector<std::string>& arguments)
{
    // curl's own limit of 20 s falls before the 30 s of run(), so a stalled transfer normally ends
    // as a curl error rather than by being killed.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, 30);
}

namespace {
tavtest::TempDir& samples()
{
    static tavtest::TempDir folder("server-samples");
    return folder;
}
} // namespace

const std::filesystem::path& sampleTransportStream()
{
    // The static runs this once, even with several threads asking. A failed ffmpeg run is not
    // repeated: the expectation fails in the test that asked first, and later callers get the same
    // path.
    static const std::filesystem::path path = [] {
        const auto file = samples() / "sample.ts";
        // At 25 frames a second, "-g 25" puts key frames at most one second apart.
        const Outcome made = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                              "-t", std::to_string(kSampleSeconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
                              "mpegts", file.string()},
                             120);
        EXPECT_EQ(made.status, 0) << "ffmpeg could not make the sample stream";
        return file;
    }();
    return path;
}

const std::filesystem::path& sampleMP4WithIndexAtEnd()
{
    static const std::filesystem::path path = [] {
        const auto file = samples() / "index-at-end.mp4";
        // Without the faststart flag the MP4 muxer writes the index after the media data, which is
        // the layout wanted here.
        const Outcome made =
            run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                 "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mp4", file.string()},
                120);
        EXPECT_EQ(made.status, 0) << "ffmpeg could not make the sample MP4";
        return file;
    }();
    return path;
}

TestDelegate::TestDelegate() = default;

TestDelegate::TestDelegate(const std::filesystem::path& file)
{
    // The sample is fetched before the writer starts, so the time ffmpeg needs does not count
    // against the feeding rate. The file is then created or emptied, which makes its end also its
    // beginning for the source.
    const auto& sample = sampleTransportStream();
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    source_ = FileStreamSource::initwithFile(file.string());
    // The source's first request places it at the end of the (still empty) file, so that
    // it serves the stream from its beginning as the writer feeds it.
    source_->nextTsPackets(0);
    writer_ = std::thread([this, file, sample] {
        // Fed like a live source, at kSpeedup times real time.
        std::ifstream in(sample, std::ios::binary);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        // A sample of 4,000,000 bytes over 40 s at four times the speed gives 400,000 bytes a
        // second, so a 16 KiB chunk lasts about 41 ms.
        const double bytesPerSecond =
            static_cast<double>(std::filesystem::file_size(sample)) / kSampleSeconds * kSpeedup;
        std::vector<char> chunk(16 * 1024);
        const auto started = std::chrono::steady_clock::now();
        uint64_t written = 0;
        // The last, short read sets the stream's fail state; its bytes are still written before
        // the loop ends.
        while (!stopWriter_.load() && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.write(chunk.data(), in.gcount());
            // Hands each chunk to the file at once, so that a reader following the file can see
            // it.
            out.flush();
            written += static_cast<uint64_t>(in.gcount());
            // The wake-up time comes from the start and the total written, so delays in single
            // rounds do not add up.
            std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<int64_t>(
                                                        static_cast<double>(written) / bytesPerSecond * 1e6)));
        }
    });
}

TestDelegate::~TestDelegate()
{
    // Stops the writer and the source first, since a read waiting for more data would otherwise
    // keep the count below from falling.
    cancel();
    // A read the server started before it stopped returns within a millisecond of the
    // cancel; the source it reads must still be there.
    for (int waited = 0; reading_.load() > 0 && waited < 5000; ++waited) {
        // 5000 turns of a millisecond bound the wait to roughly five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TestDelegate::cancel()
{
    stopWriter_.store(true);
    // After the first join the thread is no longer joinable, so the destructor can call this again
    // after a test has.
    if (writer_.joinable()) {
        writer_.join();
    }
    if (source_) {
        source_->cancel();
    }
}

bool TestDelegate::readDataOfLength(uint64_t length, TSDataBlock completionBlock)
{
    ++reading_;
    // Lowers the count on every way out, exceptions included, and only after the completion block
    // has returned. The destructor relies on this to keep the source alive during a read.
    struct Done {
        std::atomic<int>& reading;
        ~Done() { --reading; }
    } done{reading_};
    ++pulls;
    // Rounds down to whole 188-byte packets, from 1 to 100. 1000 bytes give 5 packets (940 bytes),
    // 65536 give 100 (18800 bytes), and 100 still give one, which is more than was asked for.
    const size_t packets = std::max<size_t>(1, std::min<size_t>(100, length / 188));
    std::vector<uint8_t> data;
    if (source_) {
        data = source_->nextTsPackets(packets);
    } else {
        data.resize(packets * 188);
        for (size_t i = 0; i < packets; ++i) {
            uint8_t* packet = data.data() + i * 188;
            // A null packet: sync byte 0x47, PID 0x1FFF from the next two bytes, then 0x10 for
            // payload only with a continuity counter of 0.
            packet[0] = 0x47;
            packet[1] = 0x1f;
            packet[2] = 0xff;
            packet[3] = 0x10;
            std::memset(packet + 4, 0xff, 184);
        }
    }
    // Counted before the move below, which gives the vector's contents away.
    bytesServed += data.size();
    completionBlock(std::move(data), sony.load());
    return true;
}

bool TestDelegate::resetStream()
{
    ++resets;
    return true;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops at the
            // unit. 0 is returned when the line is not found.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

} // namespace servertest
