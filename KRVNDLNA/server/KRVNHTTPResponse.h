#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// What every response object of the local HTTP server answers. The connection that holds
// a response asks it for the body piece by piece on the connection's own strand;
// a response that has nothing to give answers an empty piece and later calls its
// connection's responseHasAvailableData (from any thread) to be asked again.
class KRVNHTTPResponse {
public:
    using Bytes = std::vector<uint8_t>;
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The length of a body without an end (the live streams).
    static constexpr uint64_t kUnknownLength = std::numeric_limits<uint64_t>::max();

    virtual ~KRVNHTTPResponse() = default;

    virtual int status() const { return 200; }
    virtual uint64_t contentLength() const = 0;
    virtual uint64_t offset() const = 0;
    virtual void setOffset(uint64_t offset) = 0;
    // The next piece of the body, at most `length` bytes; empty: nothing ready now.
    virtual Bytes readDataOfLength(size_t length) = 0;
    // True once the piece just returned was the last.
    virtual bool isDone() const = 0;
    virtual bool isChunked() const { return false; }
    // (Spelled as the response contract has it.) True while the response cannot give its
    // head yet; it calls responseHasAvailableData when it can, and the head follows.
    virtual bool delayResponeHeaders() const { return false; }
    // Fields that replace those of the same name (compared without regard to case).
    virtual Fields httpHeaders() const { return {}; }
    // The connection lets go of the response.
    virtual void connectionDidClose() {}
};
