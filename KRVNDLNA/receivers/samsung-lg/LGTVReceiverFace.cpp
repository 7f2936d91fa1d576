/*
 * Passes the websocket server's questions and messages on to an LG device that it holds weakly.
 * Each call locks the reference into a local shared_ptr, which keeps the device alive until the
 * call returns. Once the device is gone, texts come back empty, flags false, and messages and
 * settings are dropped.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFace.h"

#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"

LGTVReceiverFace::LGTVReceiverFace(std::weak_ptr<LGTVWSDevice> device) : device_(std::move(device)) {}

std::string LGTVReceiverFace::uuid() const
{
    const auto device = device_.lock();
    return device ? device->uuid().value_or("") : std::string();
}

std::string LGTVReceiverFace::host() const
{
    const auto device = device_.lock();
    return device ? device->host().value_or("") : std::string();
}

KRVNMediaRendererType LGTVReceiverFace::mrType() const
{
    const auto device = device_.lock();
    // There is no empty renderer type, so a gone device answers as the local one.
    return device ? device->mrType() : KRVNMediaRendererTypeLocal;
}

bool LGTVReceiverFace::isActive() const
{
    const auto device = device_.lock();
    return device && device->isActive();
}

void LGTVReceiverFace::processMessage(const nlohmann::json& message)
{
    if (const auto device = device_.lock()) device->processMessage(message);
}

std::string LGTVReceiverFace::alternateHost() const
{
    const auto device = device_.lock();
    return device ? device->alternateHost() : std::string();
}

void LGTVReceiverFace::setAlternateHost(const std::string& host)
{
    if (const auto device = device_.lock()) device->setAlternateHost(host);
}

bool LGTVReceiverFace::isReceiverAppLaunched() const
{
    const auto device = device_.lock();
    return device && device->isReceiverAppLaunched();
}
