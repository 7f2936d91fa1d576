#pragma once

#include "tests/fakes/FakeDialServer.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"

#include <memory>
#include <string>

namespace tavtest {

class NetnsRig;

// A Fire TV in the television namespace of a rig, as the program sees one: a DIAL server
// (the stick) with our receiver application installed but not running, and the receiver's
// DLNA renderer, announced with the receiver's model name. The renderer is a real one: its
// description is gmediarender's own, with the receiver's identity and a URL base that sends
// every control and event request to the gmediarender running beside it, which pulls and
// plays what it is given. gmediarender's own sighting, a plain renderer at the same address,
// stays on the network as well.
class FakeFireTV {
public:
    static constexpr const char* kGmediarenderUuid = "5e2f1a00-7a11-4c0e-9a6b-00000000f1e0";
    static constexpr const char* kGmediarenderName = "Rig TOSHIBA TV";
    static constexpr const char* kReceiverUuid = "7d3f1a52-8c41-4b6e-9f0a-3c2b1a0f9e8e";

    // Starts gmediarender and the fake's servers; empty when all run, else what failed. With
    // `soundFile`, the sound the TV plays is written there as it plays it: raw PCM, signed
    // 16-bit little-endian, 44,100 Hz, stereo.
    std::string start(NetnsRig& rig, const std::string& soundFile = {});
    // Before start(): the receiver's renderer takes the control requests itself, passes them
    // on to gmediarender and keeps them (renderer().requests()).
    void setRecordsControl(bool records) { recordsControl_ = records; }

    FakeDialServer& dial() { return *dial_; }
    FakeUPnPDevice& renderer() { return *renderer_; }
    FakeSsdpResponder& ssdp() { return *ssdp_; }
    // The name both sightings of the receiver carry.
    const std::string& friendlyName() const { return dial_->identity().friendlyName; }

private:
    bool recordsControl_ = false;
    std::unique_ptr<FakeDialServer> dial_;
    std::unique_ptr<FakeUPnPDevice> renderer_;
    std::unique_ptr<FakeSsdpResponder> ssdp_;
};

} // namespace tavtest
