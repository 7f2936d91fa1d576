/*
 * Presents a running gmediarender as a television of another make. start() launches it, fetches
 * its description, writes the identity and a URL base into that XML, serves the result from a fake
 * HTTP device and announces its address by SSDP. The URL base decides where control and event
 * requests go: straight to gmediarender's port, or to the fake device, which passes each on and
 * has it on record for actionCount(). The answers_ object is shared by the setters and the request
 * handler, so the description's status can change while the server runs.
 */
#include "tests/rig/DisguisedRenderer.h"

#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tavtest {

namespace {

std::string gmediarenderBase(const std::string& address = {})
{
    return "http://" + (address.empty() ? std::string(NetnsRig::kTvAddress) : address) + ":49494/";
}

// Replaces the text of the first element of that name (gmediarender describes one device);
// an empty value leaves it.
void replaceElementText(std::string& xml, const std::string& element, const std::string& value)
{
    if (value.empty()) return;
    // Only a tag without attributes matches; otherwise the XML stays as it was. With
    // "<UDN>old</UDN>", start is 0 and end is 8, so 8 - 0 - 5 = 3 characters are replaced from
    // position 5.
    const std::string open = "<" + element + ">";
    const size_t start = xml.find(open);
    const size_t end = start == std::string::npos ? start : xml.find("</" + element + ">", start);
    if (end == std::string::npos) return;
    xml.replace(start + open.size(), end - start - open.size(), value);
}

// Uses the first occurrence of the marker, and leaves the XML alone when there is none.
void insertAfter(std::string& xml, const std::string& marker, const std::string& text)
{
    const size_t at = xml.find(marker);
    if (at != std::string::npos) xml.insert(at + marker.size(), text);
}

// gmediarender's answer to the request (the connection dropped when it gives none).
FakeUPnPDevice::Answer passedToGmediarender(const FakeUPnPDevice::Request& request,
                                            const std::string& address = NetnsRig::kTvAddress)
{
    FakeUPnPDevice::Answer answer;
    answer.dropConnection = true; // unless gmediarender answers
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    // Bounds each socket call, not the whole exchange, so that a silent gmediarender cannot hold
    // up the front's handler for good.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(49494);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    std::string sent = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + address + ":49494\r\n";
    for (const auto& [name, value] : request.headers) {
        // These three are written anew for this connection. The comparison relies on the request's
        // header names being in lower case, as does the lookup in actionCount().
        if (name != "host" && name != "connection" && name != "content-length") sent += name + ": " + value + "\r\n";
    }
    sent += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
        char buffer[8192];
        // Reads until gmediarender closes, which is why the request says "Connection: close"; a
        // kept-open connection would end the loop only at the receive time-out.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 200 OK", the header lines, the body.
    const size_t headEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return answer;
    answer.dropConnection = false;
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi() starts at 9 and stops after 200.
    answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
    answer.body = received.substr(headEnd + 4);
    // Starts behind the status line. The last header line ends exactly at headEnd, so the search
    // for its line end always succeeds; with no header lines, the start is already past headEnd
    // and the loop does not run.
    for (size_t line = received.find("\r\n") + 2; line < headEnd;) {
        const size_t end = received.find("\r\n", line);
        const std::string header = received.substr(line, end - line);
        line = end + 2;
        const size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "content-type" || name == "ext" || name == "server") {
            // For "Content-Type: text/xml" the colon is at 12 and the value starts at 14. When
            // nothing but spaces follows the colon, the search gives npos, and min() turns that
            // into an empty value instead of an out-of-range substr().
            const size_t value = std::min(header.find_first_not_of(' ', colon + 1), header.size());
            answer.headers.emplace_back(header.substr(0, colon), header.substr(value));
        }
    }
    return answer;
}

} // namespace

std::optional<std::string> DisguisedRenderer::gmediarenderDescription(const std::string& address)
{
    // With -f, curl exits with an error on an HTTP error status, so an error page is not taken for
    // a description; the UDN check turns away other documents. There is one attempt and no retry.
    const ChildResult answer =
        runChild({"/usr/bin/curl", "-sf", "--max-time", "5", gmediarenderBase(address) + "description.xml"});
    if (answer.status != 0 || answer.output.find("<UDN>") == std::string::npos) return std::nullopt;
    return answer.output;
}

std::string DisguisedRenderer::describedAs(std::string xml, const Identity& identity, const std::string& urlBase,
                                           const std::string& address)
{
    replaceElementText(xml, "friendlyName", identity.friendlyName);
    replaceElementText(xml, "manufacturer", identity.manufacturer);
    replaceElementText(xml, "modelName", identity.modelName);
    // The prefix keeps this value from being empty, so the UDN is replaced whatever the identity
    // holds, unlike the three fields above.
    replaceElementText(xml, "UDN", "uuid:" + identity.uuid);
    if (!identity.productCap.empty()) {
        insertAfter(xml, "</UDN>",
                    "\n<sec:ProductCap xmlns:sec=\"http://www.sec.co.kr/dlna\">" + identity.productCap +
                        "</sec:ProductCap>");
    }
    // Relative control and event URLs in the description resolve against this base. Without it
    // they would resolve against the address the description was fetched from.
    insertAfter(xml, "</specVersion>",
                "\n<URLBase>" + (urlBase.empty() ? gmediarenderBase(address) : urlBase) + "</URLBase>");
    return xml;
}

