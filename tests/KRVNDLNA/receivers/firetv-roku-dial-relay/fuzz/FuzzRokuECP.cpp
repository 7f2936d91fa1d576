// Fuzz target over what a Roku player's ECP server answers: its description's location
// makes the ECP base, and its channel list ("query/apps") tells whether our channel is
// installed and under which id. Besides crashes it checks that the ECP base stays on the
// player's own address and that a channel id taken is a plain word.
//
// The input is the location, a NUL byte, and the channel list.

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "tests/support/FeatureSwitches.h"
#include "tests/support/FuzzSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

constexpr const char* kHost = "10.99.0.6";

class Registries final : public KRVNDriverRegistries {
public:
    Registries()
    {
        features_->roku = true;
        features_->rokuID = "581734";
    }
    std::shared_ptr<FeatureProtocol> features() const override { return features_; }

private:
    std::shared_ptr<tavtest::FeatureSwitches> features_ = std::make_shared<tavtest::FeatureSwitches>();
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    KRVNDriverRegistries::install(std::make_shared<Registries>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavfuzz::Pieces input(data, size);
    auto record = std::make_shared<KRVNRendererDevice>();
    record->setUuid(std::string("roku:ecp:fuzz"));
    // The location sets the record's host too; the player's address is set after it, as
    // for a player whose address is known apart from what it announced.
    record->setLocation(input.next());
    record->setHost(std::string(kHost));
    const auto device = RokuDevice::initWithDevice(record, {});
    require(device->url().starts_with(std::string("http://") + kHost + ":") && device->url().back() == '/');
    require(device->ipAddress() == kHost);

    const bool found = device->appIDFoundInData(input.next());
    const std::string id = device->appID();
    require(found == !id.empty());
    require(std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }));
    device->stop();
    return 0;
}
