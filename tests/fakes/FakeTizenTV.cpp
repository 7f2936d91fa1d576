/*
 * The HTTP work is left to a FakeUPnPDevice, whose handler turns each request into an answer
 * chosen from the method, the application id in the path and a script the test can change while
 * the server runs. The handler runs on the server's connection threads, so the script is read and
 * changed under one mutex. Counting and waiting go to the server's own record of requests, with
 * the id expanded to the full path.
 */
#include "tests/fakes/FakeTizenTV.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace tavtest {

namespace {

FakeUPnPDevice::Answer json(int status, const std::string& body)
{
    FakeUPnPDevice::Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    answer.body = body;
    return answer;
}

FakeUPnPDevice::Answer notFound()
{
    return json(404, R"({"code":404,"message":"Not Found","status":404})");
}

} // namespace

FakeTizenTV::FakeTizenTV(const std::string& address, uint16_t port)
    : server_(std::make_unique<FakeUPnPDevice>(address, port))
{
    // The server already listens by now; a request that arrives before the handler is set gets the
    // server's plain 404.
    server_->setHandler([this](const FakeUPnPDevice::Request& request) { return answer(request); });
}

void FakeTizenTV::changeScript(const std::function<void(Script&)>& change)
{
    // The change runs with the lock held, so a request sees all of it or none. The callback must
    // not call changeScript again, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    change(script_);
}

size_t FakeTizenTV::count(const std::string& method, const std::string& id)
{
    return server_->countRequests(method, kPathPrefix + id);
}

bool FakeTizenTV::waitFor(const std::string& method, const std::string& id, size_t n, std::chrono::milliseconds limit)
{
    return server_->waitForRequests(n, method, kPathPrefix + id, limit);
}

FakeUPnPDevice::Answer FakeTizenTV::answer(const FakeUPnPDevice::Request& request)
{
    if (!request.path.starts_with(kPathPrefix)) return notFound();
    // Everything after the prefix is the id: "/api/v2/applications/abc" gives "abc".
    const std::string id = request.path.substr(std::string(kPathPrefix).size());
    std::lock_guard lock(mutex_);
    const bool installed = script_.installedApps.count(id) > 0;
    if (request.method == "GET") {
        // A scripted status takes precedence over the installed set, so even an unknown id gets
        // it.
        if (script_.checkStatus) return json(script_.checkStatus, R"({"message":"Unauthorized"})");
        if (!installed) return notFound();
        return json(200, nlohmann::json{{"id", id}, {"name", "Receiver"}, {"running", false}, {"version", "1.0.0"},
                                        {"visible", true}}
                             .dump());
    }
    if (request.method == "POST") {
        // Checked before launchStatus, so holding wins when both are set. The request is still
        // recorded and its connection stays open until the server stops.
        if (script_.holdLaunch) {
            FakeUPnPDevice::Answer held;
            held.blackHole = true;
            return held;
        }
        if (script_.launchStatus) return json(script_.launchStatus, R"({"message":"Unauthorized"})");
        return installed ? json(200, "true") : notFound();
    }
    // Answers the same for an unknown id and leaves installedApps as it was; a test that wants the
    // application installed changes the script.
    if (request.method == "PUT") return json(200, "true");
    return json(405, R"({"message":"Method Not Allowed"})");
}

} // namespace tavtest