void DisguisedRenderer::forwardToGmediarender(FakeUPnPDevice& front)
{
    // Passes no address on, so this front always reaches the gmediarender at the first
    // television's address.
    front.setHandler([](const FakeUPnPDevice::Request& request) { return passedToGmediarender(request); });
}

size_t DisguisedRenderer::actionCount(FakeUPnPDevice& server, const std::string& action)
{
    size_t count = 0;
    for (const auto& request : server.requests()) {
        const auto header = request.headers.find("soapaction");
        if (request.method != "POST" || header == request.headers.end()) continue;
        std::string name = header->second;
        std::erase(name, '"');
        // A SOAPACTION value is a service type, "#" and the action, in quotes that were removed
        // above. Matching with the "#" keeps "Mute" from counting "#SetMute" or "#GetMute".
        count += name.size() > action.size() && name.ends_with("#" + action) ? 1 : 0;
    }
    return count;
}

std::string DisguisedRenderer::start(NetnsRig& rig, Identity identity, const std::string& gmediarenderUuid,
                                     const std::string& gmediarenderName, bool inSecondTv)
{
    identity_ = std::move(identity);
    const std::string address = inSecondTv ? NetnsRig::kSecondTvAddress : NetnsRig::kTvAddress;
    gmediarender_ =
        rig.startGmediarender("uuid:" + gmediarenderUuid, gmediarenderName, "fakesink sync=true", inSecondTv);
    if (gmediarender_ <= 0) return "gmediarender did not start";
    const auto own = gmediarenderDescription(address);
    if (!own) return "gmediarender's description could not be read";
    const std::string xml = describedAs(*own, identity_, {}, address);
    // Sockets made on a thread inside the television's namespace stay there when it ends.
    std::string error;
    // Only this thread changes its namespace; the caller stays in its own. Joining at once keeps
    // the captured references valid and lets error be read afterwards.
    std::thread([&] {
        if (!(inSecondTv ? rig.enterSecondTv() : rig.enterTv())) {
            error = "cannot enter the television's namespace";
            return;
        }
        description_ = std::make_unique<FakeUPnPDevice>(address);
        // The device's base URL is known only once the device exists, so the description for
        // recorded control is written here and not before the thread.
        const std::string described =
            recordsControl_ ? describedAs(*own, identity_, description_->baseUrl() + "/", address) : xml;
        // The handler outlives this thread, so it holds its own copies. A delay or recording
        // choice set after start() therefore has no effect, while the shared answers_ can still be
        // changed.
        description_->setHandler([described, address, delay = descriptionDelay_, records = recordsControl_,
                                  answers = answers_](const FakeUPnPDevice::Request& request) {
            if (request.method == "GET" && request.path == "/dmr.xml") {
                std::this_thread::sleep_for(delay); // the television's own pace
                FakeUPnPDevice::Answer answer;
                // fetch_sub() returns the value before the subtraction: setNotUpYet(2) yields 2
                // and 1, two 401 answers, then 0 and the test fails from there on. While it
                // counts, the 401 takes precedence over a status set by setDescriptionStatus().
                if (answers->notUpYet.fetch_sub(1) > 0) {
                    answer.status = 401; // its server is not up yet
                } else if (const int status = answers->status.load(); status != 0) {
                    answer.status = status;
                } else {
                    answer.headers = {{"Content-Type", "text/xml"}};
                    answer.body = described;
                }
                return answer;
            }
            // Unless control is recorded, the URL base already leads clients to gmediarender, so
            // nothing but the description is served here.
            if (records) return passedToGmediarender(request, address);
            FakeUPnPDevice::Answer answer;
            answer.status = 404;
            return answer;
        });
        // Comes last, so that the address it announces is already being served.
        ssdp_ = std::make_unique<FakeSsdpResponder>(
            address, std::vector<FakeSsdpResponder::Announcement>{
                         {identity_.uuid, "urn:schemas-upnp-org:device:MediaRenderer:1",
                          description_->baseUrl() + "/dmr.xml"}});
        if (!ssdp_->ok()) error = "the SSDP responder did not start";
    }).join();
    return error;
}

void DisguisedRenderer::powerOff(NetnsRig& rig)
{
    // SIGKILL cannot be caught, so gmediarender gets no chance to announce that it is leaving,
    // just as with a power cut.
    rig.stop(gmediarender_, SIGKILL);
    gmediarender_ = -1;
    ssdp_.reset();
    // The recorded requests go with the server, so count actions before this. description() and
    // ssdp() must not be called again until another start() has made new ones.
    description_.reset();
}

} // namespace tavtest
