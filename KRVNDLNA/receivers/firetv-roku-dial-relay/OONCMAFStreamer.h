#pragma once

#include "platform/MainLoop.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KorvaneTVDelegate;
class OONDeviceDelegate;
namespace platform {
class SerialQueue;
}

// Pushes the mirror stream to a relay player (or to the proxy that carries it for the
// player): reads framed CMAF fragments from the engine as fast as it makes them, cuts each
// frame into pieces of 10,000 bytes, wraps every piece as base64 text in a relay message
// addressed to `peer`, and sends the queued messages, one every 20 ms, through the relay
// client. OONTSStreamer pushes the raw transport stream instead.
//
// A frame is "KORV" | length (u32 LE) | start time | duration | sequence number | flags
// (four i64 LE) | the fragment, not scrambled. The last piece of each posted unit (a frame,
// or a block of transport stream) is sent as "lastvideofragment", the others as
// "videofragment"; messages are numbered from 1 in the order they are built.
//
// The queue is bounded in bytes: while it is full, whole units are dropped (their pieces
// never numbered), except the initialisation segment, which always goes in; an episode of
// dropping, which ends when the queue has drained, is logged once. One read loop runs at a time. The pacing timer ticks while
// messages wait and keeps the streamer alive until they are sent: a stopped streamer reads
// no more but still sends what it queued.
//
// The pacing runs on the pacing loop (a loop of the relay's own; a virtual one in tests),
// the reads on a queue of the streamer's own; the queue of messages is guarded by a lock
// that no send waits under. Any thread.
class OONCMAFStreamer : public std::enable_shared_from_this<OONCMAFStreamer> {
public:
    static constexpr size_t kPieceSize = 10000;
    static constexpr uint64_t kReadLength = 52428800;
    static constexpr std::chrono::milliseconds kPacingInterval{20};
    // The pause before the next read after one that brought nothing (no session, or none yet).
    static constexpr std::chrono::milliseconds kEmptyReadPause{100};
    // About eight seconds of what the relay can carry.
    static constexpr size_t kDefaultQueueBound = 4u * 1024u * 1024u;

    // What a streamer works with: the device layer's delegate (the engine) it reads from,
    // the loop its pacing timer runs on, and the bound of its queue (bytes of stream data).
    struct Environment {
        std::function<KorvaneTVDelegate*()> streamSource;
        platform::MainLoop* pacingLoop = nullptr;
        size_t queueBound = kDefaultQueueBound;
    };

    // An idle streamer: it reads nothing until readDataFromMirrorEngine.
    static std::shared_ptr<OONCMAFStreamer> initWithDelegate(std::weak_ptr<OONDeviceDelegate> delegate,
                                                             std::string andPeer, Environment environment);
    virtual ~OONCMAFStreamer();
    OONCMAFStreamer(const OONCMAFStreamer&) = delete;
    OONCMAFStreamer& operator=(const OONCMAFStreamer&) = delete;

    // Starts the read loop, unless one runs already.
    void readDataFromMirrorEngine();
    // Cuts one unit into piece messages and queues them (or drops the whole unit while the
    // queue is full, unless it is `essential`).
    void postDataToWS(const std::vector<uint8_t>& data, bool essential = false);
    // Builds and queues the message of one piece.
    void postDataFragmentToWS(const std::vector<uint8_t>& piece, bool isLast);
    // Appends a message to the queue.
    void pushMessageDict(nlohmann::json message);

    std::string peer() const;
    void setPeer(std::string peer);
    std::shared_ptr<OONDeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OONDeviceDelegate> delegate);
    int32_t messageSequenceNumber() const;
    void setMessageSequenceNumber(int32_t number);
    bool isStopped() const { return isStopped_.load(); }
    void setIsStopped(bool stopped);

    // What waits in the queue: messages, and bytes of stream data they carry.
    size_t pendingMessageCount() const;
    size_t pendingBytes() const;
    // Whether the read loop runs, and whether the pacing timer still ticks.
    bool isReading() const { return reading_.load(); }
    bool isPacing() const;
    // Units dropped because the queue was full.
    uint64_t droppedUnits() const { return droppedUnits_.load(); }

protected:
    OONCMAFStreamer(std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Environment environment);
    // One read from the engine; its completion posts the unit and calls continueReading().
    // False when the engine does not answer the read (the loop ends).
    virtual bool readOnce(KorvaneTVDelegate& source);
    // After a completion: the next read, after `delay`, unless stopped.
    void continueReading(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // A name for the log lines ("CMAF" or "TS").
    virtual const char* kind() const { return "CMAF"; }
    uint64_t readerID() const { return readerID_; }

private:
    struct Pending {
        nlohmann::json message;
        size_t bytes = 0;
    };

    // Under queueMutex_: starts the pacing timer unless it ticks.
    void startPacingLocked();
    void tick();
    void readStep();
    // Under queueMutex_: the piece messages of one unit, numbered.
    std::vector<Pending> buildPiecesLocked(const std::vector<uint8_t>& data);
    Pending buildPieceLocked(const uint8_t* bytes, size_t size, bool isLast);

    Environment environment_;
    const uint64_t readerID_;

    mutable std::mutex fieldsMutex_;
    std::string peer_;
    std::weak_ptr<OONDeviceDelegate> delegate_;

    mutable std::mutex queueMutex_;
    std::deque<Pending> messageQueue_;
    size_t queuedBytes_ = 0;
    int32_t messageSequenceNumber_ = 1;
    bool dropping_ = false;
    bool pacing_ = false;

    std::atomic<bool> isStopped_{false};
    std::atomic<bool> reading_{false};
    std::atomic<uint64_t> droppedUnits_{0};
    std::mutex readQueueMutex_;
    std::unique_ptr<platform::SerialQueue> readQueue_;
};
