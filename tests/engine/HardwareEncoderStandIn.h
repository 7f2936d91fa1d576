#pragma once

#include "engine/FFmpegH264CompressionSession.h"

#include <string>

// For the life of the object, hardware encoder sessions are made on a software encoder of
// libavcodec (libx264 by default) where this machine has no hardware encoder; fault()
// makes them fail as a hardware encoder fails. Everything is put back at the end.
class HardwareEncoderStandIn {
public:
    using Fault = FFmpegH264CompressionSession::HardwareFault;

    explicit HardwareEncoderStandIn(const std::string& codecName = "libx264")
    {
        FFmpegH264CompressionSession::setHardwareFault(Fault::None);
        FFmpegH264CompressionSession::setHardwareEncoderStandIn(codecName);
    }
    ~HardwareEncoderStandIn()
    {
        FFmpegH264CompressionSession::setHardwareEncoderStandIn("");
        FFmpegH264CompressionSession::setHardwareFault(Fault::None);
    }
    HardwareEncoderStandIn(const HardwareEncoderStandIn&) = delete;
    HardwareEncoderStandIn& operator=(const HardwareEncoderStandIn&) = delete;

    void fault(Fault fault) { FFmpegH264CompressionSession::setHardwareFault(fault); }
};
