#pragma once

#include "KRVNDLNA/Opencast/OCMediaReceiverApplication.h"

#include <cstdint>
#include <vector>

// The receiver's state as its status messages report it, one per receiver controller.
struct OCMediaReceiverStatus {
    int32_t lastRequestId = 0; // never filled
    std::vector<OCMediaReceiverApplication> applications;
    bool isActiveInput = false;
    bool isStandBy = false;
    float volumeLevel = 0;
    bool volumeMuted = false;
};
