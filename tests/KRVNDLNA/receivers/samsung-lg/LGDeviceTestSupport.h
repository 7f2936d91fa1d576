/*
 * Each test gets a fresh loopback address with a fake television on it, and makes its devices
 * through makeDevice or registeredDevice. Changes to the hook's answers or to customizeOptions
 * belong before that call. The pairing store outlives a single test, so it is cleared both before
 * and after. Waiting is done by turning the main loop until the device or the television shows the
 * expected state.
 */
#pragma once

// An LG webOS device against a fake television speaking the second-screen protocol over
// TLS on a loopback address of the test's own, with the renderer list of the receiver tests.
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDeviceDelegate.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/fakes/FakeWebOSTV.h"
#include "tests/support/LogReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

using namespace std::chrono_literals;

namespace tavtest::lg {

const std::string kReceiverApp = "tv.korvane.receiver";
const std::string kServiceUuid = "2a4f1c0e-7b11-4a2e-9b4c-5e0d1f3a6c21";
const std::string kDLNAUuid = "8f5d2c10-1b2a-4c3d-9e8f-0a1b2c3d4e5f";

// An unset flag and a false one both read as not checked yet.
inline bool checked(const std::shared_ptr<LGTVWSDevice>& device)
{
    return device->getIsNativeAppInstallOnDeviceCheckedFlag().value_or(false);
}

// The contains test comes first because reading a missing key of a const JSON object is undefined.
// Requests without an id, or with a numeric one, simply do not match.
inline bool isId(const nlohmann::json& request, const std::string& id)
{
    return request.contains("id") && request["id"].is_string() && request["id"] == id;
}

// Stands in for the registry. By default it accepts each version and leaves devices inactive;
// tests replace accept or set activate to change that.
class RegistryHook : public LGTVWSDeviceDelegate {
public:
    bool isVersionAvailableForNativeApp(double version) override
    {
        versionsAsked.push_back(version);
        return accept(version);
    }
    void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) override
    {
        ++activations;
        if (activate) device->setIsActiveLGTVWSDevice(true);
    }
    std::function<bool(double)> accept = [](double) { return true; };
    bool activate = false;
    std::vector<double> versionsAsked;
    int activations = 0;
};

class LGDevice : public ReceiverFixture {
protected:
    void SetUp() override
    {
        ReceiverFixture::SetUp();
        features->lg = true;
        features->lgID = kReceiverApp;
        // The pairing is stored under a fixed service UUID, so a key left by an earlier test would
        // make this device start as already paired.
        forgetStoredPairing();
        address = freshLoopbackAddress();
        tv = std::make_unique<FakeWebOSTV>(address, LGTVWSDevice::kSSAPPort);
        ASSERT_TRUE(tv->ok()) << "cannot listen on " << address << ":3001";
        // The receiver app counts as installed unless a test changes the script.
        tv->changeScript([](FakeWebOSTV::Script& script) { script.installedApps = {kReceiverApp}; });
    }
    void TearDown() override
    {
        // The sockets run on the device layer's network thread, which outlives the test.
        devices.clear();
        // The condition never holds, so this just turns the loop for 50 ms. It gives the released
        // devices' sockets time to close before the television goes away.
        settle([] { return false; }, 50ms);
        forgetStoredPairing();
        tv.reset();
        ReceiverFixture::TearDown();
    }

    // The key and the certificate go together, so that neither affects the next first pairing.
    static void forgetStoredPairing()
    {
        auto& suite = platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite);
        suite.removeObjectForKey("key_for_" + kServiceUuid);
        suite.removeObjectForKey("cert_for_" + kServiceUuid);
    }
    ServiceDescription service() const
    {
        ServiceDescription description = ServiceDescription::initWithAddress(address, kServiceUuid);
        description.serviceId = "webOS TV";
        description.port = 3001;
        description.friendlyName = "[LG] webOS TV";
        description.modelName = "LG TV";
        description.modelDescription = "webOS";
        description.manufacturer = "LG Electronics";
        return description;
    }
    std::shared_ptr<LGTVWSDevice> makeDevice()
    {
        LGTVWSDevice::Options options;
        options.loop = &loop;
        options.receiverServer = [] { return std::make_pair(std::string("10.99.0.1"), int32_t(9001)); };
        // Runs after the defaults are set, so a test can override any of them, the loop and the
        // receiver address included.
        if (customizeOptions) customizeOptions(options);
        auto device = LGTVWSDevice::initWithService(service(), hook, options);
        // Keeps the device alive until TearDown, even if the test drops its own pointer.
        devices.push_back(device);
        return device;
    }
    // A device paired before: the key is stored and the fake knows it.
    std::shared_ptr<LGTVWSDevice> registeredDevice()
    {
        tv->changeScript([](FakeWebOSTV::Script& script) { script.knownKeys.insert("stored-key"); });
        platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite).setString("key_for_" + kServiceUuid, "stored-key");
        auto device = makeDevice();
        // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
        // The device is returned even if it never got connected and checked.
        EXPECT_TRUE(settle([&] { return device->conectionState() == 0 && checked(device); }));
        return device;
    }
    // Gives nullopt both when no key is stored and when the stored value is not a string.
    std::optional<std::string> storedKey()
    {
        const auto value =
            platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite).objectForKey("key_for_" + kServiceUuid);
        return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
    }
    size_t requestsTo(const std::string& uri) { return tv->countUri(uri); }
    // The last match wins; without one the result is a null JSON value.
    nlohmann::json lastWithId(const std::string& id)
    {
        nlohmann::json found;
        for (const auto& request : tv->requests())
            if (isId(request, id)) found = request;
        return found;
    }
    // The television restarted, with that certificate.
    void restartTV(FakeWebOSTV::Identity identity)
    {
        // The old fake must release the address and port first. Assigning the new one directly
        // would construct it while the old one was still listening.
        tv.reset();
        tv = std::make_unique<FakeWebOSTV>(address, LGTVWSDevice::kSSAPPort, std::move(identity));
        ASSERT_TRUE(tv->ok());
        // The new fake has a script of its own, so the installed app is set again; a test that
        // needs other script changes makes them after this call.
        tv->changeScript([](FakeWebOSTV::Script& script) { script.installedApps = {kReceiverApp}; });
    }
    // Turns the main loop until the television has had that many matching requests.
    bool tvHeard(const std::function<bool(const nlohmann::json&)>& matches, size_t count)
    {
        // At least count, so matching requests that came before this call are included.
        return settle([&] { return tv->countRequests(matches) >= count; });
    }

    std::string address;
    std::unique_ptr<FakeWebOSTV> tv;
    std::shared_ptr<RegistryHook> hook = std::make_shared<RegistryHook>();
    std::vector<std::shared_ptr<LGTVWSDevice>> devices;
    std::function<void(LGTVWSDevice::Options&)> customizeOptions;
};

} // namespace tavtest::lg
