/*
 * Builds the JSON instructions for a television's receiver, turns them into text and translates
 * the status words that come back. A caller makes an object with a builder such as load() or
 * seek(), passes it through toJSon() and gives the text to sendToDevice(), which needs a server to
 * carry it. A failed serialisation gives empty text, and sendToDevice() refuses empty text, so the
 * failure ends there without a check in between. No state is kept between calls.
 */
#include "KRVNDLNA/receivers/samsung-lg/ReceiverAppMessages.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/WSServer.h"

#include <cmath>
#include <cstdint>
#include <map>

using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so "instruction" comes first in the text.
OrderedJson ReceiverAppMessages::load(const std::string& url, const std::string& type)
{
    return OrderedJson{{"instruction", "LOAD"}, {"url", url}, {"type", type}};
}

OrderedJson ReceiverAppMessages::play()
{
    return OrderedJson{{"instruction", "PLAY"}};
}

OrderedJson ReceiverAppMessages::pause(bool paused)
{
    return OrderedJson{{"instruction", paused ? "PLAY" : "PAUSE"}};
}

OrderedJson ReceiverAppMessages::seek(double seconds)
{
    // NaN and infinity are sorted out before the cast, because converting them to an integer is
    // undefined. 12.9 gives 12; -3 and NaN give 0.
    const auto whole = std::isfinite(seconds) && seconds > 0 ? static_cast<int64_t>(std::floor(seconds)) : 0;
    return OrderedJson{{"instruction", "SEEK"}, {"position", whole}};
}

OrderedJson ReceiverAppMessages::stop()
{
    return OrderedJson{{"instruction", "STOP"}};
}

nlohmann::json ReceiverAppMessages::update(nlohmann::json information)
{
    if (!information.is_object()) information = nlohmann::json::object();
    information["instruction"] = "UPDATE";
    return information;
}

std::optional<int> ReceiverAppMessages::playbackStateForStatus(const nlohmann::json& message)
{
    // The words match exactly and in lower case: "paused" gives Paused, while "Paused" gives no
    // state.
    static const std::map<std::string, int> states = {
        {"none", None},         {"ready", Ready},       {"playing", Playing}, {"buffering", Buffering},
        {"paused", Paused},     {"finished", Finished}, {"stopped", Stopped}, {"error", Error},
    };
    if (!message.is_object()) return std::nullopt;
    const auto status = message.find("status");
    if (status == message.end() || !status->is_string()) return std::nullopt;
    const auto found = states.find(status->get<std::string>());
    if (found == states.end()) return std::nullopt;
    return found->second;
}

namespace {

template <typename Json>
std::string serialise(const Json& object)
{
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return object.dump();
    } catch (const nlohmann::json::exception& error) {
        KRVNLog(KRVNLogClass<ReceiverAppMessages>(), "Got an error: {}", error.what());
        return {};
    }
}

} // namespace

std::string ReceiverAppMessages::toJSon(const OrderedJson& object)
{
    return serialise(object);
}

std::string ReceiverAppMessages::toJSon(const nlohmann::json& object)
{
    return serialise(object);
}

bool ReceiverAppMessages::sendToDevice(const WSReceiverDevice& device, const std::string& text, const WSServer* server)
{
    // Empty text is what toJSon() returns on failure, so it must not go out as an empty frame.
    if (text.empty()) return false;
    if (!server) server = WSServer::sharedInstance().get();
    return server && server->sendToDevice(device, text);
}
