#pragma once

#include "KRVNModel/KRVNReceiverFamily.h"

#include <string>

// Groups of device aliases that the stream is shaped for, as the family table lists them.
class ReceiverAliases {
public:
    // A Samsung television playing through our receiver application, directly or over the relay.
    static bool isSamsungNative(const std::string& alias) { return KRVNReceiverFamily::traitsOf(alias).samsungNative; }
};
