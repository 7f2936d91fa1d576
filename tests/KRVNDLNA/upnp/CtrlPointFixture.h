/*
 * Feeds hand-made search answers into a control point and lets tests wait for what it reports.
 * SetUp wires the loop, fetcher and recorder together before starting it. A test then calls
 * sighting, whose LOCATION points at the fake device's port, and waitFor, which pumps the loop
 * until the recorder holds the expected event.
 */
#pragma once

#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/BesideExecutable.h"

#include <gtest/gtest.h>

namespace tavtest {

#ifdef TAV_UPNP_FIXTURES
inline const std::string kFixtures = besideExecutable(TAV_UPNP_FIXTURES);
#endif
inline const std::string kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

inline UPnPPacketContext from(const std::string& address)
{
    UPnPPacketContext context;
    context.remoteAddress = address;
    context.remotePort = 1900;
    return context;
}

// A started control point on the virtual loop (HTTP time-outs of 1.5 s, event server on
// loopback) with a recording listener and a fake device on 127.0.0.1.
class CtrlPointFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLT_CtrlPoint::Options options;
        options.loop = &loop;
        options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{std::chrono::milliseconds(1500), 1 << 20});
        options.eventServerAddress = "127.0.0.1";
        ctrlPoint = std::make_shared<PLT_CtrlPoint>(nullptr, options);
        ctrlPoint->AddListener(&recorder);
        // A fatal failure here skips the test body, but TearDown still runs, so Stop is also
        // called after a failed Start.
        ASSERT_EQ(ctrlPoint->Start(nullptr), 0);
    }
    void TearDown() override
    {
        ctrlPoint->Stop(nullptr);
        device.stop();
    }

    // A search answer from 127.0.0.1 for a device described at the path.
    NPT_Result sighting(const std::string& uuid, const std::string& path, const std::string& cacheControl = "max-age=1800",
                        const std::string& host = "127.0.0.1", const std::string& st = "upnp:rootdevice")
    {
        auto message = UPnPHttpMessage::response(200, "OK");
        message.addHeader("CACHE-CONTROL", cacheControl);
        message.addHeader("EXT", "");
        message.addHeader("LOCATION", "http://" + host + ":" + std::to_string(device.port()) + path);
        message.addHeader("ST", st);
        // For uuid "abc", the default st gives "uuid:abc::upnp:rootdevice", while "roku:ecp" gives
        // plain "uuid:abc".
        message.addHeader("USN", st == "roku:ecp" ? "uuid:" + uuid : "uuid:" + uuid + "::" + st);
        return ctrlPoint->ProcessSsdpSearchResponse(0, from("127.0.0.1"), &message);
    }
    bool waitFor(const std::string& event)
    {
        // Events are never cleared, so one recorded before the call satisfies the wait at once.
        return pumpUntil(loop, [&] { return recorder.count(event) > 0; });
    }

    platform::VirtualMainLoop loop;
    FakeUPnPDevice device;
    CtrlPointRecorder recorder;
    // Declared last so that this reference is released before the loop and recorder, which the
    // control point was given by raw pointer.
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint;
};

} // namespace tavtest
