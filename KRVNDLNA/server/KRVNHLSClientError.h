#pragma once

#include <string>

// A failure of the HLS client, in the domain "com.korvanetv.HLSClient".
struct KRVNHLSClientError {
    static constexpr const char* kDomain = "com.korvanetv.HLSClient";
    // No playlist could be loaded or opened.
    static constexpr int kNoPlaylist = 1;
    // The media sequence number asked for is older than the playlist's first segment.
    static constexpr int kSequenceTooOld = 2;
    // The media sequence number asked for lies past the end of an ended playlist.
    static constexpr int kSequencePastEnd = 3;

    int code = 0;
    std::string description;

    std::string domain() const { return kDomain; }
};
