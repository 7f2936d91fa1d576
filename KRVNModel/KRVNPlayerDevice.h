#pragma once

#include "KRVNModel/KRVNCodec.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The capability face of a player device, as media filtering and the player-capabilities
// cache see it.
class KRVNPlayerDevice {
public:
    using Text = std::optional<std::string>;
    using Texts = std::optional<std::vector<std::string>>;

    virtual ~KRVNPlayerDevice() = default;

    virtual Text name() const = 0;
    virtual Text uuid() const = 0;
    virtual std::vector<const KRVNCodec*> supportedCodecs() const = 0;
    virtual Texts supportedContainers() const = 0;
    virtual Texts supportedProtocols() const = 0;
    // 1 for the local player, 2 for renderer devices.
    virtual int deviceType() const = 0;
    // Sink protocol information; null when absent.
    virtual nlohmann::json protocolInfo() const = 0;
};
