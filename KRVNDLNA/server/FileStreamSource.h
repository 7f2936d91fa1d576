#pragma once

#include "KRVNModel/StreamSource.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A transport-stream source that follows a growing file: serving starts at the file's
// end as it is at the first request (on a packet boundary) and then hands out each
// packet as the file grows. A request blocks until the file holds its packets, polling
// every millisecond, until cancel() is called.
class FileStreamSource : public StreamSource {
public:
    // (Spelled as the initialiser has it.) Opens the file for reading.
    static std::unique_ptr<FileStreamSource> initwithFile(const std::string& path);
    ~FileStreamSource() override;
    FileStreamSource(const FileStreamSource&) = delete;
    FileStreamSource& operator=(const FileStreamSource&) = delete;

    bool isOpen() const { return handle_ >= 0; }
    // The next `count` packets; fewer (whole packets only) when cancelled while waiting.
    std::vector<uint8_t> nextTsPackets(size_t count) override;
    // Ends every wait, now and later.
    void cancel() { cancelled_.store(true); }

private:
    explicit FileStreamSource(int handle) : handle_(handle) {}
    // Appends what the file has gained since the last read.
    void readAvailable();

    std::mutex mutex_;
    int handle_;
    std::vector<uint8_t> buffer_;
    bool firstTime_ = true;
    std::atomic<bool> cancelled_{false};
};
