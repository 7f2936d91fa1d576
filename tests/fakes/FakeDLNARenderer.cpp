/*
 * Plays a DLNA television for tests: it serves descriptions over HTTP, makes itself findable over
 * SSDP and answers SOAP control requests from a small player model. The constructor brings up HTTP
 * before SSDP, so whoever finds the device can already fetch its description. Control requests
 * reach answer(), which takes the action from the SOAPACTION header, reads or changes the model
 * and replies through soap() or fault(). The model (URI, metadata, state, position, action counts)
 * is shared with the test's own calls under mutex_. Nothing is played: the position is worked out
 * from the clock when somebody asks.
 */
#include "tests/fakes/FakeDLNARenderer.h"

#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>

namespace tavtest {

namespace {

// These three types are what description() advertises. answer() does not compare requests with
// them; a reply names whichever service the request named.
constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";

// What a television of this kind takes: the mirror stream's and the files' types.
constexpr const char* kSinkProtocolInfo =
    "http-get:*:video/vnd.dlna.mpeg-tts:*,http-get:*:video/mpeg:*,http-get:*:video/mp2t:*,"
    "http-get:*:video/mp4:*,http-get:*:video/x-matroska:*,http-get:*:audio/mpeg:*,http-get:*:audio/wav:*";

// Works character by character into a new string, so the ampersands it writes are not escaped
// again.
std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescaped(std::string text)
{
    // "&amp;" has to come last. The text "&amp;lt;" then becomes "&lt;", as the sender meant; with
    // "&amp;" first it would be turned on into "<".
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        // The search resumes one past the character just written, so a new "&" cannot start
        // another match: "&amp;amp;" ends as "&amp;".
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string(entity).size(), character);
        }
    }
    return text;
}

// The text of the first element of that name in a SOAP body (entities resolved).
std::string argument(const std::string& body, const std::string& name)
{
    // Matches a bare tag without prefix or attributes. The closing ">" is part of the search, so
    // "CurrentURI" does not stop at "<CurrentURIMetaData>". A missing or unclosed element gives
    // the same empty string as an empty one.
    const size_t open = body.find("<" + name + ">");
    if (open == std::string::npos) {
        return {};
    }
    // The 2 stands for the angle brackets around the name.
    const size_t start = open + name.size() + 2;
    const size_t close = body.find("</" + name + ">", start);
    return close == std::string::npos ? std::string() : unescaped(body.substr(start, close - start));
}

// Writes H:MM:SS with the fraction cut off: 3725.9 becomes 3725, then 3600 goes in once, 62 % 60 =
// 2 and 3725 % 60 = 5, giving "1:02:05".
std::string clockText(double seconds)
{
    const auto whole = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// Wraps output arguments in the reply envelope. They are inserted as they stand, so a caller must
// pass text values through escaped() first.
FakeUPnPDevice::Answer soap(const std::string& action, const std::string& service, const std::string& arguments)
{
    FakeUPnPDevice::Answer answer;
    answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
    answer.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                  action + "Response xmlns:u=\"" + service + "\">" + arguments + "</u:" + action +
                  "Response></s:Body></s:Envelope>";
    return answer;
}

// A UPnP error travels as HTTP 500, with the UPnP code itself (401 or 701 here) inside the SOAP
// fault's detail.
FakeUPnPDevice::Answer fault(int code, const std::string& text)
{
    FakeUPnPDevice::Answer answer;
    answer.status = 500;
    answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
    answer.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
                  "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:"
                  "control-1-0\"><errorCode>" +
                  std::to_string(code) + "</errorCode><errorDescription>" + text +
                  "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return answer;
}

std::string description(const FakeDLNARenderer::Identity& identity)
{
    // Builds the URLs of a service from one name: "rendertransport" gives
    // "/upnp/rendertransportSCPD.xml". The constructor must serve the service descriptions under
    // exactly these paths.
    const auto service = [](const char* type, const char* id, const char* name) {
        return std::string("<service><serviceType>") + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
               "</serviceId><SCPDURL>/upnp/" + name + "SCPD.xml</SCPDURL><controlURL>/upnp/control/" + name +
               "1</controlURL><eventSubURL>/upnp/event/" + name + "1</eventSubURL></service>";
    };
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>" +
           escaped(identity.friendlyName) + "</friendlyName><manufacturer>" + escaped(identity.manufacturer) +
           "</manufacturer><modelName>" + escaped(identity.modelName) +
           "</modelName><modelNumber>1.0</modelNumber><UDN>uuid:" + identity.uuid + "</UDN><serviceList>" +
           service(kAVTransport, "AVTransport", "rendertransport") +
           service(kConnectionManager, "ConnectionManager", "renderconnmgr") +
           service(kRenderingControl, "RenderingControl", "rendercontrol") + "</serviceList></device></root>";
}

} // namespace

