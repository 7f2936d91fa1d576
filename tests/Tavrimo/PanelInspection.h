#pragma once

// Asking the program's inspection channel (TAVRIMO_INSPECTION_SOCKET) about the panel's
// items and models, for tests that drive the program from the panel with clicks and keys.
#include <nlohmann/json.hpp>

#include <cstring>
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

} // namespace tavtest
