/*
 * Passes the websocket server's questions and events on to the Samsung device behind it. Each call
 * locks the weak pointer first, so the device stays alive until that call ends, and a device
 * already gone makes the call harmless.
 */
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGReceiverFace.h"

#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"

SAMSUNGReceiverFace::SAMSUNGReceiverFace(std::weak_ptr<SAMSUNGWSDevice> device) : device_(std::move(device)) {}

std::string SAMSUNGReceiverFace::uuid() const
{
    const auto device = device_.lock();
    return device ? device->uuid().value_or("") : std::string();
}

std::string SAMSUNGReceiverFace::host() const
{
    const auto device = device_.lock();
    return device ? device->host().value_or("") : std::string();
}

// A gone device reports the local type, which sets it apart from the UPnP and native-app types a
// living one gives.
KRVNMediaRendererType SAMSUNGReceiverFace::mrType() const
{
    const auto device = device_.lock();
    return device ? device->mrType() : KRVNMediaRendererTypeLocal;
}

bool SAMSUNGReceiverFace::isActive() const
{
    const auto device = device_.lock();
    return device && device->isActiveWSDevice();
}

void SAMSUNGReceiverFace::processMessage(const nlohmann::json& message)
{
    if (const auto device = device_.lock()) device->processMessage(message);
}

void SAMSUNGReceiverFace::wsServerSocketClosed()
{
    if (const auto device = device_.lock()) device->wsServerSocketClosed();
}

// The result can be an empty function, from a gone device or one with nothing waiting, so test it
// before calling.
std::function<void()> SAMSUNGReceiverFace::socketServerReady() const
{
    const auto device = device_.lock();
    return device ? device->socketServerReady() : std::function<void()>();
}
