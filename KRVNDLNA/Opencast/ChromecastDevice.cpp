/*
 * Wraps one discovered Cast device as a renderer, filling in its names and identifier from the XML
 * description it serves over HTTP. fetchPlayerDetails() downloads that description,
 * takeDescription() stores it, and a heartbeat then requests the same URL again and again to learn
 * whether the device still answers. When it stops answering, the controller is told through
 * deviceDidGoOffline(). Requests and timers hold the device weakly, and one atomic stop flag ends
 * the heartbeat and silences the offline report.
 */
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "platform/AsciiText.h"

#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/OCDevice.h"
#include "KRVNDLNA/upnp/UPnPXml.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "platform/HttpClient.h"
#include "platform/JsonText.h"
#include "platform/MainLoop.h"

#include <algorithm>
#include <cctype>

namespace {

std::string trimmed(const std::string& text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at begin, so text of spaces alone gives an empty string instead of
    // running past the start.
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

// The trimmed text of an element of the "device" dictionary; none when absent or no text.
std::optional<std::string> elementText(const nlohmann::json& device, const char* name)
{
    if (!device.is_object()) {
        return std::nullopt;
    }
    const auto element = device.find(name);
    if (element == device.end() || !element->is_object()) {
        return std::nullopt;
    }
    const auto text = element->find("text");
    if (text == element->end() || !text->is_string()) {
        return std::nullopt;
    }
    // An element that is present but blank yields an empty string, not none, so the callers'
    // value_or() defaults apply only when the element or its text is missing.
    return trimmed(text->get<std::string>());
}

// Without a main loop the task runs at once on the calling thread, so a completion is still
// delivered.
void onMain(std::function<void()> task)
{
    if (auto* loop = platform::MainLoop::main()) {
        loop->post(std::move(task));
    } else {
        task();
    }
}

} // namespace

std::shared_ptr<ChromecastDevice> ChromecastDevice::initWithDevice(std::shared_ptr<OCDevice> device,
                                                                   std::weak_ptr<ChromecastController> controller)
{
    std::shared_ptr<ChromecastDevice> made(new ChromecastDevice(std::move(device), std::move(controller)));
    // self_ is what the asynchronous callbacks lock. It can be set only once a shared_ptr owns the
    // object, so devices have to be made through this factory.
    made->self_ = made;
    return made;
}

ChromecastDevice::ChromecastDevice(std::shared_ptr<OCDevice> device, std::weak_ptr<ChromecastController> controller)
    : gckDevice_(std::move(device))
    , controller_(std::move(controller))
{
    setAlias(std::string(KRVNReceiverFamily::kCast));
}

ChromecastDevice::~ChromecastDevice() = default;

nlohmann::json ChromecastDevice::dlnaDictionary() const
{
    // Returns a copy taken under the lock, because takeDescription() replaces the dictionary when
    // a response arrives.
    std::lock_guard lock(detailsMutex_);
    return dlnaDictionary_;
}

ChromecastDevice::Text ChromecastDevice::ipAddress() const
{
    if (!gckDevice_ || gckDevice_->ipAddress().empty()) {
        return std::nullopt;
    }
    return gckDevice_->ipAddress();
}

std::string ChromecastDevice::descriptionURL() const
{
    const auto address = ipAddress();
    if (!address) {
        return "";
    }
    const bool v6 = address->find(':') != std::string::npos;
    std::string host = *address;
    // A link-local address's interface scope is written "%25" in a URL.
    if (const size_t scope = host.find('%'); v6 && scope != std::string::npos) host.insert(scope + 1, "25");
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(kDescriptionPort) +
           "/ssdp/device-desc.xml";
}

// Flattens the direct children of "device" into entries such as {"modelName": {"text": "X"}}, the
// shape the extract functions expect. Gives none when the XML does not parse, the root element is
// not "root", or it has no "device".
std::optional<nlohmann::json> ChromecastDevice::readDescription(const std::string& xml)
{
    pugi::xml_document document;
    if (!UPnPXml::parse(xml, document)) {
        return std::nullopt;
    }
    const pugi::xml_node root = document.document_element();
    if (UPnPXml::localName(root) != "root") {
        return std::nullopt;
    }
    const pugi::xml_node device = UPnPXml::child(root, "device");
    if (!device) {
        return std::nullopt;
    }
    nlohmann::json dictionary = nlohmann::json::object();
    for (const pugi::xml_node& element : device.children()) {
        if (element.type() != pugi::node_element) {
            continue;
        }
        const std::string name(UPnPXml::localName(element));
        // The first element of a given name wins; later duplicates are ignored.
        if (!dictionary.contains(name)) {
            dictionary[name] = {{"text", UPnPXml::text(element)}};
        }
    }
    return dictionary;
}

std::string ChromecastDevice::extractFriendlyName(const nlohmann::json& device)
{
    return elementText(device, "friendlyName").value_or("ChromeCast");
}

std::string ChromecastDevice::extractModelName(const nlohmann::json& device)
{
    return elementText(device, "modelName").value_or("ChromeCast");
}

std::string ChromecastDevice::extractManufacturer(const nlohmann::json& device)
{
    const auto text = elementText(device, "manufacturer");
    if (!text) {
        return "AndroidTV";
    }
    // The match ignores case but the text is returned as written: "Google Inc." is kept, whereas
    // "Sony" becomes "AndroidTV".
    const std::string lower = platform::AsciiText::lowered(*text);
    if (lower.find("google") == std::string::npos && lower.find("chromecast") == std::string::npos) {
        return "AndroidTV";
    }
    return *text;
}

ChromecastDevice::Text ChromecastDevice::extractUUID(const nlohmann::json& device)
{
    // The const operator[] used here must not be given a missing key, so each contains() has to
    // come before the access it guards.
    if (!device.is_object() || !device.contains("UDN") || !device["UDN"].is_object() ||
        !device["UDN"].contains("text") || !device["UDN"]["text"].is_string()) {
        return std::nullopt;
    }
    std::string text = device["UDN"]["text"].get<std::string>();
    // The search resumes where the prefix was erased, so repeated prefixes go too:
    // "uuid:uuid:12ab" becomes "12ab".
    for (size_t at = text.find("uuid:"); at != std::string::npos; at = text.find("uuid:", at)) {
        text.erase(at, 5);
    }
    return trimmed(text);
}

// Shared by the first fetch and the heartbeat, which differ in their time limit. The size cap
// bounds what a device can make us read, and a redirect is not followed to another address.
platform::HttpRequest ChromecastDevice::descriptionRequest(std::chrono::milliseconds limit) const
{
    platform::HttpRequest request;
    request.url = descriptionURL();
    request.timeout = limit;
    request.connectTimeout = limit;
    request.maxResponseBytes = kMaxDescriptionBytes;
    request.followRedirects = false;
    return request;
}

// The completion is not called on every outcome. It gets true when the request fails or the body
// is no description, and false, on the main loop, once the details are stored. It is not called
// when there is no address, the device object is gone, or the description says too little.
void ChromecastDevice::fetchPlayerDetails(DetailsCompletion completion)
{
    const auto address = ipAddress();
    if (!address) {
        return;
    }
    platform::HttpClient::shared().performAsync(descriptionRequest(kDescriptionTimeout), [weak = self_, address = *address, completion](
                                                             platform::HttpResponse response) {
        const auto device = weak.lock();
        if (!device) {
            return;
        }
        const auto outcome =
            response.ok() ? device->takeDescription(response.body, address) : DescriptionOutcome::Unreadable;
        if (outcome == DescriptionOutcome::Unreadable) {
            KRVNLog(device.get(), "ERROR: the description of Cast device {} could not be read: {}", address,
                    response.ok() ? "not a device description" : response.error);
            if (completion) {
                completion(device, true);
            }
            return;
        }
        if (outcome == DescriptionOutcome::TooLittle) {
            return;
        }
        // The heartbeat starts only after a description was taken, so a device that was never
        // described is not polled.
        device->heartBeat();
        if (completion) {
            onMain([device, completion] { completion(device, false); });
        }
    });
}

ChromecastDevice::DescriptionOutcome ChromecastDevice::takeDescription(const std::string& xml,
                                                                      const std::string& address)
{
    const auto description = readDescription(xml);
    if (!description) {
        return DescriptionOutcome::Unreadable;
    }
    // Two differently named elements are the minimum. Returning here, before any setter runs,
    // leaves the earlier details untouched.
    if (description->size() <= 1) {
        KRVNLog(this, "WARNING: the description of Cast device {} names too little of it; not listed", address);
        return DescriptionOutcome::TooLittle;
    }
    {
        // The lock covers only the dictionary and is released before the setters and the log call.
        std::lock_guard lock(detailsMutex_);
        dlnaDictionary_ = *description;
    }
    setFriendlyName(extractFriendlyName(*description));
    setModelName(extractModelName(*description));
    setManufacturer(extractManufacturer(*description));
    const auto uuid = extractUUID(*description);
    setUuid(uuid);
    setHost(address);
    // The device's identifier also names it in the record of its certificates.
    if (uuid && !uuid->empty()) {
        gckDevice_->setDeviceID(*uuid);
    }
    KRVNLog(this, "Dictionary : {}", platform::JsonText::dump(*description));
    return DescriptionOutcome::Taken;
}

// Each response schedules the next beat after kHeartbeatInterval, so beats in a chain do not
// overlap, and without a main loop the chain ends after one request.
void ChromecastDevice::heartBeat()
{
    if (heartBeatStopped_.load()) {
        return;
    }
    // With no address there is nothing to ask, so the device is reported offline at once, without
    // waiting for failures.
    if (!ipAddress()) {
        reportOffline();
        return;
    }
    auto request = descriptionRequest(kHeartbeatTimeout);
    // A cached reply would make a silent device look alive.
    request.headers = {{"Cache-Control", "no-cache"}};
    platform::HttpClient::shared().performAsync(request, [weak = self_](platform::HttpResponse response) {
        const auto device = weak.lock();
        // The flag is checked again because the heartbeat may have been stopped while the request
        // was under way.
        if (!device || device->heartBeatStopped_.load()) {
            return;
        }
        const bool answered = response.ok() && !response.body.empty();
        if (answered) {
            device->heartBeatFailureCount_.store(0);
        } else {
            device->heartBeatFailureCount_.fetch_add(1);
        }
        const bool readable = answered && readDescription(response.body).has_value();
        // One lost reply is tolerated: the first failure makes the count 1 and polling goes on, a
        // second in a row makes it 2 and reports the device. Any answer with a body resets the
        // count to 0.
        if (!readable && device->heartBeatFailureCount_.load() > 1) {
            device->reportOffline();
            return;
        }
        if (auto* loop = platform::MainLoop::main()) {
            loop->postAfter(kHeartbeatInterval, [weak] {
                if (const auto device = weak.lock()) {
                    device->heartBeat();
                }
            });
        }
    });
}

void ChromecastDevice::stopHeartBeat()
{
    // Cancels nothing: a pending request or timer finds the flag set when it fires and ends there.
    heartBeatStopped_.store(true);
}

void ChromecastDevice::reportOffline()
{
    // The exchange lets a single caller through, so the controller hears of the loss at most once,
    // and not at all after stopHeartBeat().
    if (heartBeatStopped_.exchange(true)) {
        return;
    }
    KRVNLog(this, "Cast device {} no longer answers", ipAddress().value_or("(no address)"));
    if (const auto controller = this->controller()) {
        controller->deviceDidGoOffline(gckDevice_);
    }
}

// dump() throws on invalid UTF-8, such as a lone 0xFF byte; that becomes none, and the caller
// sends nothing.
std::optional<std::string> ChromecastDevice::toJSon(const nlohmann::json& dictionary)
{
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return dictionary.dump();
    } catch (const nlohmann::json::exception& error) {
        KRVNLog(KRVNLogClass<ChromecastDevice>(), "Got an error: {}", error.what());
        return std::nullopt;
    }
}

