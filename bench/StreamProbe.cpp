/*
 * Asks an HTTP server for an MPEG transport stream and times each H.264 picture decoded from it,
 * all on the calling thread. watch() strips the response head, passes the body through Dechunker
 * if it is chunked and feeds the plain bytes to Watcher. Watcher goes from the PAT to the PMT to
 * the video PID, gathers one access unit at a time and decodes it at once, so the handler runs
 * inside feed() or idle(). watch() owns the Result, and Watcher counts into it by reference.
 */
#include "bench/StreamProbe.h"

#include "platform/Clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace bench {

namespace {

// A transport packet's fixed size, header included.
constexpr size_t kPacket = 188;
// The socket counts as idle when nothing more arrives for this long.
constexpr int kIdleMillis = 1;

// Tries every 50 ms with a new socket until five seconds have passed, so the server may come up
// after the probe. The host is a dotted IPv4 address, since inet_pton() looks up no names. The
// caller closes the returned descriptor; -1 means that time ran out.
int connectTo(const std::string& host, uint16_t port)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

std::string lowered(std::string text)
{
    // The lambda takes unsigned char because std::tolower() is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The demultiplexer and decoder behind one connection.
class Watcher {
public:
    // Both arguments are kept as references and must outlive the Watcher. A failure here does not
    // throw; it leaves a null pointer for ok() to find, and nothing may be fed before ok() has
    // been checked.
    Watcher(const StreamProbe::PictureHandler& handler, StreamProbe::Result& result)
        : handler_(handler), result_(result)
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (decoder_) {
            // A single thread avoids the delay of frame threading, and the output-corrupt flag
            // makes the decoder hand out damaged pictures too.
            decoder_->thread_count = 1;
            decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
            // Streams with intra refresh reach a recovery point only after a whole wave;
            // every picture is read from the first one on.
            decoder_->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
            if (avcodec_open2(decoder_, codec, nullptr) < 0) {
                // This also sets decoder_ to null, which is what ok() tests.
                avcodec_free_context(&decoder_);
            }
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Watcher()
    {
        // These three accept null pointers, so a Watcher that was only partly set up is destroyed
        // the same way.
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&decoder_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool ok() const { return decoder_ && packet_ && frame_; }

    // Transport-stream bytes as they came off the socket.
    void feed(const uint8_t* data, size_t size)
    {
        // One arrival time serves all packets of this call; PCRs found in them are compared with
        // it.
        arrivedAt_ = platform::Clock::monotonicNanos();
        result_.bytes += size;
        pending_.insert(pending_.end(), data, data + size);
        size_t at = 0;
        // A packet cut by the end of the data waits for the next call: of 200 aligned bytes, 188
        // are handled and 12 stay in pending_.
        while (pending_.size() - at >= kPacket) {
            if (pending_[at] != 0x47) {
                ++at; // find the next sync byte
                continue;
            }
            onPacket(pending_.data() + at);
            at += kPacket;
        }
        // Erased once after the loop, so the remaining bytes are not moved again for each packet.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // watch() chooses its poll timeout by this: short only while bytes are waiting to be decoded.
    bool holdsAccessUnit() const { return !released_ && !accessUnit_.empty(); }
    // The socket went idle: what has arrived of the access unit is all there is.
    void idle()
    {
        if (holdsAccessUnit()) {
            release();
        }
    }

private:
    // The PID is 13 bits over two bytes, beside the start flag: 0x41 0x00 means a start on PID
    // 0x100. Of the control values, 1 is payload only, 2 an adaptation field only and 3 both.
    void onPacket(const uint8_t* packet)
    {
        const uint16_t pid = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
        const bool start = (packet[1] & 0x40) != 0;
        const int control = (packet[3] >> 4) & 3;
        // Done before the return below, since a packet without payload can still carry a PCR, and
        // before the payload, so that a picture completed by this packet already uses the new
        // origin.
        if ((control == 2 || control == 3) && pcrPid_ >= 0 && pid == pcrPid_) {
            onAdaptationField(packet + 4);
        }
        if (control == 0 || control == 2) {
            return;
        }
        const uint8_t* payload = packet + 4;
        const uint8_t* end = packet + kPacket;
        if (control == 3) {
            // The length byte does not count itself, hence the extra 1: a length of 7 puts the
            // payload at packet + 12.
            payload += 1 + packet[4];
        }
        if (payload >= end) {
            return;
        }
        // The PIDs start at -1, so video is ignored until a PAT has named the PMT and the PMT has
        // named the video. Tables are read only from the packet in which they start.
        if (pid == 0 && start) {
            onPAT(payload, end);
        } else if (pmtPid_ >= 0 && pid == pmtPid_ && start) {
            onPMT(payload, end);
        } else if (videoPid_ >= 0 && pid == videoPid_) {
            onVideo(payload, end, start);
        }
    }

    // A section's bytes after the pointer field, from table_id on; null when cut.
    static const uint8_t* section(const uint8_t* payload, const uint8_t* end, size_t& length)
    {
        const uint8_t* table = payload + 1 + payload[0];
        if (table + 3 > end) {
            return nullptr;
        }
        // The 12-bit length counts what follows it, so 3 is added for the table_id and the length
        // field: 13 means 16 bytes in all. A section running on into another packet is refused.
        length = static_cast<size_t>(((table[1] & 0x0F) << 8) | table[2]) + 3;
        return table + length <= end ? table : nullptr;
    }

    void onPAT(const uint8_t* payload, const uint8_t* end)
    {
        size_t length = 0;
        const uint8_t* table = section(payload, end, length);
        if (!table || length < 12) {
            return;
        }
        // Entries of four bytes start at byte 8, and the last four bytes are the CRC. Program 0
        // names the network table and is passed over; the first other program is taken.
        for (size_t at = 8; at + 4 <= length - 4; at += 4) {
            const int program = (table[at] << 8) | table[at + 1];
            if (program != 0) {
                pmtPid_ = ((table[at + 2] & 0x1F) << 8) | table[at + 3];
                return;
            }
        }
    }

    void onAdaptationField(const uint8_t* field)
    {
        // The flags byte and the six PCR bytes need a length of at least 7; 0x10 is the flag that
        // a PCR is present.
        if (field[0] < 7 || (field[1] & 0x10) == 0) {
            return;
        }
        const uint8_t* p = field + 2;
        const uint64_t base = (static_cast<uint64_t>(p[0]) << 25) | (static_cast<uint64_t>(p[1]) << 17) |
                              (static_cast<uint64_t>(p[2]) << 9) | (static_cast<uint64_t>(p[3]) << 1) | (p[4] >> 7);
        const uint64_t extension = (static_cast<uint64_t>(p[4] & 1) << 8) | p[5];
        // The PCR counts at 27 MHz, as a 90 kHz base times 300 plus the extension. A base of 90000
        // gives 27000000 ticks, which is 1000000000 ns.
        const uint64_t nanos = (base * 300 + extension) * 1000 / 27;
        // The subtraction below is unsigned and would wrap if the PCR were ahead of the local
        // clock.
        if (nanos > arrivedAt_) {
            return;
        }
        // The earliest arrival against its PCR over the last two seconds.
        const uint64_t origin = arrivedAt_ - nanos;
        // An older entry whose origin is not smaller can never be the least again, because the new
        // one outlasts it. With origins 5 and 8, a new 6 removes the 8 and leaves 5, 6.
        while (!origins_.empty() && origins_.back().second >= origin) {
            origins_.pop_back();
        }
        origins_.emplace_back(arrivedAt_, origin);
        // The entry just added is never too old, so the deque cannot run empty here.
        while (origins_.front().first + kOriginWindowNanos < arrivedAt_) {
            origins_.pop_front();
        }
    }

    void onPMT(const uint8_t* payload, const uint8_t* end)
    {
        size_t length = 0;
        const uint8_t* table = section(payload, end, length);
        if (!table || length < 16) {
            return;
        }
        pcrPid_ = ((table[8] & 0x1F) << 8) | table[9];
        // The stream entries follow the 12 fixed bytes and the program's descriptors, whose length
        // is in bytes 10 and 11.
        size_t at = 12 + static_cast<size_t>(((table[10] & 0x0F) << 8) | table[11]);
        while (at + 5 <= length - 4) {
            const int type = table[at];
            const int pid = ((table[at + 1] & 0x1F) << 8) | table[at + 2];
            const size_t info = static_cast<size_t>(((table[at + 3] & 0x0F) << 8) | table[at + 4]);
            // 0x1B is the stream type of H.264; the first such stream is taken.
            if (type == 0x1B) {
                videoPid_ = pid;
                return;
            }
            // An entry is five bytes plus its own descriptors: with 6 bytes of those, the next one
            // starts 11 bytes on.
            at += 5 + info;
        }
    }

    // Gathers the payload of one PES packet, taken as one access unit. It is released when the
    // announced length is reached, when the next PES starts, or by idle(), whichever comes first;
    // released_ then keeps later bytes out until a new start.
    void onVideo(const uint8_t* payload, const uint8_t* end, bool start)
    {
        if (start) {
            if (holdsAccessUnit()) {
                release(); // the next PES began: the one before is whole
            }
            accessUnit_.clear();
            released_ = false;
            expected_ = 0;
            pts_ = -1;
            if (end - payload < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
                released_ = true; // not a PES start: wait for the next one
                return;
            }
            const size_t pesLength = static_cast<size_t>((payload[4] << 8) | payload[5]);
            const size_t headerLength = payload[8];
            // Nine fixed header bytes and five of PTS make the 14.
            if ((payload[7] & 0x80) && end - payload >= 14) {
                const uint8_t* p = payload + 9;
                // The 33 bits are spread over five bytes with marker bits between them, which the
                // masks and shifts drop: 21 00 05 BF 21 in hex gives 65536 + 24448 + 16 = 90000,
                // one second.
                pts_ = (static_cast<int64_t>(p[0] & 0x0E) << 29) | (static_cast<int64_t>(p[1]) << 22) |
                       (static_cast<int64_t>(p[2] & 0xFE) << 14) | (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1);
            }
            // The PES length counts three fixed bytes and the optional header as well: 1013 with a
            // header length of 10 leaves 1000. A length of 0 means that none was announced, so
            // only the next PES or an idle socket ends the unit.
            expected_ = pesLength > 3 + headerLength ? pesLength - 3 - headerLength : 0;
            payload += 9 + headerLength;
            if (payload > end) {
                released_ = true;
                return;
            }
        }
        if (released_) {
            // Clearing the unit after the first late bytes makes it count once, however many
            // packets still follow. Bytes before the first PES start find it empty and count
            // nothing.
            result_.splitAccessUnits += accessUnit_.empty() ? 0 : 1;
            accessUnit_.clear();
            return;
        }
        accessUnit_.insert(accessUnit_.end(), payload, end);
        if (expected_ != 0 && accessUnit_.size() >= expected_) {
            accessUnit_.resize(expected_);
            release();
        }
    }

    // Hands the unit to the decoder and drains every picture it has ready. Setting released_ first
    // keeps the same unit from being sent twice.
    void release()
    {
        released_ = true;
        // Taken before decoding, so that decodedAt - bytesAt includes the decoder's work.
        const uint64_t bytesAt = platform::Clock::monotonicNanos();
        ++result_.accessUnits;
        // The packet only points into accessUnit_, so the vector must not change before the send
        // returns.
        packet_->data = accessUnit_.data();
        packet_->size = static_cast<int>(accessUnit_.size());
        packet_->pts = pts_;
        if (avcodec_send_packet(decoder_, packet_) < 0) {
            ++result_.refused;
        }
        // The bytes stay until the next PES begins: a split access unit is counted, not decoded.
        while (avcodec_receive_frame(decoder_, frame_) == 0) {
            StreamProbe::Picture picture;
            picture.bytesAt = bytesAt;
            picture.decodedAt = platform::Clock::monotonicNanos();
            picture.pts = frame_->pts;
            picture.pcrOrigin = origins_.empty() ? 0 : origins_.front().second;
            picture.luma = frame_->data[0];
            picture.lineSize = frame_->linesize[0];
            picture.width = frame_->width;
            picture.height = frame_->height;
            ++result_.pictures;
            // Runs on the thread that reads the socket, so a slow handler delays the next read and
            // the arrival times taken from it.
            handler_(picture);
            av_frame_unref(frame_);
        }
    }

    const StreamProbe::PictureHandler& handler_;
    StreamProbe::Result& result_;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> pending_;
    static constexpr uint64_t kOriginWindowNanos = 2'000'000'000;
    int pmtPid_ = -1;
    int pcrPid_ = -1;
    int videoPid_ = -1;
    uint64_t arrivedAt_ = 0;
    // (arrival, arrival − PCR), the origins increasing: the front is the window's least.
    std::deque<std::pair<uint64_t, uint64_t>> origins_;
    std::vector<uint8_t> accessUnit_;
    // Elementary bytes the current PES announced, 0 when it announced no length.
    size_t expected_ = 0;
    int64_t pts_ = -1;
    // Starts as true so that video bytes before the first PES start are dropped.
    bool released_ = true;
};

// Undoes chunked transfer coding as bytes arrive.
class Dechunker {
public:
    // Appends the body bytes in `data` to `out`; false at the last chunk.
    bool feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
    {
        buffer_.insert(buffer_.end(), data, data + size);
        size_t at = 0;
        // Alternates between chunk data and lines. For "5", CRLF, "hello", CRLF, "0", CRLF, the
        // first line sets left_ to 5, the data is copied, the CRLF after it is skipped, and the 0
        // ends the body.
        while (true) {
            if (left_ > 0) {
                const size_t take = std::min(left_, buffer_.size() - at);
                out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at),
                           buffer_.begin() + static_cast<std::ptrdiff_t>(at + take));
                at += take;
                left_ -= take;
                if (left_ > 0) {
                    break;
                }
                skipLineEnd_ = true;
            }
            const auto lineEnd = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end(),
                                             std::begin(kCRLF), std::end(kCRLF));
            // A line without its CRLF yet stays in buffer_ until more bytes come.
            if (lineEnd == buffer_.end()) {
                break;
            }
            const std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(at), lineEnd);
            at = static_cast<size_t>(lineEnd - buffer_.begin()) + 2;
            if (skipLineEnd_) {
                skipLineEnd_ = false;
                continue; // the CRLF after a chunk's data
            }
            // The size is hexadecimal, and parsing stops at the first other character, so "1a;x"
            // gives 26.
            left_ = std::strtoull(line.c_str(), nullptr, 16);
            if (left_ == 0) {
                return false;
            }
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }

private:
    static constexpr char kCRLF[2] = {'\r', '\n'};
    std::vector<uint8_t> buffer_;
    size_t left_ = 0;
    bool skipLineEnd_ = false;
};

} // namespace

// Blocks the caller until `stop` is set, the peer ends the stream or an error occurs. Failures
// come back in Result::error, not as exceptions from here.
StreamProbe::Result StreamProbe::watch(const std::string& host, uint16_t port, const std::string& path,
                                       const std::atomic<bool>& stop, const PictureHandler& handler)
{
    Result result;
    Watcher watcher(handler, result);
    if (!watcher.ok()) {
        result.error = "no H.264 decoder";
        return result;
    }
    const int fd = connectTo(host, port);
    if (fd < 0) {
        result.error = "cannot connect to " + host + ":" + std::to_string(port);
        return result;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nUser-Agent: glass-to-glass probe\r\nConnection: keep-alive\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would otherwise
    // end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        result.error = "cannot send the request";
        return result;
    }

    std::vector<uint8_t> head;
    std::vector<uint8_t> body;
    bool inBody = false;
    bool chunked = false;
    Dechunker dechunker;
    std::vector<uint8_t> buffer(1 << 16);
    while (!stop.load()) {
        pollfd waiting{fd, POLLIN, 0};
        // With nothing waiting to be decoded, the 100 ms timeout bounds how long a quiet socket
        // can keep `stop` from being noticed.
        const int ready = ::poll(&waiting, 1, watcher.holdsAccessUnit() ? kIdleMillis : 100);
        if (ready == 0) {
            watcher.idle();
            continue;
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        const auto* data = buffer.data();
        auto size = static_cast<size_t>(got);
        if (!inBody) {
            head.insert(head.end(), data, data + size);
            const char end[] = "\r\n\r\n";
            // The whole head is searched again after each read, because the blank line may be
            // split between two reads. end + 4 leaves out the array's closing zero.
            const auto found = std::search(head.begin(), head.end(), end, end + 4);
            if (found == head.end()) {
                continue;
            }
            const std::string text = lowered(std::string(head.begin(), found));
            if (text.rfind("http/1.1 200", 0) != 0 && text.rfind("http/1.0 200", 0) != 0) {
                result.error = "answer: " + text.substr(0, text.find('\r'));
                break;
            }
            chunked = text.find("transfer-encoding: chunked") != std::string::npos;
            inBody = true;
            // What follows the blank line is already stream data. It gets its own vector because
            // `data` points into it for the rest of this pass.
            body.assign(found + 4, head.end());
            data = body.data();
            size = body.size();
        }
        if (chunked) {
            std::vector<uint8_t> plain;
            const bool more = dechunker.feed(data, size, plain);
            // Fed before `more` is looked at, so data that arrived together with the last chunk
            // still counts.
            watcher.feed(plain.data(), plain.size());
            if (!more) {
                break;
            }
        } else {
            watcher.feed(data, size);
        }
    }
    ::close(fd);
    // A peer that closes after sending data is a normal end; only a stream without a single byte
    // is reported.
    if (result.error.empty() && result.bytes == 0) {
        result.error = "no stream data";
    }
    return result;
}

} // namespace bench
