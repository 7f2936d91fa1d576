#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNHTTPServer;
class KRVNMediaPlayList;
class KRVNPlaybackOptions;

// The last step of every play request of the facade: makes the media something the
// television can fetch from the local HTTP server, wraps it in a one-item playlist and
// hands that to the current renderer ("KRVN_SET_RENDERER_PLAYLIST", main loop).
//
// The server's document root is never moved for a request: the mirror stream needs no
// root, and a local file outside the server's own folder is published on its own, so
// neither "/" nor the user's folders are ever served.
class KRVNMoviePlayerObserver {
public:
    using ServerSource = std::function<std::shared_ptr<KRVNHTTPServer>()>;
    using Options = std::shared_ptr<KRVNPlaybackOptions>;

    static constexpr const char* kTitle = "KorvaneTV";

    // The process's observer (over the service manager's HTTP server).
    static KRVNMoviePlayerObserver& sharedInstance();

    explicit KRVNMoviePlayerObserver(ServerSource server);

    // Posts the playlist for the media URL ("mirror://…", "http…", "file:///…"); the
    // location is the folder the media comes from ("/" for the mirror stream).
    void transferPlaybackToCurrentRenderer(const std::string& mediaURL, double playbackTime, double duration,
                                           const std::string& location, const Options& withOptions);
    // A one-item playlist: the item's file name is "plaatje.jpg" (photo) for a ".jpg" URL,
    // else the URL's last path component when it has an extension, else "dummy.ts" (video).
    static std::shared_ptr<KRVNMediaPlayList> mediaPlayListWithURL(const std::optional<std::string>& url,
                                                                   double playbackTime, double duration,
                                                                   const std::string& title, const Options& withOptions);

    // The URL the television fetches for a media URL: a local file's server URL, other
    // URLs unchanged; none for a file the server cannot answer.
    std::optional<std::string> playURLForMediaURL(const std::string& mediaURL) const;

    bool standalone() const { return standalone_.load(); }
    void setStandalone(bool standalone) { standalone_.store(standalone); }
    std::shared_ptr<KRVNMediaPlayList> standalonePlaylist() const;
    bool automaticDevicePicker() const { return automaticDevicePicker_; }

    // The absolute path a "file://" URL names (percent-decoded); none for other URLs.
    static std::optional<std::string> filePathOfURL(const std::string& url);

private:
    ServerSource server_;
    std::atomic<bool> standalone_{false};
    bool automaticDevicePicker_ = false;
    mutable std::mutex mutex_;
    std::shared_ptr<KRVNMediaPlayList> standalonePlaylist_;
};
