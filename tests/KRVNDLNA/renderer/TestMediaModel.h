#pragma once

// Media items, lists and playlists of the tests, behind the renderer's media-model road.
// The renderer sees them only as opaque shared pointers of the media model's types; these
// test objects stand behind those pointers (never dereferenced as the model's own
// classes). Once the media model exists, tests can switch to real items by installing a
// model over them instead; nothing else in the tests needs to change.
#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

struct TestItem {
    std::string title;
    std::string uri;
    int32_t mediaType = 1;
    bool splash = false;
    bool localNetworkFile = false;
    bool hlsProxy = false;
    int64_t duration = 0;
    bool shareable = true;
    // What the playback task reads and writes of the main resource.
    std::optional<std::string> contentType;
    std::optional<std::string> dlnaPN;
    std::optional<std::string> filename;
    int32_t appType = 0;
    // DIDL-Lite documents written for the item (by a real media item of the same fields).
    std::vector<std::string> didls;
};

struct TestList {
    bool isPlayList = false;
    std::vector<std::shared_ptr<TestItem>> items;
    int64_t currentMediaIndex = 0;
};

struct TestPlayList : TestList {
    TestPlayList() { isPlayList = true; }
    int32_t type = 0;
    int32_t autoplay = 2;
    double currentTrackPosition = 0;
    bool seekAtStart = false;
    bool finished = false;
    KRVNRendererMediaModel::Delegate delegate;
};

class TestMediaModel : public KRVNRendererMediaModel {
public:
    // The opaque pointers the renderer holds (sharing ownership with the test object).
    static Item item(const std::shared_ptr<TestItem>& test);
    static List list(const std::shared_ptr<TestList>& test);
    static List list(const std::shared_ptr<TestPlayList>& test);
    static PlayList playList(const std::shared_ptr<TestPlayList>& test);
    // Back from the opaque pointers.
    static TestItem* of(const Item& item);
    static TestPlayList* of(const PlayList& playlist);

    int32_t mediaType(const Item& item) const override;
    bool isSplash(const Item& item) const override;
    bool isLocalNetworkFile(const Item& item) const override;
    std::optional<std::string> title(const Item& item) const override;
    int64_t mainResourceDuration(const Item& item) const override;
    void setMainResourceDuration(const Item& item, int64_t seconds) override;
    bool mainResourceIsHLSProxy(const Item& item) const override;
    std::shared_ptr<KRVNPlaybackOptions> playbackOptions(const Item& item) const override;
    Item itemWithMetadata(const std::string& metadata) override;

    std::optional<std::string> uri(const Item& item) const override;
    std::optional<std::string> filename(const Item& item) const override;
    int32_t appType(const Item& item) const override;
    std::string guessedContentType(const Item& item) const override;
    std::optional<std::string> mainResourceContentType(const Item& item) const override;
    void setMainResourceContentType(const Item& item, const std::optional<std::string>& contentType) override;
    std::optional<std::string> mainResourceDLNA_PN(const Item& item) const override;
    void setMainResourceDLNA_PN(const Item& item, const std::optional<std::string>& dlnaPN) override;
    void setMainResourceIsHLSProxy(const Item& item, bool value) override;
    std::string didlForURI(const Item& item, const std::string& uri, const KRVNMediaRendererInfo* renderer) override;

    PlayList asPlayList(const List& list) const override;
    Item currentItemOfList(const List& list) const override;
    PlayList makePlayList(int32_t type, const std::shared_ptr<KRVNRendererDevice>& device,
                          Delegate delegate) override;

    void setMediaPlaylist(const PlayList& playlist, const List& list) override;
    void setDelegate(const PlayList& playlist, Delegate delegate) override;
    void setNext(const PlayList& playlist) override;
    void setPrevious(const PlayList& playlist) override;
    void setAtIndex(const PlayList& playlist, int64_t index) override;
    void prepareCurrentItem(const PlayList& playlist) override;
    void preparePrevious(const PlayList& playlist) override;
    void prepareNext(const PlayList& playlist) override;
    Item currentMediaItem(const PlayList& playlist) const override;
    double currentTrackPosition(const PlayList& playlist) const override;
    void setCurrentTrackPosition(const PlayList& playlist, double seconds) override;
    bool seekAtStart(const PlayList& playlist) const override;
    void setSeekAtStart(const PlayList& playlist, bool value) override;
    int32_t autoplay(const PlayList& playlist) const override;
    void setAutoplay(const PlayList& playlist, int32_t value) override;
    int64_t count(const PlayList& playlist) const override;
    void finish(const PlayList& playlist) override;

    // Items made from metadata (the renderer's reading of a television's track).
    std::vector<std::string> metadataRead;

private:
    Item currentOf(const TestPlayList& playlist) const;
    void report(TestPlayList& playlist, const Item& item, bool ok);
};

} // namespace tavtest
