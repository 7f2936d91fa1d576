#pragma once

#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tavtest {

class NetnsRig;

// A real DLNA renderer that calls itself a television of some make: gmediarender in the
// television namespace of a rig, announced with that television's identity. Its own
// description, with the identity (and for a Samsung Tizen set its product capabilities)
// written in and a URL base that sends every control and event request to the
// gmediarender beside it, is served from the television's address; gmediarender pulls and
// plays what it is given. gmediarender's own sighting, a plain renderer at the same
// address that no family of ours takes, stays on the network as well. With its control
// recorded, the control and event requests go to the description's server instead, which
// passes each on to gmediarender and keeps it: what the television was asked to do. A
// television slow to describe itself answers every request for its description (the first
// one's too) only after a while; its control stays prompt. One whose server is still starting
// answers its first requests for the description "401 Unauthorized"; one whose server errs
// answers them with an error status from some moment on. It stands at the second
// television's address of the rig when asked (a television back at another address).
class DisguisedRenderer {
public:
    struct Identity {
        std::string uuid; // without "uuid:"
        std::string friendlyName;
        std::string manufacturer;
        std::string modelName;
        std::string productCap; // Samsung's "sec:ProductCap" element; none when empty
    };
    static constexpr const char* kGmediarenderUuid = "5e2f1a00-7a11-4c0e-9a6b-0000000d15e0";
    static constexpr const char* kGmediarenderName = "Rig gmediarender";

    // The description gmediarender serves in the rig's television namespace (port 49494), or
    // at another address of the rig; none when it cannot be read.
    static std::optional<std::string> gmediarenderDescription(const std::string& address = {});
    // gmediarender's description with the identity written in (a maker or model left empty
    // stays gmediarender's) and a URL base: gmediarender's own (at that address) unless
    // another is given.
    static std::string describedAs(std::string gmediarenderDescription, const Identity& identity,
                                   const std::string& urlBase = {}, const std::string& address = {});
    // Makes the server a front of gmediarender: every request that it does not serve itself
    // is passed on to gmediarender, and its answer given back. Made in the television's
    // namespace.
    static void forwardToGmediarender(FakeUPnPDevice& front);
    // How many times the server was asked for that UPnP action ("Stop", "Play", ...).
    static size_t actionCount(FakeUPnPDevice& server, const std::string& action);

    // Before start(): the control requests go through the description's server (description()),
    // which keeps them.
    void setRecordsControl(bool records) { recordsControl_ = records; }
    // Before start(): every request for the description is answered that long after it came.
    void setDescriptionDelay(std::chrono::milliseconds delay) { descriptionDelay_ = delay; }
    // Before start(): the first `requests` requests for the description are answered 401.
    void setNotUpYet(int requests) { answers_->notUpYet = requests; }
    // From now on, requests for the description are answered with that status (0: with the
    // description).
    void setDescriptionStatus(int status) { answers_->status = status; }

    // Starts gmediarender (with that uuid and name) and the disguise's servers in the rig's
    // television namespace, or in its second television's; empty when all run, else what
    // failed.
    std::string start(NetnsRig& rig, Identity identity, const std::string& gmediarenderUuid = kGmediarenderUuid,
                      const std::string& gmediarenderName = kGmediarenderName, bool inSecondTv = false);

    // Its power goes: gmediarender is killed and the disguise's servers close (what they held
    // open is closed as a dead process's is, unless the rig took the address first).
    void powerOff(NetnsRig& rig);

    const Identity& identity() const { return identity_; }
    FakeUPnPDevice& description() { return *description_; }
    FakeSsdpResponder& ssdp() { return *ssdp_; }

private:
    // What the description's server answers, shared with its handler.
    struct Answers {
        std::atomic<int> notUpYet{0};
        std::atomic<int> status{0};
    };
    bool recordsControl_ = false;
    std::chrono::milliseconds descriptionDelay_{0};
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    Identity identity_;
    pid_t gmediarender_ = -1;
    std::unique_ptr<FakeUPnPDevice> description_;
    std::unique_ptr<FakeSsdpResponder> ssdp_;
};

} // namespace tavtest