FakeDLNARenderer::FakeDLNARenderer(const std::string& address, Identity identity, const std::filesystem::path& scpdFolder)
    : identity_(std::move(identity))
{
    http_ = std::make_unique<FakeUPnPDevice>(address);
    // Without a listening socket ssdp_ stays null: ok() is then false, and announce() and leave()
    // do nothing.
    if (!http_->listening()) {
        return;
    }
    http_->keepConnections();
    // Reads identity_, not the parameter, which has been moved from by now.
    http_->serve("/description.xml", description(identity_), {{"Content-Type", "text/xml"}});
    http_->serve("/upnp/rendertransportSCPD.xml", readFile(scpdFolder / "gmediarender-avtransport.xml"),
                 {{"Content-Type", "text/xml"}});
    http_->serve("/upnp/renderconnmgrSCPD.xml", readFile(scpdFolder / "gmediarender-connectionmanager.xml"),
                 {{"Content-Type", "text/xml"}});
    http_->serve("/upnp/rendercontrolSCPD.xml", readFile(scpdFolder / "gmediarender-renderingcontrol.xml"),
                 {{"Content-Type", "text/xml"}});
    http_->setHandler([this](const FakeUPnPDevice::Request& request) { return answer(request); });
    // Comes last because the announcement needs the base URL of the running server, and because
    // requests may follow as soon as the device can be found.
    ssdp_ = std::make_unique<FakeSsdpResponder>(
        address, std::vector<FakeSsdpResponder::Announcement>{
                     {identity_.uuid, "urn:schemas-upnp-org:device:MediaRenderer:1", http_->baseUrl() + "/description.xml"}});
}

FakeDLNARenderer::~FakeDLNARenderer()
{
    // Takes the device out of discovery before its HTTP side goes. The handler uses this object's
    // mutex and model, which are declared after http_ and so would be destroyed before it; the
    // server is therefore stopped here, while they still exist.
    ssdp_.reset();
    if (http_) {
        http_->stop();
    }
}

bool FakeDLNARenderer::ok() const
{
    // Also false after leave(), which drops the responder.
    return http_ && http_->listening() && ssdp_ && ssdp_->ok();
}

void FakeDLNARenderer::announce()
{
    if (ssdp_) {
        ssdp_->notify(true);
    }
}

void FakeDLNARenderer::leave()
{
    if (ssdp_) {
        // The goodbye needs the responder, so it is sent before the reset. A second leave(), or an
        // announce() after it, has no effect.
        ssdp_->notify(false);
        ssdp_.reset();
    }
}

std::string FakeDLNARenderer::currentURI() const
{
    std::lock_guard lock(mutex_);
    return uri_;
}

std::string FakeDLNARenderer::transportState() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

size_t FakeDLNARenderer::actionCount(const std::string& action) const
{
    std::lock_guard lock(mutex_);
    // Uses find() so that asking about an action that has not come gives 0 without adding an
    // entry.
    const auto found = actions_.find(action);
    return found == actions_.end() ? 0 : found->second;
}

void FakeDLNARenderer::startPlayingAfter(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    // Read at each position query and not at Play, so it should be set before playback starts;
    // changing it while PLAYING shifts the reported position at once.
    startDelay_ = delay;
}

// The caller must hold mutex_; locking here would deadlock, since answer() already holds it.
double FakeDLNARenderer::positionSeconds() const
{
    if (state_ == "PLAYING") {
        const auto playing = std::chrono::steady_clock::now() - playingSince_;
        // The start delay is taken off the time played and the result held at zero. With a delay
        // of 3 s and pausedAt_ at 0, the position is 0 one second after Play and 2 five seconds
        // after it. A resume waits out the delay again, standing at pausedAt_.
        return pausedAt_ + std::max(0.0, std::chrono::duration<double>(playing - startDelay_).count());
    }
    return pausedAt_;
}

