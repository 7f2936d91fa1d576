#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNHTTPConnection;
class KorvaneTVDelegate;

// The live mirror stream as framed fragmented-MP4 (CMAF) for the receiver applications:
// each fragment the engine hands out becomes one frame
//
//   "KORV" | length (u32 LE) | start time | duration | sequence number | flags | fragment
//
// (the four values as 64-bit little-endian), and every byte of the frame is combined by
// exclusive-or with the scrambling byte agreed with the receivers. The body is frame after
// frame; a one-frame response ends with its first frame, a continuous one ("chunked" in
// the URI) goes on for as long as the engine produces fragments. The body is a plain one
// even in the continuous form: no chunked transfer coding.
//
// The response asks the host's delegate for the next fragment only when it holds nothing,
// so at most one request is outstanding; the request runs on a pull thread of its own,
// never on the server's I/O threads, and the fragment comes back from whichever thread
// the delegate calls the block on. A frame is handed to the connection in pieces of the
// size it asks for (at most 512 KiB), and the next fragment is asked for only once the
// whole frame has gone.
class KRVNCMAFResponse : public KRVNHTTPResponse, public std::enable_shared_from_this<KRVNCMAFResponse> {
public:
    // The frame's magic and header length.
    static constexpr char kMagic[4] = {'K', 'O', 'R', 'V'};
    static constexpr size_t kFrameHeaderSize = 40;
    // The byte the frames are scrambled with, unless the setting below names another.
    // The receiver applications undo it, so it never changes.
    static constexpr uint8_t kDefaultScramblingByte = 0xA5;
    // User-defaults key of the scrambling byte (an integer from 0 to 255).
    static constexpr const char* kScramblingByteKey = KRVNSettingsKeys::kSpiegelScramblingByte;
    // How long a response waits before it asks again after a request brought nothing.
    static constexpr std::chrono::milliseconds kRetryDelay{100};

    // Asks the delegate of the connection's server; `chunked`: the continuous form.
    static std::shared_ptr<KRVNCMAFResponse> initForConnection(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                               bool chunked);
    // The same with the delegate given (it must outlive the response's requests).
    static std::shared_ptr<KRVNCMAFResponse> initForConnection(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                               bool chunked, KorvaneTVDelegate* delegate);
    ~KRVNCMAFResponse() override;

    // The data with each byte combined with the scrambling byte (the setting's).
    static Bytes DataToXOR(const Bytes& data);
    static Bytes DataToXOR(const Bytes& data, uint8_t scramblingByte);
    // The scrambling byte: the setting when it holds a number from 0 to 255, else the default.
    static uint8_t scramblingByte();
    // The unscrambled frame of a fragment.
    static Bytes frameForFragment(const Bytes& fragment, int64_t startTime, int64_t duration, int64_t sequenceNumber,
                                  int64_t flags);

    uint64_t contentLength() const override { return kUnknownLength; }
    uint64_t offset() const override { return 0; }
    void setOffset(uint64_t /*offset*/) override {}
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override { return done_.load(); }
    bool isChunked() const override { return false; }
    void connectionDidClose() override;

    bool chunkedFlag() const { return chunked_; }
    // The reader id under which the response reads the engine's stream: one per continuous
    // response (each gets the initialisation segment first), one per peer address for the
    // one-frame form, whose requests follow one another through the stream.
    uint64_t readerID() const { return readerID_; }

private:
    KRVNCMAFResponse(std::weak_ptr<KRVNHTTPConnection> connection, bool chunked, KorvaneTVDelegate* delegate,
                     uint64_t readerID);
    void requestFragment(size_t length, bool afterEmptyRead);
    void didReceiveFragment(Bytes fragment, int64_t startTime, int64_t duration, int64_t sequenceNumber,
                            int64_t flags);
    void notifyConnection();

    std::weak_ptr<KRVNHTTPConnection> connection_;
    const bool chunked_;
    KorvaneTVDelegate* const delegate_;
    const uint64_t readerID_;
    const uint8_t scramblingByte_;

    mutable std::mutex mutex_; // the frame being handed out and the request state
    std::optional<Bytes> availableData_;
    size_t availableOffset_ = 0;
    bool requestInFlight_ = false;
    bool retryPending_ = false;
    bool unanswered_ = false; // the delegate does not serve CMAF
    bool closed_ = false;
    bool streamEnded_ = false; // no session produces fragments: the response ends
    std::atomic<bool> done_{false};
    uint64_t framesServed_ = 0;
};
