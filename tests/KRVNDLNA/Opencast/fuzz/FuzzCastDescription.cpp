// Fuzz target over the device description a Cast device serves (port 8008): the text is
// read and the device takes its names and identifier from it, as the description fetch
// does once the device was found over Bonjour.
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/Opencast/OCDevice.h"

#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(tavfuzz::textOf(data, size));
    const auto record = std::make_shared<OCDevice>("10.99.0.3", 8009);
    const auto device = ChromecastDevice::initWithDevice(record, {});
    const auto outcome = device->takeDescription(text, "10.99.0.3");
    if (outcome == ChromecastDevice::DescriptionOutcome::Taken) {
        require(device->friendlyName().has_value() && device->host() == "10.99.0.3");
        require(device->dlnaDictionary().is_object());
        (void)device->descriptionDict();
    } else {
        require(!device->uuid().has_value() && device->dlnaDictionary().is_null());
    }
    // The heartbeat reads every later answer the same way.
    require(ChromecastDevice::readDescription(text).has_value() ==
            (outcome != ChromecastDevice::DescriptionOutcome::Unreadable));
    return 0;
}
