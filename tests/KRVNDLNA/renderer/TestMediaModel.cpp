/*
 * Keeps items, lists and playlists as plain test structs and hands them to the renderer as shared
 * pointers labelled with the media model's types. Calls turn such a pointer back with of() or a
 * cast and work on the struct itself, so a test holding the struct sees what the renderer wrote. A
 * null pointer is answered with zero, false, an empty value or no action. The prepare calls choose
 * an item and pass it through report() to the playlist's delegate; finish() silences them until
 * setDelegate() is called again. No lock is taken here, so calls that change an object must not
 * overlap with others on it.
 */
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"

#include "KRVNModel/MediaItems/KRVNMediaPlaylistDelegate.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

namespace tavtest {

// The renderer only compares and passes these pointers; they are turned back into the
// test objects here and nowhere else.
KRVNRendererMediaModel::Item TestMediaModel::item(const std::shared_ptr<TestItem>& test)
{
    // The aliasing constructor shares ownership with the test object while storing its relabelled
    // address, so the item lives as long as the renderer holds the pointer. A null test object
    // gives a null Item.
    return Item(test, reinterpret_cast<KRVNMediaItem*>(test.get()));
}

KRVNRendererMediaModel::List TestMediaModel::list(const std::shared_ptr<TestList>& test)
{
    return List(test, reinterpret_cast<KRVNMediaItemList*>(test.get()));
}

KRVNRendererMediaModel::List TestMediaModel::list(const std::shared_ptr<TestPlayList>& test)
{
    // Goes through the base type first, because asPlayList() and currentItemOfList() cast a List's
    // address back to TestList, not to TestPlayList.
    return list(std::static_pointer_cast<TestList>(test));
}

KRVNRendererMediaModel::PlayList TestMediaModel::playList(const std::shared_ptr<TestPlayList>& test)
{
    return PlayList(test, reinterpret_cast<KRVNMediaPlayList*>(test.get()));
}

// The raw pointer owns nothing and is good only while some shared pointer keeps the item alive.
// Null in gives null out, so callers test the handle before they dereference the result.
TestItem* TestMediaModel::of(const Item& item)
{
    return reinterpret_cast<TestItem*>(item.get());
}

TestPlayList* TestMediaModel::of(const PlayList& playlist)
{
    return reinterpret_cast<TestPlayList*>(playlist.get());
}

int32_t TestMediaModel::mediaType(const Item& item) const
{
    return item ? of(item)->mediaType : 0;
}

bool TestMediaModel::isSplash(const Item& item) const
{
    return item && of(item)->splash;
}

bool TestMediaModel::isLocalNetworkFile(const Item& item) const
{
    return item && of(item)->localNetworkFile;
}

std::optional<std::string> TestMediaModel::title(const Item& item) const
{
    // No item gives no title, while an item with an empty title gives an empty string.
    if (!item) return std::nullopt;
    return of(item)->title;
}

int64_t TestMediaModel::mainResourceDuration(const Item& item) const
{
    return item ? of(item)->duration : 0;
}

void TestMediaModel::setMainResourceDuration(const Item& item, int64_t seconds)
{
    if (item) of(item)->duration = seconds;
}

bool TestMediaModel::mainResourceIsHLSProxy(const Item& item) const
{
    return item && of(item)->hlsProxy;
}

std::shared_ptr<KRVNPlaybackOptions> TestMediaModel::playbackOptions(const Item&) const
{
    return nullptr;
}

KRVNRendererMediaModel::Item TestMediaModel::itemWithMetadata(const std::string& metadata)
{
    // The metadata is only written down, not parsed: whatever the text, the item gets this fixed
    // title, an empty URI and the struct's default media type.
    metadataRead.push_back(metadata);
    auto made = std::make_shared<TestItem>();
    made->title = "from metadata";
    made->shareable = false;
    return item(made);
}

std::optional<std::string> TestMediaModel::uri(const Item& item) const
{
    if (!item) return std::nullopt;
    return of(item)->uri;
}

std::optional<std::string> TestMediaModel::filename(const Item& item) const
{
    return item ? of(item)->filename : std::nullopt;
}

int32_t TestMediaModel::appType(const Item& item) const
{
    return item ? of(item)->appType : 0;
}

std::string TestMediaModel::guessedContentType(const Item& item) const
{
    // The filename decides the type when there is one, and the URI stands in only when it is
    // absent. A filename that is set but empty still wins over the URI.
    return item ? KRVNMediaItem::contentTypeForFilename(of(item)->filename.value_or(of(item)->uri)) : "";
}

std::optional<std::string> TestMediaModel::mainResourceContentType(const Item& item) const
{
    return item ? of(item)->contentType : std::nullopt;
}

void TestMediaModel::setMainResourceContentType(const Item& item, const std::optional<std::string>& contentType)
{
    if (item) of(item)->contentType = contentType;
}

std::optional<std::string> TestMediaModel::mainResourceDLNA_PN(const Item& item) const
{
    return item ? of(item)->dlnaPN : std::nullopt;
}

void TestMediaModel::setMainResourceDLNA_PN(const Item& item, const std::optional<std::string>& dlnaPN)
{
    if (item) of(item)->dlnaPN = dlnaPN;
}

void TestMediaModel::setMainResourceIsHLSProxy(const Item& item, bool value)
{
    if (item) of(item)->hlsProxy = value;
}

std::string TestMediaModel::didlForURI(const Item& item, const std::string& uri, const KRVNMediaRendererInfo* renderer)
{
    if (!item) return "";
    TestItem& test = *of(item);
    // A real media item is built from the struct for each call, so the document reflects values
    // set just before, such as the content type and dlnaPN. It is made with the item's own URI,
    // while the document is asked for the URI passed in. Each result is also kept in didls, in
    // call order, for tests to look at.
    const auto real = KRVNMediaItem::initWithUri(test.uri, test.title, test.duration);
    real->setMediaType(test.mediaType);
    real->setAppType(test.appType);
    real->mainResource()->setContentType(test.contentType);
    real->mainResource()->setMimeType(test.contentType);
    real->mainResource()->setDLNA_PN(test.dlnaPN);
    std::string didl = real->getDidlForURI(uri, renderer);
    test.didls.push_back(didl);
    return didl;
}

KRVNRendererMediaModel::PlayList TestMediaModel::asPlayList(const List& list) const
{
    if (!list) return nullptr;
    auto* test = reinterpret_cast<TestList*>(list.get());
    // TestList has no virtual functions, so dynamic_cast is not available and this flag alone
    // makes the downcast below valid. It must be true only in objects created as TestPlayList.
    if (!test->isPlayList) return nullptr;
    return PlayList(list, reinterpret_cast<KRVNMediaPlayList*>(static_cast<TestPlayList*>(test)));
}

KRVNRendererMediaModel::Item TestMediaModel::currentItemOfList(const List& list) const
{
    if (!list) return nullptr;
    auto* test = reinterpret_cast<TestList*>(list.get());
    // An index outside the list means no current item: with three items, both -1 and 3 give null.
    if (test->currentMediaIndex < 0 || test->currentMediaIndex >= static_cast<int64_t>(test->items.size())) return nullptr;
    return item(test->items[static_cast<size_t>(test->currentMediaIndex)]);
}

KRVNRendererMediaModel::PlayList TestMediaModel::makePlayList(int32_t type, const std::shared_ptr<KRVNRendererDevice>&,
                                                              Delegate delegate)
{
    // The device is ignored. The new playlist is empty, at index 0 with autoplay 2, until
    // setMediaPlaylist() fills it.
    auto made = std::make_shared<TestPlayList>();
    made->type = type;
    made->delegate = std::move(delegate);
    return playList(made);
}

void TestMediaModel::setMediaPlaylist(const PlayList& playlist, const List& list)
{
    if (!playlist || !list) return;
    auto* source = reinterpret_cast<TestList*>(list.get());
    auto* target = of(playlist);
    // Copies the pointers, not the items, so both lists show later changes to an item. The
    // target's position, seekAtStart, delegate and finished flag stay as they were.
    target->items = source->items;
    target->currentMediaIndex = source->currentMediaIndex;
}

// As a playlist of the program's: one finished reports again to the delegate it is given
// next (a playlist handed over to the renderer that takes it over).
void TestMediaModel::setDelegate(const PlayList& playlist, Delegate delegate)
{
    if (!playlist) return;
    of(playlist)->delegate = std::move(delegate);
    of(playlist)->finished = false;
}

// Moves wrap around in both directions, as a playlist does.
void TestMediaModel::setNext(const PlayList& playlist)
{
    // The empty check also keeps the remainder below from dividing by zero.
    if (!playlist || of(playlist)->items.empty()) return;
    auto* test = of(playlist);
    test->currentTrackPosition = 0;
    test->currentMediaIndex = (test->currentMediaIndex + 1) % static_cast<int64_t>(test->items.size());
}

void TestMediaModel::setPrevious(const PlayList& playlist)
{
    if (!playlist || of(playlist)->items.empty()) return;
    auto* test = of(playlist);
    const auto size = static_cast<int64_t>(test->items.size());
    test->currentTrackPosition = 0;
    // Adding the size first keeps the remainder from going negative: from index 0 of 3 this is (0
    // + 3 - 1) % 3 = 2, the last item.
    test->currentMediaIndex = (test->currentMediaIndex + size - 1) % size;
}

void TestMediaModel::setAtIndex(const PlayList& playlist, int64_t index)
{
    if (!playlist) return;
    of(playlist)->currentTrackPosition = 0;
    // The index is stored unchecked. One out of range makes the current item null, and
    // prepareCurrentItem() then reports a failure.
    of(playlist)->currentMediaIndex = index;
}

KRVNRendererMediaModel::Item TestMediaModel::currentOf(const TestPlayList& playlist) const
{
    if (playlist.currentMediaIndex < 0 || playlist.currentMediaIndex >= static_cast<int64_t>(playlist.items.size()))
        return nullptr;
    return item(playlist.items[static_cast<size_t>(playlist.currentMediaIndex)]);
}

void TestMediaModel::report(TestPlayList& playlist, const Item& reported, bool ok)
{
    // The delegate is held weakly, so one already gone is skipped. One still alive is called
    // directly, before the prepare call returns.
    if (playlist.finished) return;
    if (const auto delegate = playlist.delegate.lock()) delegate->playlistItemReady(reported, ok);
}

void TestMediaModel::prepareCurrentItem(const PlayList& playlist)
{
    if (!playlist) return;
    const Item current = currentOf(*of(playlist));
    // An empty playlist still gets an answer, a null item with false, unlike preparePrevious() and
    // prepareNext(), which then report nothing.
    report(*of(playlist), current, current != nullptr);
}

void TestMediaModel::preparePrevious(const PlayList& playlist)
{
    // With fewer than two items there is no neighbour and no report at all. With exactly two,
    // previous and next are the same item. The current index does not move.
    if (!playlist || of(playlist)->items.size() < 2) return;
    auto* test = of(playlist);
    const auto size = static_cast<int64_t>(test->items.size());
    report(*test, item(test->items[static_cast<size_t>((test->currentMediaIndex + size - 1) % size)]), true);
}

void TestMediaModel::prepareNext(const PlayList& playlist)
{
    if (!playlist || of(playlist)->items.size() < 2) return;
    auto* test = of(playlist);
    const auto size = static_cast<int64_t>(test->items.size());
    report(*test, item(test->items[static_cast<size_t>((test->currentMediaIndex + 1) % size)]), true);
}

KRVNRendererMediaModel::Item TestMediaModel::currentMediaItem(const PlayList& playlist) const
{
    return playlist ? currentOf(*of(playlist)) : nullptr;
}

double TestMediaModel::currentTrackPosition(const PlayList& playlist) const
{
    return playlist ? of(playlist)->currentTrackPosition : 0;
}

void TestMediaModel::setCurrentTrackPosition(const PlayList& playlist, double seconds)
{
    if (playlist) of(playlist)->currentTrackPosition = seconds;
}

bool TestMediaModel::seekAtStart(const PlayList& playlist) const
{
    return playlist && of(playlist)->seekAtStart;
}

void TestMediaModel::setSeekAtStart(const PlayList& playlist, bool value)
{
    if (playlist) of(playlist)->seekAtStart = value;
}

int32_t TestMediaModel::autoplay(const PlayList& playlist) const
{
    // No playlist gives 0, while a new TestPlayList starts with 2.
    return playlist ? of(playlist)->autoplay : 0;
}

void TestMediaModel::setAutoplay(const PlayList& playlist, int32_t value)
{
    if (playlist) of(playlist)->autoplay = value;
}

int64_t TestMediaModel::count(const PlayList& playlist) const
{
    return playlist ? static_cast<int64_t>(of(playlist)->items.size()) : 0;
}

void TestMediaModel::finish(const PlayList& playlist)
{
    if (!playlist) return;
    // Items, index and position are kept, so a finished playlist can still be read or handed over.
    of(playlist)->finished = true;
    of(playlist)->delegate.reset();
}

} // namespace tavtest
