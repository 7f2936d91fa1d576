/*
 * Buffers transport-stream bytes between a writer and a reader. writeData gathers input until
 * whole packets are there, has processTSFrame repair each one and appends the units to the output
 * buffer. readDataWithLength hands them out and moves offset_, which splits that buffer into bytes
 * already read and bytes waiting. resetConnection sets offset_ back so that the kept part is read
 * again, and clearData starts over with a new decoder.
 */
#include "KRVNDLNA/server/KRVNHLSTransportStreamHandler.h"

#include <algorithm>

KRVNHLSTransportStreamHandler::KRVNHLSTransportStreamHandler() : decoder_(std::make_unique<KRVNTSStreamDecoder>())
{
}

// The packet must have 188 readable bytes. They are copied first, so the decoder works on the unit
// and not on the caller's bytes. Takes no lock: writeData calls it with the input lock held.
std::vector<uint8_t> KRVNHLSTransportStreamHandler::processTSFrame(const uint8_t* packet)
{
    std::vector<uint8_t> unit(kUnitSize, 0);
    std::copy(packet, packet + kPacketSize, unit.begin() + (kUnitSize - kPacketSize));
    decoder_->decodePacket(unit.data() + (kUnitSize - kPacketSize));
    return unit;
}

void KRVNHLSTransportStreamHandler::writeData(const uint8_t* bytes, size_t length)
{
    if (!bytes || length == 0) {
        return;
    }
    std::lock_guard input(myInputDispatchQ);
    inputBuffer_.insert(inputBuffer_.end(), bytes, bytes + length);
    // With 400 bytes buffered, two packets become 384 bytes of units and 24 bytes stay for the
    // next write.
    size_t consumed = 0;
    std::vector<uint8_t> units;
    units.reserve((inputBuffer_.size() / kPacketSize) * kUnitSize);
    while (inputBuffer_.size() - consumed >= kPacketSize) {
        const std::vector<uint8_t> unit = processTSFrame(inputBuffer_.data() + consumed);
        units.insert(units.end(), unit.begin(), unit.end());
        consumed += kPacketSize;
    }
    inputBuffer_.erase(inputBuffer_.begin(), inputBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!units.empty()) {
        // The output lock is taken only now, so a reader is not held up while packets are
        // repaired.
        std::lock_guard output(myOutputDispatchQ);
        outputBuffer_.insert(outputBuffer_.end(), units.begin(), units.end());
    }
}

size_t KRVNHLSTransportStreamHandler::dataAvailable()
{
    std::lock_guard output(myOutputDispatchQ);
    return outputBuffer_.size() - static_cast<size_t>(offset_);
}

std::vector<uint8_t> KRVNHLSTransportStreamHandler::readDataWithLength(size_t length)
{
    std::lock_guard output(myOutputDispatchQ);
    const size_t start = static_cast<size_t>(offset_);
    if (outputBuffer_.size() - start < length) {
        return {};
    }
    const auto first = outputBuffer_.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<uint8_t> result(first, first + static_cast<std::ptrdiff_t>(length));
    offset_ += static_cast<int64_t>(length);
    if (offset_ > kKeptHistory) {
        // Keep at most kKeptHistory bytes of what was read, for a replay. Whole units are
        // dropped, so that a replay starts on a unit boundary.
        const int64_t excess = offset_ - kKeptHistory;
        constexpr auto unit = static_cast<int64_t>(kUnitSize);
        // Rounds up to whole units: an excess of 60 bytes drops 192. Only bytes already read go,
        // as offset_ is far larger than one unit here.
        const int64_t drop = (excess + unit - 1) / unit * unit;
        outputBuffer_.erase(outputBuffer_.begin(), outputBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        offset_ -= drop;
    }
    return result;
}

void KRVNHLSTransportStreamHandler::resetConnection()
{
    std::lock_guard input(myInputDispatchQ);
    std::lock_guard output(myOutputDispatchQ);
    offset_ = 0;
}

void KRVNHLSTransportStreamHandler::clearData()
{
    // Same lock order as writeData; the opposite order could deadlock.
    std::lock_guard input(myInputDispatchQ);
    std::lock_guard output(myOutputDispatchQ);
    inputBuffer_.clear();
    inputBuffer_.shrink_to_fit();
    outputBuffer_.clear();
    outputBuffer_.shrink_to_fit();
    offset_ = 0;
    decoder_ = std::make_unique<KRVNTSStreamDecoder>();
}

std::vector<uint8_t> KRVNHLSTransportStreamHandler::inputBuffer()
{
    std::lock_guard input(myInputDispatchQ);
    return inputBuffer_;
}

std::vector<uint8_t> KRVNHLSTransportStreamHandler::outputBuffer()
{
    std::lock_guard output(myOutputDispatchQ);
    return outputBuffer_;
}