FakeUPnPDevice::Answer FakeDLNARenderer::answer(const FakeUPnPDevice::Request& request)
{
    // Subscriptions are accepted with a fixed SID, but nothing here sends events, so a client
    // learns of state changes by polling.
    if (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE") {
        FakeUPnPDevice::Answer answer;
        answer.headers = {{"SID", "uuid:" + identity_.uuid + "-events"}, {"TIMEOUT", "Second-1800"}};
        return answer;
    }
    const auto header = request.headers.find("soapaction");
    if (request.method != "POST" || header == request.headers.end()) {
        FakeUPnPDevice::Answer missing;
        missing.status = 404;
        return missing;
    }
    std::string soapAction = header->second;
    // The header value usually comes in quotes:
    // "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"" is stripped, then split at '#' into
    // the service and "Play".
    std::erase(soapAction, '"');
    const size_t hash = soapAction.find('#');
    if (hash == std::string::npos) {
        return fault(401, "Invalid Action");
    }
    const std::string service = soapAction.substr(0, hash);
    const std::string action = soapAction.substr(hash + 1);

    // Held to the end, so a request's count and its state change appear together. The count goes
    // up before the action is looked at, and so includes refused and unknown actions.
    std::lock_guard lock(mutex_);
    ++actions_[action];
    // A new URI ends current playback and sets the position back to zero; it does not start by
    // itself but waits for Play.
    if (action == "SetAVTransportURI") {
        uri_ = argument(request.body, "CurrentURI");
        metadata_ = argument(request.body, "CurrentURIMetaData");
        state_ = "STOPPED";
        pausedAt_ = 0;
        return soap(action, service, "");
    }
    if (action == "Play") {
        if (uri_.empty()) {
            return fault(701, "Transition not available");
        }
        // A repeated Play must not restart the clock, or the position would jump back. On a resume
        // pausedAt_ is kept, so the position goes on from there.
        if (state_ != "PLAYING") {
            state_ = "PLAYING";
            playingSince_ = std::chrono::steady_clock::now();
        }
        return soap(action, service, "");
    }
    if (action == "Pause") {
        // Has to be worked out before the state changes, as the clock counts only while PLAYING.
        // Paused 5 s after resuming at 10 s, without a delay, this stores 15.
        pausedAt_ = positionSeconds();
        state_ = "PAUSED_PLAYBACK";
        return soap(action, service, "");
    }
    if (action == "Stop") {
        state_ = uri_.empty() ? "NO_MEDIA_PRESENT" : "STOPPED";
        pausedAt_ = 0;
        return soap(action, service, "");
    }
    // Acknowledged without effect: a Seek does not move the position, and GetVolume and GetMute
    // keep their fixed answers.
    if (action == "Seek" || action == "SetVolume" || action == "SetMute") {
        return soap(action, service, "");
    }
    if (action == "GetTransportInfo") {
        return soap(action, service,
                    "<CurrentTransportState>" + state_ +
                        "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                        "<CurrentSpeed>1</CurrentSpeed>");
    }
    if (action == "GetPositionInfo") {
        // Taken once so that RelTime and AbsTime agree. The metadata is itself XML and must be
        // escaped to travel as text.
        const std::string position = clockText(positionSeconds());
        return soap(action, service,
                    "<Track>1</Track><TrackDuration>0:00:00</TrackDuration><TrackMetaData>" + escaped(metadata_) +
                        "</TrackMetaData><TrackURI>" + escaped(uri_) + "</TrackURI><RelTime>" + position +
                        "</RelTime><AbsTime>" + position +
                        "</AbsTime><RelCount>2147483647</RelCount><AbsCount>2147483647</AbsCount>");
    }
    if (action == "GetMediaInfo") {
        return soap(action, service,
                    "<NrTracks>1</NrTracks><MediaDuration>0:00:00</MediaDuration><CurrentURI>" + escaped(uri_) +
                        "</CurrentURI><CurrentURIMetaData>" + escaped(metadata_) +
                        "</CurrentURIMetaData><NextURI></NextURI><NextURIMetaData></NextURIMetaData><PlayMedium>"
                        "NETWORK</PlayMedium><RecordMedium>NOT_IMPLEMENTED</RecordMedium><WriteStatus>"
                        "NOT_IMPLEMENTED</WriteStatus>");
    }
    if (action == "GetVolume") {
        return soap(action, service, "<CurrentVolume>20</CurrentVolume>");
    }
    if (action == "GetMute") {
        return soap(action, service, "<CurrentMute>0</CurrentMute>");
    }
    if (action == "GetProtocolInfo") {
        return soap(action, service, std::string("<Source></Source><Sink>") + kSinkProtocolInfo + "</Sink>");
    }
    if (action == "GetCurrentConnectionIDs") {
        return soap(action, service, "<ConnectionIDs>0</ConnectionIDs>");
    }
    return fault(401, "Invalid Action");
}

} // namespace tavtest
