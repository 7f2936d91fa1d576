#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One segment of the live HLS segmenter: transport-stream bytes with their duration, a
// key of its own (a random UUID in upper-case text) and the time it was made.
class KRVNHLSStreamDataContainer {
public:
    using Bytes = std::vector<uint8_t>;

    // init:andDuration:initial:
    KRVNHLSStreamDataContainer(Bytes data, double duration, bool initial);

    bool initial() const { return initial_; }
    const Bytes& theData() const { return theData_; }
    double duration() const { return duration_; }
    const std::string& key() const { return key_; }
    std::chrono::system_clock::time_point createDate() const { return createDate_; }

    // A new random UUID, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" in upper case.
    static std::string newKey();

private:
    const bool initial_;
    const Bytes theData_;
    const double duration_;
    const std::string key_;
    const std::chrono::system_clock::time_point createDate_;
};
