#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <memory>
#include <mutex>
#include <string>

class KRVNHTTPConnection;

// A response that sends a file, presented from an initial offset on as if the file
// began there (offset 0 of the response is that byte of the file). The file is opened
// when the response is made; its length is fixed then.
class KRVNHTTPFileResponse : public KRVNHTTPResponse {
public:
    // (Spelled as the initialiser has it.) Null when the path names no regular file that
    // can be read, or the offset lies past its end.
    static std::shared_ptr<KRVNHTTPFileResponse> initWithFilePath(const std::string& path, uint64_t withInitailOffset,
                                                                  const std::shared_ptr<KRVNHTTPConnection>& forConnection);
    ~KRVNHTTPFileResponse() override;
    KRVNHTTPFileResponse(const KRVNHTTPFileResponse&) = delete;
    KRVNHTTPFileResponse& operator=(const KRVNHTTPFileResponse&) = delete;

    uint64_t contentLength() const override;
    uint64_t offset() const override;
    void setOffset(uint64_t offset) override;
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;
    void connectionDidClose() override;

    uint64_t initialFileOffset() const { return initialFileOffset_; }
    const std::string& filePath() const { return filePath_; }

private:
    KRVNHTTPFileResponse(std::string path, int fd, uint64_t fileLength, uint64_t initialOffset,
                         std::weak_ptr<KRVNHTTPConnection> connection);

    mutable std::mutex mutex_;
    const std::string filePath_;
    int fd_;
    const uint64_t fileLength_;
    const uint64_t initialFileOffset_;
    uint64_t fileOffset_;  // position in the file
    bool failed_ = false;  // a read failed: the body ends early
    std::weak_ptr<KRVNHTTPConnection> connection_;
};
