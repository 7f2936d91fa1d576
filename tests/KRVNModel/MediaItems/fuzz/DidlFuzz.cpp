// Fuzz target: DIDL-Lite from a television (the TrackMetaData and CurrentURIMetaData its
// answers carry) read into a media item as the renderer does when it polls, every object
// of the document read, and each object written back as DIDL-Lite, which must read again.

#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"
#include "KRVNModel/MediaItems/PLT_Didl.h"
#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <string>
#include <vector>

using tavfuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavfuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(tavfuzz::textOf(data, size));
    const auto item = KRVNMediaItem::initWithMetadata(text);
    require(item != nullptr);
    (void)item->title();
    (void)item->bestResource();
    if (const auto resource = item->mainResource()) {
        (void)resource->duration();
        (void)resource->isHLSProxy();
    }

    std::vector<PLT_MediaObject> objects;
    if (PLT_Didl::FromDidl(text, objects)) {
        for (const PLT_MediaObject& object : objects) {
            const std::string written = PLT_Didl::Header() + object.ToDidl(0xFFFFFFFFu) + PLT_Didl::Footer();
            std::vector<PLT_MediaObject> again;
            require(PLT_Didl::FromDidl(written, again) && again.size() == 1);
            require(again.front().m_Resources.size() <= object.m_Resources.size());
        }
    }
    int64_t seconds = 0;
    (void)PLT_Didl::ParseTimeStamp(text.substr(0, 64), seconds);
    return 0;
}
