#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <mutex>

// A response whose body is a block of bytes held in memory.
class KRVNHTTPDataResponse : public KRVNHTTPResponse {
public:
    explicit KRVNHTTPDataResponse(Bytes data);

    uint64_t contentLength() const override;
    uint64_t offset() const override;
    void setOffset(uint64_t offset) override;
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;

private:
    mutable std::mutex mutex_;
    const Bytes data_;
    uint64_t offset_ = 0;
};
