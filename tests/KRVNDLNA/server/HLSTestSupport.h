#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hlstest {

// A program running beside the test (nginx, a live ffmpeg), its output going to a file.
// Stopped (SIGTERM, then SIGKILL after 5 s) when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> arguments, std::filesystem::path logFile);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // Ends the program and waits for it; its exit status (-1 when it was not running).
    int stop();

private:
    pid_t pid_ = -1;
};

// nginx serving a folder on 127.0.0.1 (or another address of the test's network),
// unprivileged, with its own configuration, logs and temporary folders in a folder of its
// own. Stopping and starting again keeps the port.
class NginxServer {
public:
    NginxServer(std::filesystem::path root, std::filesystem::path workFolder, std::string address = "127.0.0.1");
    ~NginxServer();

    // Starts nginx and waits (up to 10 s) until it answers.
    bool start();
    void stop();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // The requests of the access log whose path begins with the prefix.
    size_t requestsFor(const std::string& pathPrefix) const;

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
    std::string address_;
    uint16_t port_ = 0;
    std::optional<BackgroundProcess> process_;
};

// A free TCP port on 127.0.0.1 (bound and released at once).
uint16_t freePort();
// Waits until the file exists and `predicate` holds for its text, up to the limit.
bool waitForFile(const std::filesystem::path& file, std::chrono::milliseconds limit,
                 bool (*predicate)(const std::string& text) = nullptr);
// The "#EXTINF" lines of a playlist text.
size_t segmentCount(const std::string& playlist);

// A transport stream of 192-byte units, as "/hls/" sends it.
struct UnitStreamSummary {
    size_t units = 0;
    size_t nullUnits = 0;
    size_t badUnits = 0;             // no zero prefix or no sync byte
    size_t audioPESHeaders = 0;      // PES starts on the audio PID
    size_t audioPESWithDTS = 0;      // of them, headers that still carry a DTS
    size_t adtsHeaders = 0;          // ADTS headers found at audio PES payload starts
    size_t adtsWithoutIDBit = 0;     // of them, headers still marked MPEG-4
};
UnitStreamSummary summarize(const std::string& bytes);

} // namespace hlstest