bool ChromecastDevice::isEqual(const KRVNRendererDevice& other) const
{
    if (this == &other) {
        return true;
    }
    const auto* cast = dynamic_cast<const ChromecastDevice*>(&other);
    // Equality means sharing the same OCDevice object. Matching addresses or identifiers do not
    // count, and two devices without an OCDevice are equal only if they are the same object.
    return cast && gckDevice_ && cast->gckDevice_ == gckDevice_;
}

KRVNMediaRendererType ChromecastDevice::mrType() const
{
    return KRVNMediaRendererTypeChromecast;
}

ChromecastDevice::Text ChromecastDevice::alias() const
{
    return std::string(KRVNReceiverFamily::kCast);
}

ChromecastDevice::Text ChromecastDevice::host() const
{
    // Reads the address from the OCDevice each time, not the value takeDescription() passed to
    // setHost().
    return ipAddress();
}

ChromecastDevice::Text ChromecastDevice::iconURL() const
{
    return std::nullopt;
}

std::optional<bool> ChromecastDevice::isIOSDevice() const
{
    return gckDevice_ == nullptr;
}

bool ChromecastDevice::doesNativePlayerSupportAds(Completion completion)
{
    if (completion) {
        // Called before the function returns, on the caller's thread, with the same answer as the
        // return value.
        completion(true);
    }
    return true;
}

// Returns true on every path, so the result does not tell whether anything was sent.
bool ChromecastDevice::sendAppInformationUpdate(nlohmann::json& information)
{
    // Null is allowed because assigning a key turns it into an object; on an array or a string the
    // same assignment would throw.
    if (!information.is_object() && !information.is_null()) {
        KRVNLog(this, "ERROR: application information that is no dictionary is not sent");
        return true;
    }
    // Written into the caller's own object, replacing any "action" it already had.
    information["action"] = "appupdate";
    const auto text = toJSon(information);
    if (!text) {
        return true;
    }
    KRVNLog(this, "Chromecast :: sendAppInformationUpdate : {}", *text);
    if (const auto controller = this->controller()) {
        controller->sendAppDetails(*text);
    }
    return true;
}
