/*
 * Turns a play request into a playlist that the current renderer can fetch. A transfer first
 * resolves the media URL, giving a local file an address on the HTTP server, then builds a
 * one-item playlist or takes the kept one, announces the start to KorvaneTVPrivate and posts the
 * playlist as a notification. The last playlist built is kept under the mutex, and the standalone
 * flag decides whether it is used again.
 */
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"

#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/server/KRVNDocumentRoot.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

#include <cmath>
#include <filesystem>

namespace {

// The path of a URL ("scheme://authority/path?query#fragment"), percent-decoded.
std::string decodedURLPath(const std::string& url)
{
    const size_t scheme = url.find("://");
    // Without a scheme the whole string is taken as the path.
    if (scheme == std::string::npos) {
        return KRVNDocumentRoot::decodedPath(url).value_or(std::string());
    }
    const size_t pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string::npos) {
        return std::string();
    }
    return KRVNDocumentRoot::decodedPath(std::string_view(url).substr(pathStart)).value_or(std::string());
}

} // namespace

KRVNMoviePlayerObserver& KRVNMoviePlayerObserver::sharedInstance()
{
    // Allocated once and not deleted, so it stays usable while other statics are torn down. The
    // server is asked for on each request because the service manager may replace it.
    static KRVNMoviePlayerObserver* instance =
        new KRVNMoviePlayerObserver([] { return KRVNServiceManager::defaultManager().httpServer(); });
    return *instance;
}

// The device picker setting is read once here; a later change of it is not seen by this observer.
KRVNMoviePlayerObserver::KRVNMoviePlayerObserver(ServerSource server)
    : server_(std::move(server)), automaticDevicePicker_(KorvaneTVPrivate::sharedInstance().automaticDevicePicker())
{
}

std::optional<std::string> KRVNMoviePlayerObserver::filePathOfURL(const std::string& url)
{
    static constexpr std::string_view kFileScheme = "file://";
    if (!url.starts_with(kFileScheme)) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(url).substr(kFileScheme.size());
    if (rest.starts_with("localhost/")) {
        rest.remove_prefix(std::string_view("localhost").size());
    }
    if (!rest.starts_with('/')) {
        return std::nullopt; // a file on another host, or a relative path
    }
    return KRVNDocumentRoot::decodedPath(rest);
}

std::optional<std::string> KRVNMoviePlayerObserver::playURLForMediaURL(const std::string& mediaURL) const
{
    const auto path = filePathOfURL(mediaURL);
    if (!path) {
        return mediaURL;
    }
    // An empty source and a source that returns null are treated alike: the file has no URL.
    const auto server = server_ ? server_() : nullptr;
    if (!server) {
        KRVNLog(this, "WARNING: no HTTP server to serve {}", *path);
        return std::nullopt;
    }
    // Inside the server's own folder the file is served as it is; anywhere else it is
    // published on its own.
    if (auto url = server->URLForLocalPath(*path)) {
        return url;
    }
    return server->publishFile(*path);
}

void KRVNMoviePlayerObserver::transferPlaybackToCurrentRenderer(const std::string& mediaURL, double playbackTime,
                                                                double duration, const std::string& location,
                                                                const Options& withOptions)
{
    KRVNLog(this, "Play {} from {}", mediaURL, location);
    const auto playURL = playURLForMediaURL(mediaURL);
    std::shared_ptr<KRVNMediaPlayList> playlist;
    // In standalone mode the playlist kept from the last ordinary transfer is posted again; the
    // new URL, time and options do not enter it.
    if (standalone()) {
        playlist = standalonePlaylist();
        KRVNLog(this, "Playing standalone playlist");
    } else {
        playlist = mediaPlayListWithURL(playURL, playbackTime, duration, kTitle, withOptions);
        // Taken only for the store. standalonePlaylist() locks the same mutex, so it must not be
        // called while this lock is held.
        std::lock_guard lock(mutex_);
        standalonePlaylist_ = playlist;
    }
    KorvaneTVPrivate::sharedInstance().willStartPlayURL();
    // A shared_ptr<void> forgets its type, so the pointer is first brought to KRVNMediaItemList. A
    // receiver has to cast back to exactly that type, since a base and a derived pointer need not
    // hold the same address.
    std::shared_ptr<KRVNMediaItemList> list = playlist;
    KRVNNotifications::Post(KRVNMediaControllerWrapper::kSetRendererPlaylistNotification, std::shared_ptr<void>(list));
}

std::shared_ptr<KRVNMediaPlayList> KRVNMoviePlayerObserver::mediaPlayListWithURL(const std::optional<std::string>& url,
                                                                                 double playbackTime, double duration,
                                                                                 const std::string& title,
                                                                                 const Options& withOptions)
{
    // Fractions are dropped, so 12.9 becomes 12. NaN and infinity become 0, because converting
    // them to an integer is undefined.
    const double whole = std::isfinite(duration) ? std::trunc(duration) : 0.0;
    auto item = KRVNMediaItem::initWithUri(url, title, static_cast<int64_t>(whole));
    item->setObjectID(url);
    item->setPlaybackOptions(withOptions);

    const std::string path = url ? decodedURLPath(*url) : std::string();
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string extension = std::filesystem::path(name).extension().string();
    if (extension == ".jpg") {
        item->setFilename(std::string("plaatje.jpg"));
        item->setMediaType(4);
    } else {
        // The size test asks for more than the dot: "/v/film.mkv" has ".mkv" and keeps "film.mkv",
        // while "/v/live." has only "." and becomes "dummy.ts". A missing URL gives an empty path
        // and ends there too.
        item->setFilename(extension.size() > 1 ? name : std::string("dummy.ts"));
        item->setMediaType(1);
    }

    auto playlist = std::make_shared<KRVNMediaPlayList>();
    playlist->addItem(item, true);
    playlist->setPlaylistType(0);
    playlist->setSeekAtStart(true);
    playlist->setCurrentMediaIndex(0);
    playlist->setCurrentTrackPosition(playbackTime);
    playlist->setPlaybackOptions(withOptions);
    playlist->setAllItems();
    return playlist;
}

std::shared_ptr<KRVNMediaPlayList> KRVNMoviePlayerObserver::standalonePlaylist() const
{
    // The pointer is copied under the lock, but the playlist behind it is shared with the caller.
    std::lock_guard lock(mutex_);
    return standalonePlaylist_;
}
