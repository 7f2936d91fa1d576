#pragma once

// Asking the program's inspection channel (TAVRIMO_INSPECTION_SOCKET) about the panel's
// items and models, for tests that drive the program from the panel with clicks and keys.
#include "tests/support/RealTimeWait.h"
#include "tests/support/XvfbServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavtest {

// One request to the program's inspection channel: the object at `path`, or
// {"found": false} (also when the program does not answer).
inline nlohmann::json inspectProgram(const std::string& socketPath, const std::string& path)
{
    const nlohmann::json none = {{"found", false}};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return none;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = path + "\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_object() ? parsed : none;
}

// The panel of a program started with TAVRIMO_INSPECTION_SOCKET set to `socketPath`, on
// that X display: its items found by objectName and clicked with the pointer.
class PanelPointer {
public:
    PanelPointer(XvfbServer& display, std::string socketPath) : display_(display), socket_(std::move(socketPath)) {}

    nlohmann::json inspect(const std::string& path) const { return inspectProgram(socket_, path); }
    bool shows(const std::string& name) const { return inspect(name).value("visible", false); }

    // A click in the middle of the item, once it shows; false when it never does.
    bool click(const std::string& name) const
    {
        nlohmann::json item;
        if (!pollUntil([&] { return (item = inspect(name)).value("visible", false); }, std::chrono::seconds(20)))
            return false;
        const int x = item["screenX"].get<int>() + item["screenWidth"].get<int>() / 2;
        const int y = item["screenY"].get<int>() + item["screenHeight"].get<int>() / 2;
        return display_.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    }

    // Clicks the item until the condition holds: a click may come before the panel draws
    // the item, or fail to reach the X server, on a loaded machine.
    bool clickUntil(const std::string& name, const std::function<bool()>& condition) const
    {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            if (click(name) && pollUntil(condition, std::chrono::seconds(2 * attempt))) return true;
        }
        return condition();
    }

private:
    XvfbServer& display_;
    std::string socket_;
};

} // namespace tavtest
