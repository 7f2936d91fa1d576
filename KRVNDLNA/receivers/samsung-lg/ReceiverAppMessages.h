#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

class WSReceiverDevice;
class WSServer;

// The messages between the program and our receiver applications on LG and Samsung
// televisions: the instructions sent to a receiver (one compact JSON object per text frame,
// on the websocket that television's receiver opened to our websocket server) and the
// status words a receiver answers with, as the drivers' device playback state.
class ReceiverAppMessages {
public:
    // Device playback state of the LG and Samsung devices.
    enum PlaybackState { None = 0, Ready, Playing, Buffering, Paused, Finished, Stopped, Error };

    // The LG heartbeat: plain text, not JSON.
    static constexpr const char* kHeartbeat = "heartbeat";

    static nlohmann::ordered_json load(const std::string& url, const std::string& type);
    static nlohmann::ordered_json play();
    // PLAY while the receiver is paused, else PAUSE.
    static nlohmann::ordered_json pause(bool paused);
    // "position" in whole seconds of the media timeline (a fraction is dropped, a negative
    // position is 0).
    static nlohmann::ordered_json seek(double seconds);
    static nlohmann::ordered_json stop();
    // The application information with "instruction" "UPDATE" added; a non-object gives
    // the instruction alone.
    static nlohmann::json update(nlohmann::json information);

    // The playback state a receiver message's "status" word stands for; none without a
    // status or for another word.
    static std::optional<int> playbackStateForStatus(const nlohmann::json& message);

    // Compact JSON text; empty (logged) when the object cannot be serialised.
    static std::string toJSon(const nlohmann::ordered_json& object);
    static std::string toJSon(const nlohmann::json& object);

    // Sends an instruction (or the heartbeat) on the websocket the device's receiver opened
    // to the server (default: the process's); false, and nothing sent, when the device has
    // no receiver connection.
    static bool sendToDevice(const WSReceiverDevice& device, const std::string& text, const WSServer* server = nullptr);
};
