#pragma once

#include "KRVNDLNA/server/FileStreamSource.h"
#include "tests/support/FeatureSwitches.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

// Sends the bytes to 127.0.0.1:port (or the address) and reads until the server closes,
// the limit is reached or the time is up.
std::string rawExchange(uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                        size_t limit = 1 << 20, const std::string& address = "127.0.0.1",
                        const std::string& sourceAddress = {});
// A client's TCP connection held open by the test (closed when the object goes).
class HeldConnection {
public:
    // Connects to address:port (from the source address when given); valid() tells.
    explicit HeldConnection(uint16_t port, const std::string& address = "127.0.0.1",
                            const std::string& sourceAddress = {});
    // Only the socket, for connect() later.
    HeldConnection();
    bool connect(uint16_t port, const std::string& address = "127.0.0.1");
    ~HeldConnection();
    HeldConnection(HeldConnection&& other) noexcept;
    HeldConnection& operator=(HeldConnection&& other) noexcept;
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    bool valid() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads until the text has come (true), the server closed or the time is up.
    bool readUntil(const std::string& text, std::chrono::milliseconds limit);
    // Reads up to `bytes` bytes, waiting up to the limit; what came.
    size_t read(size_t bytes, std::chrono::milliseconds limit);
    // Waits up to the limit for the server to close (or reset) the connection, reading and
    // dropping what it sends; how long that took, none when it stayed open.
    std::optional<std::chrono::milliseconds> closedWithin(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    std::string received_;
};

// A socket connected to address:port (from the source address when given) whose receive
// buffer is fixed at `receiveBuffer` bytes before it connects (a reader the kernel does not
// help by growing its buffer), with the request sent; -1 when that fails.
int connectWithReceiveBuffer(uint16_t port, int receiveBuffer, const std::string& request,
                             const std::string& address = "127.0.0.1", const std::string& sourceAddress = {});
// The status code of a response text, 0 when none.
int statusOf(const std::string& response);
// The value of the first header field of that name in a response text.
std::optional<std::string> headerOf(const std::string& response, const std::string& name);
std::string bodyOf(const std::string& response);

// Runs curl with the arguments (and -s, --max-time 20); its standard output.
struct Outcome {
    int status = -1;
    std::string output;
};
Outcome curl(const std::vector<std::string>& arguments);
// Runs a program with a time limit (timeout(1)).
Outcome run(const std::vector<std::string>& arguments, int seconds = 60);

// The sample stream's length, and how much faster than real time TestDelegate feeds it.
constexpr int kSampleSeconds = 40;
constexpr double kSpeedup = 4.0;
// A kSampleSeconds-long H.264 + AAC transport stream made by ffmpeg once per test process.
const std::filesystem::path& sampleTransportStream();
// An MP4 whose index ("moov") follows the media data, made once per test process.
const std::filesystem::path& sampleMP4WithIndexAtEnd();

// A delegate that serves transport-stream packets the way the engine does: each read
// gives up to 100 whole packets at once on the calling thread. From a growing file (fed
// by a writer thread from the sample stream) or, without a file, endless null packets.
class TestDelegate : public KorvaneTVDelegate {
public:
    TestDelegate();                                           // null packets
    explicit TestDelegate(const std::filesystem::path& file); // follows the file
    ~TestDelegate() override;

    bool readDataOfLength(uint64_t length, TSDataBlock completionBlock) override;
    bool resetStream() override;
    std::optional<bool> isIdle() override { return idle.load(); }
    // Ends every wait of the file source.
    void cancel();

    std::atomic<bool> sony{false};
    std::atomic<bool> idle{false};
    std::atomic<int> pulls{0};
    std::atomic<int> resets{0};
    std::atomic<uint64_t> bytesServed{0};

private:
    std::unique_ptr<FileStreamSource> source_;
    // Reads in progress on the server's threads: the delegate outlives them.
    std::atomic<int> reading_{0};
    std::atomic<bool> stopWriter_{false};
    std::thread writer_;
};

// Feature switches with Roku and Chromecast chosen by the test.
class TestFeatures : public tavtest::FeatureSwitches {
public:
    TestFeatures(bool withRoku, bool withChromecast)
    {
        roku = withRoku;
        chromecast = withChromecast;
        fireTV = true;
    }
};

// Resident memory of this process in KiB.
long residentKiB();

// A GET request that asks the server to close after answering; `keep` leaves that out.
inline std::string get(const std::string& path, const std::string& extra = {}, bool keep = false)
{
    return "GET " + path + " HTTP/1.1\r\nHost: tv\r\n" + extra + (keep ? "" : "Connection: close\r\n") + "\r\n";
}

} // namespace servertest
