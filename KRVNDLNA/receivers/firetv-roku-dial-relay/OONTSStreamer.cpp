/*
 * Reads the transport stream block by block and starts the next read from the completion of the
 * last: at once after a block was posted, after a pacing interval when it was empty or held only
 * padding.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONTSStreamer.h"

#include "KRVNModel/KorvaneTVDelegate.h"

namespace {

constexpr size_t kPacketSize = 188;
constexpr uint16_t kNullPID = 0x1FFF;

} // namespace

std::shared_ptr<OONTSStreamer> OONTSStreamer::initWithDelegate(std::weak_ptr<OONDeviceDelegate> delegate,
                                                               std::string andPeer, Environment environment)
{
    return std::shared_ptr<OONTSStreamer>(
        new OONTSStreamer(std::move(delegate), std::move(andPeer), std::move(environment)));
}

bool OONTSStreamer::isNullPadding(const std::vector<uint8_t>& data)
{
    // A block that is not made of whole packets is not padding, so the header bytes read below lie
    // within the block.
    if (data.empty() || data.size() % kPacketSize != 0) {
        return false;
    }
    for (size_t offset = 0; offset < data.size(); offset += kPacketSize) {
        // The PID has 13 bits: 0x1F from the second byte and 0xFF from the third give 0x1FFF.
        const uint16_t pid = static_cast<uint16_t>(((data[offset + 1] & 0x1F) << 8) | data[offset + 2]);
        if (data[offset] != 0x47 || pid != kNullPID) {
            return false;
        }
    }
    return true;
}

bool OONTSStreamer::readOnce(KorvaneTVDelegate& source)
{
    auto self = std::static_pointer_cast<OONTSStreamer>(shared_from_this());
    return source.readDataOfLength(kReadLength, [self](KorvaneTVDelegate::Bytes data, bool /*sonyFraming*/) {
        if (data.empty() || isNullPadding(data)) {
            self->continueReading(kPacingInterval);
            return;
        }
        self->postDataToWS(data);
        self->continueReading();
    });
}
