#pragma once

#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"

#include <string>

// Hears what the second-screen discovery finds. Calls come from the discovery's network and
// HTTP threads, never the main loop: the delegate moves them where it needs them.
class DiscoveryProviderDelegate {
public:
    virtual ~DiscoveryProviderDelegate() = default;
    // A television was found and its device description read; once per UUID until it leaves.
    virtual void didFindWebOSService(const ServiceDescription& service) = 0;
    // A television said goodbye: a copy of its record.
    virtual void didLoseWebOSService(const ServiceDescription& service) = 0;
    // Declared for delegates that want it; discovery reports its failures by finding nothing.
    virtual void didFailWithError(const std::string& error) { (void)error; }
};
