// Fuzz target over the SOAP answers of a television: the polled actions (position,
// transport and media info, protocol info, volume, mute, transport actions) and the
// commands are sent through the action layer as the renderer sends them, and the input
// comes back as the answer's body. The answer goes the program's whole way: the control
// point's envelope check, the media controller's readers, the action layer's decoding,
// and a task that hands the values to a renderer state, as the polling task does.
//
// The input's first byte picks the action ("A" GetPositionInfo, "B" GetTransportInfo,
// "C" GetProtocolInfo, "D" GetMediaInfo, "E" GetVolume, "F" GetMute, "G"
// GetCurrentTransportActions, "H" SetAVTransportURI, "I" Play, "J" Pause, "K" Stop, "L" Seek,
// "M" SetVolume, "N" SetMute, and on round); the rest is the answer's body.

#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNRendererActionTask.h"
#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_Service.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/FuzzSupport.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

std::string readFixture(const std::string& name)
{
    std::ifstream in(tavtest::besideExecutable(TAV_UPNP_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A control point that answers every action at once with the body it holds, on the
// caller's thread, instead of posting it to the television.
class AnsweringCtrlPoint final : public PLT_CtrlPoint {
public:
    std::string body;

    NPT_Result InvokeAction(std::shared_ptr<PLT_Action> action, void* userData) override
    {
        UPnPHttpFetcher::Request request;
        request.method = "POST";
        request.url = "http://10.99.0.2:49494/upnp/control";
        request.body = action->FormatSoapRequest();
        UPnPHttpFetcher::Result answer;
        answer.result = NPT_SUCCESS;
        answer.hasResponse = true;
        answer.response = UPnPHttpMessage::response(200, "OK");
        answer.response.setBody(body);
        ProcessActionResponse(answer.result, request, answer, action, userData);
        return NPT_SUCCESS;
    }
};

// The polling task's use of the answers: the values go to a renderer state.
class StateTask final : public KRVNRendererActionTask {
public:
    KRVNRendererDeviceState state;
    int answers = 0;

    std::optional<int> taskType() const override { return 1; }
    bool isValid() const override { return true; }
    std::shared_ptr<KRVNControlledRenderer> mediaRenderer() const override { return nullptr; }
    void setActionFailureCount(int) override {}
    std::string description() const override { return "fuzz task"; }
    void handleTimeout() override { ++answers; }
    void handleError(int, const std::string&) override { ++answers; }
    void handleActionResponseError(int, const std::string&) override { ++answers; }
    void handleTaskInvalid() override { ++answers; }

    void onSetAVTransportURIResult() override { ++answers; }
    void onPlayResult() override { ++answers; }
    void onPauseResult() override { ++answers; }
    void onStopResult() override { ++answers; }
    void onSeekResult() override { ++answers; }
    void onSetMuteResult() override { ++answers; }
    void onSetVolumeResult() override { ++answers; }
    void onGetTransportInfoResult(const std::string& transportState, const std::string& status,
                                  int64_t playbackSpeed) override
    {
        ++answers;
        state.beginUpdates();
        state.didReceiveTransportInfo(transportState, status, playbackSpeed);
        state.endUpdates();
    }
    void onGetPositionInfoResult(uint32_t track, const std::string& trackURI, const std::string& trackMetadata,
                                 double trackDuration, double trackPosition) override
    {
        ++answers;
        require(std::isfinite(trackDuration) && std::isfinite(trackPosition));
        state.beginUpdates();
        state.didReceivePositionInfo(track, trackURI, trackMetadata, trackDuration, trackPosition);
        state.endUpdates();
    }
    void onGetMediaInfoResultCurrentURI(const std::string&, const std::string&) override { ++answers; }
    void onGetCurrentTransportActionsResult() override { ++answers; }
    void onGetMuteResult(bool) override { ++answers; }
    void onGetVolumeResult(float volume) override
    {
        ++answers;
        require(std::isfinite(volume));
    }
};

UPnPHttpFetcher::Result answerWith(const std::string& body)
{
    UPnPHttpFetcher::Result answer;
    answer.result = NPT_SUCCESS;
    answer.hasResponse = true;
    answer.localAddress = "10.99.0.1";
    answer.response = UPnPHttpMessage::response(200, "OK");
    answer.response.setBody(body);
    return answer;
}

// A renderer (the gmediarender description with its three service descriptions) that the
// control point has taken as the television's answers arrived.
struct Rig {
    platform::VirtualMainLoop loop;
    std::shared_ptr<AnsweringCtrlPoint> ctrlPoint = std::make_shared<AnsweringCtrlPoint>();
    std::unique_ptr<KRVNMediaController> controller;
    std::shared_ptr<PLT_DeviceData> device;

    Rig()
    {
        platform::MainLoop::setMain(&loop);
        controller = std::make_unique<KRVNMediaController>(ctrlPoint);
        UPnPHttpFetcher::Request request;
        request.url = "http://10.99.0.2:49494/description.xml";
        ctrlPoint->ProcessGetDescriptionResponse(NPT_SUCCESS, request,
                                                 answerWith(readFixture("description/gmediarender.xml")), 1800,
                                                 "uuid:GMediaRender-1_0-000-000-002");
        require(ctrlPoint->FindDevice("GMediaRender-1_0-000-000-002", device, true) == NPT_SUCCESS);
        for (const auto& service : device->GetServices()) {
            const std::string type = service->GetServiceType();
            const char* scpd = type.find("AVTransport") != std::string::npos         ? "avtransport"
                               : type.find("ConnectionManager") != std::string::npos ? "connectionmanager"
                                                                                     : "renderingcontrol";
            request.url = service->GetAbsoluteSCPDURL()->toString();
            ctrlPoint->ProcessGetSCPDResponse(
                NPT_SUCCESS, request, answerWith(readFixture(std::string("scpd/gmediarender-") + scpd + ".xml")),
                device);
        }
        require(controller->GetDeviceData("GMediaRender-1_0-000-000-002") == device);
        loop.runPending();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = tavfuzz::rig<Rig>();
    const auto action = static_cast<uint8_t>((size > 0 ? data[0] : 'A') - 'A') % 14;
    rig.ctrlPoint->body = std::string(tavfuzz::textOf(data, size).substr(size > 0 ? 1 : 0));
    const auto task = std::make_shared<StateTask>();
    KRVNMediaController& controller = *rig.controller;
    const auto& device = rig.device;
    bool sent = true;
    switch (action) {
    case 0: sent = controller.GetPositionInfo(device, task); break;
    case 1: sent = controller.GetTransportInfo(device, task); break;
    case 2: sent = controller.GetProtocolInfo(device, task); break;
    case 3: sent = controller.GetMediaInfo(device, task); break;
    case 4: sent = controller.GetVolume(device, task); break;
    case 5: sent = controller.GetMute(device, task); break;
    case 6: sent = controller.GetCurrentTransportActions(device, task) == NPT_SUCCESS; break;
    case 7: sent = controller.SetAVTransportURI(device, task, "http://10.99.0.1:8080/mirror/x/stream.ts", ""); break;
    case 8: sent = controller.Play(device, task); break;
    case 9: sent = controller.Pause(device, task); break;
    case 10: sent = controller.Stop(device, task); break;
    case 11: sent = controller.Seek(device, task, 61.5f); break;
    case 12: sent = controller.SetVolume(device, task, 0.5f); break;
    default: sent = controller.SetMute(device, task, true); break;
    }
    require(sent);
    // Every answer reaches the task once, whatever it holds; a protocol-info answer that
    // was read goes to the device's description instead.
    require(action == 2 ? task->answers <= 1 : task->answers == 1);
    // The protocol-info answer also leaves a description for the main loop.
    rig.loop.runPending();
    return 0;
}
