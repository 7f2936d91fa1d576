/*
 * Brings up a window manager and, if asked, a tray on a test's X server, and waits until each is
 * seen to work. The steps run in order, and the first failure stores its text in error_ and ends
 * the constructor, so an empty error_ means that every requested step succeeded. Readiness is read
 * from the X server, because a process that has started may not serve yet.
 */
#include "tests/support/DesktopSession.h"
#include "tests/support/RealTimeWait.h"

#include "tests/support/X11Probe.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tavtest {

namespace {

bool installed(const char* program)
{
    // Only these three folders are searched, not PATH, so a program installed elsewhere counts as
    // missing.
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (::access((std::string(folder) + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool waitUntil(const std::function<bool()>& ready)
{
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // asked about every 20 ms, and not again once the limit has passed.
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

std::string DesktopSession::unavailableReason()
{
    if (!installed("openbox")) {
        return "needs openbox";
    }
    if (!installed("trayer")) {
        return "needs trayer";
    }
    return {};
}

DesktopSession::DesktopSession(XvfbServer& server, TrayEdge edge, bool withTray)
{
    if (!server.ok()) {
        error_ = "no X server: " + server.error();
        return;
    }
    X11Probe probe(server.displayName());
    if (!probe.ok()) {
        error_ = "the X server does not answer";
        return;
    }
    // The order matters: each check runs only if the one before it passed, so the test client is
    // not created until the root window names a running window manager.
    if (server.start({"openbox", "--sm-disable"}) < 0 ||
        !waitUntil([&] { return probe.rootWindowProperty("_NET_SUPPORTING_WM_CHECK") != 0; }) ||
        !X11TestClient(server.displayName()).waitUntilWindowsAreManaged()) {
        error_ = "openbox did not start";
        return;
    }
    if (!withTray) {
        return;
    }
    // The suffix S0 stands for screen 0; the selection has an owner once the tray has claimed it
    // there.
    if (server.start({"trayer", "--edge", edge == TrayEdge::Top ? "top" : "bottom", "--align", "right", "--widthtype",
                      "request", "--height", std::to_string(kTrayHeight), "--SetDockType", "true", "--SetPartialStrut",
                      "true", "--expand", "false", "--transparent", "false", "--tint", "0x303030"}) < 0 ||
        !waitUntil([&] { return probe.selectionOwner("_NET_SYSTEM_TRAY_S0") != 0; })) {
        error_ = "trayer did not start";
    }
}

} // namespace tavtest
