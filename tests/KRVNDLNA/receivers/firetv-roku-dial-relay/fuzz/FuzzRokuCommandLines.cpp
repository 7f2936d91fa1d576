// Fuzz target over what the receiver channel on a Roku player sends on its command socket:
// the bytes come in reads of a size the input chooses, are cut into status lines as the
// socket does, and each line is read into a progress notification's user info.

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuCommandSocket.h"

#include "tests/support/FuzzSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

using tavfuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto bytes = tavfuzz::textOf(data, size);
    // Reads of a size the input's length chooses, so that lines are cut in many places.
    const size_t step = size % 97 + 1;
    RokuCommandSocket::LineBuffer buffer;
    for (size_t offset = 0; offset < bytes.size(); offset += step) {
        RokuCommandSocket::takeLines(buffer, bytes.substr(offset, step), [](const std::string& line) {
            const auto info = RokuCommandSocket::statusOfLine(line);
            if (!info) return;
            require(info->is_object() && info->at("position").is_number() && info->at("duration").is_number());
            if (const auto session = info->find("session"); session != info->end()) require(session->is_string());
        });
        require(buffer.text.size() <= RokuCommandSocket::kMaxLineBytes + step);
    }
    return 0;
}
