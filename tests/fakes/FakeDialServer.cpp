/*
 * Answers a DIAL client from a small model of one application that is not installed, stopped or
 * running. The constructor hands answer() to the HTTP server; it serves the description at once,
 * while application requests first pass through a concurrency count and an optional delay and then
 * read or change the state. The setters prepare how later requests are answered, and share that
 * state with the handler under mutex_. The peak of overlapping requests is kept in atomics,
 * outside the lock.
 */
#include "tests/fakes/FakeDialServer.h"

#include <thread>

namespace tavtest {

FakeDialServer::FakeDialServer()
    : FakeDialServer(Identity{}, "127.0.0.1")
{
}

FakeDialServer::FakeDialServer(Identity identity, const std::string& bindAddress)
    : identity_(std::move(identity))
    , http_(bindAddress)
{
    http_.setHandler([this](const FakeUPnPDevice::Request& request) { return answer(request); });
}

FakeDialServer::~FakeDialServer()
{
    // The handler uses mutex_ and state declared after http_, which would be destroyed first, so
    // the server is stopped while they still exist.
    http_.stop();
}

void FakeDialServer::setAppState(AppState state)
{
    std::lock_guard lock(mutex_);
    state_ = state;
}

FakeDialServer::AppState FakeDialServer::appState() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

void FakeDialServer::setNotInstalledAnswer(int status, std::string body)
{
    std::lock_guard lock(mutex_);
    notInstalledStatus_ = status;
    notInstalledBody_ = std::move(body);
}

void FakeDialServer::setLaunchStartsApp(bool starts)
{
    std::lock_guard lock(mutex_);
    launchStarts_ = starts;
}

void FakeDialServer::setLaunchRefusal(int status)
{
    std::lock_guard lock(mutex_);
    launchRefusal_ = status;
}

void FakeDialServer::setApplicationUrlHeader(std::string value)
{
    std::lock_guard lock(mutex_);
    applicationUrlHeader_ = std::move(value);
}

void FakeDialServer::setAnswerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void FakeDialServer::setNextAnswerDelays(std::vector<std::chrono::milliseconds> delays)
{
    std::lock_guard lock(mutex_);
    // Replaces delays left from an earlier call; an empty list clears them.
    nextDelays_.assign(delays.begin(), delays.end());
}

std::string FakeDialServer::description() const
{
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
           "  <device>\n"
           "    <deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>\n"
           "    <friendlyName>" + identity_.friendlyName + "</friendlyName>\n"
           "    <manufacturer>" + identity_.manufacturer + "</manufacturer>\n"
           "    <modelName>" + identity_.modelName + "</modelName>\n"
           "    <UDN>uuid:" + identity_.uuid + "</UDN>\n"
           "    <serviceList><service>\n"
           "      <serviceType>urn:dial-multiscreen-org:service:dial:1</serviceType>\n"
           "      <serviceId>urn:dial-multiscreen-org:serviceId:dial</serviceId>\n"
           "      <controlURL>/ssdp/notfound</controlURL>\n"
           "      <eventSubURL>/ssdp/notfound</eventSubURL>\n"
           "      <SCPDURL>/ssdp/notfound</SCPDURL>\n"
           "    </service></serviceList>\n"
           "  </device>\n"
           "</root>\n";
}

// The "run" link appears for a running application only, and its relative href points at the
// instance that DELETE stops.
std::string FakeDialServer::serviceXml(const std::string& state) const
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<service xmlns=\"urn:dial-multiscreen-org:schemas:dial\" dialVer=\"2.1\">\n"
           "  <name>" + identity_.appName + "</name>\n"
           "  <options allowStop=\"true\"/>\n"
           "  <state>" + state + "</state>\n" +
           (state == "running" ? "  <link rel=\"run\" href=\"run\"/>\n" : "") + "</service>\n";
}

FakeUPnPDevice::Answer FakeDialServer::answer(const FakeUPnPDevice::Request& request)
{
    FakeUPnPDevice::Answer out;
    if (request.method == "GET" && request.path == "/dd.xml") {
        std::lock_guard lock(mutex_);
        out.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
        // Unset means the server's own address; set but empty means that no header is sent.
        const std::string header = applicationUrlHeader_ ? *applicationUrlHeader_ : applicationUrl();
        if (!header.empty()) out.headers.emplace_back("Application-URL", header);
        out.body = description();
        return out;
    }
    const std::string app = appPath();
    if (request.path != app && request.path != app + "/run") {
        out.status = 404;
        return out;
    }

    const int now = ++concurrent_;
    // Raises the peak without a lock. A failed exchange reloads `seen`: with now at 3 and another
    // thread storing 2 first, the loop tries again and stores 3; had it stored 4, the loop would
    // end.
    for (int seen = maxConcurrent_.load(); now > seen && !maxConcurrent_.compare_exchange_weak(seen, now);) {
    }
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = delay_;
        // A queued delay takes precedence even when it is zero. With 300 ms and 0 queued, the
        // second request can be answered before the first.
        if (!nextDelays_.empty()) {
            delay = nextDelays_.front();
            nextDelays_.pop_front();
        }
    }
    // Sleeps without the lock, so that overlapping requests wait side by side and the setters are
    // not blocked.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    // The state is read after the delay, so a change made during the wait shows in this answer.
    std::lock_guard lock(mutex_);
    // The order of the branches matters: not being installed outranks a launch refusal, which in
    // turn outranks a normal launch.
    if (state_ == AppState::NotInstalled) {
        out.status = notInstalledStatus_;
        out.body = notInstalledBody_;
    } else if (request.method == "GET" && request.path == app) {
        out.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
        out.body = serviceXml(state_ == AppState::Running ? "running" : "stopped");
    } else if (request.method == "POST" && request.path == app && launchRefusal_ != 0) {
        out.status = launchRefusal_;
    } else if (request.method == "POST" && request.path == app) {
        if (state_ == AppState::Running) {
            out.status = 200;
        } else {
            out.status = 201;
            // With launchStarts_ off the client still gets 201 and a LOCATION, but later status
            // requests keep saying "stopped".
            if (launchStarts_) state_ = AppState::Running;
        }
        out.headers = {{"LOCATION", baseUrl() + app + "/run"}};
    } else if (request.method == "DELETE" && request.path == app + "/run" && state_ == AppState::Running) {
        state_ = AppState::Stopped;
    } else {
        out.status = request.method == "GET" || request.method == "POST" || request.method == "DELETE" ? 404 : 501;
    }
    // Each path after the increment must reach this line; an early return in between would leave
    // the count too high.
    --concurrent_;
    return out;
}

} // namespace tavtest
