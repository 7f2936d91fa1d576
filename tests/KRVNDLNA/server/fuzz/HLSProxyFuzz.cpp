// Fuzz target: a remote playlist through the "/hlswrapper/" rewrite, and request URIs
// through the unwrapping, as the proxy runs them. Besides crashes it checks that every
// URI line of the rewritten playlist is a wrapped URL that unwraps to a URL this process
// wrapped.

#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <string>

using tavfuzz::require;

namespace {

const std::string kServer = "http://10.99.0.1:8080";
const std::string kPlaylist = "http://origin.example.com/live/a/index.m3u8";

// Inputs run on the main loop's thread, where the cross-origin probe of a URI with the
// no-proxy marker answers no at once instead of going to the network.
struct Rig {
    platform::VirtualMainLoop loop;
    Rig() { platform::MainLoop::setMain(&loop); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(tavfuzz::textOf(data, size));
    const std::string out = HLSm3u8Proxy::rewritePlaylist(text, kPlaylist, kServer);
    require(out.empty() || out.back() == '\n');
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        require(!line.empty());
        if (line[0] == '#') {
            continue;
        }
        require(line.starts_with(kServer + "/hlswrapper/"));
        const auto remote = HLSm3u8Proxy::decodeTORemoteURL(line);
        require(remote && HLSm3u8Proxy::isWrappedURL(*remote));
    }

    // The same bytes as the URI of a request to "/hlswrapper/".
    if (const auto remote = HLSm3u8Proxy::decodeTORemoteURL(text)) {
        require(!remote->empty());
    }
    (void)HLSm3u8Proxy::nameForRemoteURL(text);
    return 0;
}
