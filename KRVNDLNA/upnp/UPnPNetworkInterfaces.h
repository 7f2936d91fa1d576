#pragma once

#include <string>
#include <vector>

// The host's IPv4 network interfaces with the flags the SSDP search needs.
class UPnPNetworkInterfaces {
public:
    struct Interface {
        std::string name;
        bool loopback = false;
        bool pointToPoint = false;
        bool multicast = false;
        bool broadcast = false;
        bool up = false;
        std::vector<std::string> addresses; // dotted IPv4, in the system's order
    };

    // Every interface that is up; an error text when the system refused the enumeration.
    static std::vector<Interface> enumerate(std::string* error = nullptr);
};
