// Fuzz target over what a Cast device sends: the byte stream is cut into reads, split into
// frames, each body parsed as a CastMessage and its text handed to the text handlers of
// the receiver controller, the media channel and the heartbeat.
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverController.h"
#include "KRVNDLNA/Opencast/OCFrameReader.h"
#include "KRVNDLNA/Opencast/OCHeartbeatChannel.h"

#include "cast_channel.pb.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto heartbeat = OCHeartbeatChannel::init();
    // A receiver controller (with its media channel) lives on across inputs, as on a
    // connection that stays up.
    static const auto receiver = [] {
        auto controller = OCDefaultMediaReceiverController::init();
        controller->setChromecastAppID("5C3F0A7B");
        return controller;
    }();
    OCFrameReader reader;
    const auto handle = [](std::string_view body) {
        extensions::api::cast_channel::CastMessage message;
        (void)message.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
        // Every text goes to every handler: mutated namespaces would rarely reach them.
        const std::string& text = message.payload_utf8();
        receiver->didReceiveTextMessage(text);
        receiver->mediaChannel()->didReceiveTextMessage(text);
        heartbeat->didReceiveTextMessage(text);
    };
    // Reads of a size the input's length chooses, so that frames are cut in many places.
    const size_t step = size % 61 + 1;
    for (size_t offset = 0; offset < size; offset += step) {
        if (!reader.append(data + offset, std::min(step, size - offset), handle)) {
            break;
        }
    }
    return 0;
}
