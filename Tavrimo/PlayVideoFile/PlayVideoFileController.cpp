/*
 * Answers what a QML view should show and carries its picks, drops and slider moves to the
 * playback model. A file enters through browseFiles or dropFiles and ends in handOver, which gives
 * it to the model and then queues a thumbnail grab on a worker. The picture returns by a queued
 * call and is matched against a request number. Signals of the model and the device manager are
 * funnelled into stateChanged, and the getters compute their answer on demand. The slider keeps a
 * value of its own, which track positions overwrite only while seeking_ is false.
 */
#include "Tavrimo/PlayVideoFile/PlayVideoFileController.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "platform/SerialQueue.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <cmath>
#include <cstdio>

namespace {

constexpr KRVNDeviceTransportState kPlaying = PlayVideoFileModel::kPlaying;
constexpr KRVNDeviceTransportState kPaused = PlayVideoFileModel::kPaused;
constexpr KRVNDeviceTransportState kStopped = PlayVideoFileModel::kStopped;

// Seconds beyond these do not fit a signed 64-bit count.
constexpr double kLargestSeconds = 9.2e18;

} // namespace

PlayVideoFileController::PlayVideoFileController(QObject* parent)
    : QObject(parent), queue_(std::make_unique<platform::SerialQueue>("PlayVideoFile.thumbnail"))
{
}

// Defaulted here because the header only forward-declares SerialQueue, and unique_ptr needs the
// complete type to delete it.
PlayVideoFileController::~PlayVideoFileController() = default;

QString PlayVideoFileController::formatTime(double seconds)
{
    // Converting a double outside the range of long long is undefined, so this must come before
    // the cast. NaN needs isfinite, since both comparisons are false for it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargestSeconds) {
        return QStringLiteral("--:--:--");
    }
    // The cast drops the fraction: 3725.9 becomes 3725 and prints as 01:02:05. Hours just grow
    // wider, so 360000 prints as 100:00:00.
    const auto whole = static_cast<long long>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return QString::fromLatin1(text);
}

QImage PlayVideoFileController::imageOf(const VideoThumbnail::Image& image)
{
    // QImage reads the raw buffer without knowing its length, so the size must match exactly: a 2
    // by 2 picture needs 12 bytes. The casts keep the product from overflowing int. Rows are
    // packed without padding, hence the explicit stride of width * 3 below.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
        return {};
    }
    // A copy: the picture outlives the grab's buffer.
    return QImage(image.rgb.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888).copy();
}

void PlayVideoFileController::setModel(PlayVideoFileModelAdapter* model)
{
    if (model == model_) {
        return;
    }
    // The old adapter may live on, and its signals would otherwise still move this view.
    for (const auto& connection : modelConnections_) {
        disconnect(connection);
    }
    modelConnections_.clear();
    model_ = model;
    if (model_) {
        for (auto signal : {&PlayVideoFileModelAdapter::mediaFileURLChanged,
                            &PlayVideoFileModelAdapter::isPreparingFileChanged,
                            &PlayVideoFileModelAdapter::remuxProgressChanged,
                            &PlayVideoFileModelAdapter::errorMessageChanged,
                            &PlayVideoFileModelAdapter::isPlayingFileChanged,
                            &PlayVideoFileModelAdapter::transportStateChanged,
                            &PlayVideoFileModelAdapter::sdkDurationChanged,
                            &PlayVideoFileModelAdapter::isSeekingEnabledChanged}) {
            modelConnections_ << connect(model_, signal, this, &PlayVideoFileController::stateChanged);
        }
        modelConnections_ << connect(model_, &PlayVideoFileModelAdapter::trackPositionChanged, this,
                                     &PlayVideoFileController::trackPositionDidChange);
        // The slider is position divided by duration, so a new duration moves it even when the
        // position stays the same.
        modelConnections_ << connect(model_, &PlayVideoFileModelAdapter::sdkDurationChanged, this,
                                     &PlayVideoFileController::trackPositionDidChange);
    }
    Q_EMIT modelChanged();
    Q_EMIT stateChanged();
}

void PlayVideoFileController::setDeviceManager(DeviceManagerModel* deviceManager)
{
    if (deviceManager == deviceManager_) {
        return;
    }
    disconnect(deviceConnection_);
    deviceManager_ = deviceManager;
    if (deviceManager_) {
        deviceConnection_ = connect(deviceManager_, &DeviceManagerModel::currentDeviceChanged, this,
                                    &PlayVideoFileController::stateChanged);
    }
    Q_EMIT deviceManagerChanged();
    Q_EMIT stateChanged();
}

bool PlayVideoFileController::hasDevice() const { return deviceManager_ && deviceManager_->currentDevice(); }

bool PlayVideoFileController::showsPreparation() const { return model_ && model_->isPreparingFile(); }

bool PlayVideoFileController::progressDeterminate() const { return model_ && model_->remuxProgress().isValid(); }

double PlayVideoFileController::progressValue() const
{
    // progressDeterminate is false for a null model, so model_ is followed only when it exists.
    return progressDeterminate() ? model_->remuxProgress().toDouble() : 0.0;
}

bool PlayVideoFileController::showsPlaybackArea() const
{
    // Both the URL and the error count: the model drops the URL of a file it refuses, but after a
    // failed remux it keeps the URL and only sets the error.
    return model_ && model_->mediaFileURL().isValid() && !model_->isPreparingFile() && !model_->errorMessage().isValid();
}

bool PlayVideoFileController::showsTransport() const
{
    if (!model_) {
        return false;
    }
    const KRVNDeviceTransportState state = model_->model().transportState().get();
    // isPlayingFile turns true when the play request is sent, so the transport row appears before
    // the TV reports that it plays.
    return model_->isPlayingFile() || state == kPlaying || state == kPaused;
}

bool PlayVideoFileController::showsPlayPause() const
{
    if (!model_) {
        return false;
    }
    const auto device = deviceManager_ ? deviceManager_->currentDevice() : nullptr;
    const auto& family = KRVNReceiverFamily::traitsOf(device ? device->alias() : std::nullopt);
    if (family.remoteControlOnly) {
        return false; // the TV's own remote pauses it
    }
    // Such a receiver gets the button only as a way to start from stopped; while it plays or is
    // paused the button is hidden.
    if (family.noSeeking) {
        return model_->model().transportState().get() == kStopped;
    }
    return true;
}

QString PlayVideoFileController::playPauseSymbol() const
{
    return model_ && model_->model().transportState().get() == kPlaying ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
}

bool PlayVideoFileController::showsTimeline() const { return model_ && model_->sdkDuration() > 0; }

bool PlayVideoFileController::sliderEnabled() const { return model_ && model_->isSeekingAvailable(); }

QString PlayVideoFileController::timeText() const
{
    if (!model_) {
        return {};
    }
    return formatTime(model_->trackPosition()) + QStringLiteral(" / ") + formatTime(model_->sdkDuration());
}

void PlayVideoFileController::setSliderValue(double value)
{
    // Returning on an equal value keeps a two-way binding from sending the same position round
    // again.
    if (value == sliderValue_) {
        return;
    }
    sliderValue_ = value;
    Q_EMIT sliderValueChanged();
}

void PlayVideoFileController::trackPositionDidChange()
{
    Q_EMIT stateChanged(); // the time label
    // The label above keeps running during a drag; only the slider is held. With no duration yet
    // the slider keeps its value, which also avoids a division by zero. Position 30 of 120 gives
    // 0.25.
    if (!model_ || seeking_) {
        return;
    }
    const double duration = model_->sdkDuration();
    if (duration > 0) {
        setSliderValue(model_->trackPosition() / duration);
    }
}

void PlayVideoFileController::beginSeek() { seeking_ = true; }

void PlayVideoFileController::endSeek()
{
    seeking_ = false;
    if (model_) {
        // Seeks to whatever sliderValue_ holds now, so the view must have written the dragged
        // position before it calls endSeek.
        model_->seekToFraction(sliderValue_);
    }
}

bool PlayVideoFileController::browseFiles()
{
    return hasDevice() && panel_.open([this](const QUrl& url) { chooseFile(url); });
}

void PlayVideoFileController::chooseFile(const QUrl& url)
{
    if (url.isLocalFile()) {
        handOver(url);
    }
}

bool PlayVideoFileController::dropFiles(const QList<QUrl>& urls)
{
    // Only the first URL counts: a web link followed by a local file is refused.
    if (!hasDevice() || urls.isEmpty() || !urls.first().isLocalFile()) {
        return false;
    }
    handOver(urls.first());
    return true;
}

// Name, icon, emptied thumbnail and grabbing_ are all set before the one fileChanged, so the view
// does not pair the new name with the old picture.
void PlayVideoFileController::handOver(const QUrl& url)
{
    const QString path = url.toLocalFile();
    VideoFilePanel::rememberFolderOf(path);
    selectedFileName_ = QFileInfo(path).fileName();
    thumbnail_ = QImage();
    fileIcon_ = QMimeDatabase().mimeTypeForFile(path).name().startsWith(QLatin1String("video/")) ? QStringLiteral("film")
                                                                                                : QStringLiteral("doc");
    // Makes every grab still under way outdated; thumbnailGrabbed compares against this number.
    const uint64_t request = ++thumbnailRequest_;
    grabbing_ = true;
    Q_EMIT fileChanged();
    if (model_) {
        model_->clearMessages();
        model_->playFile(url);
    }
    // The picture follows; the model already has the file.
    queue_->async([this, request, file = path.toStdString()] {
        // Runs on the worker, so it uses only its own copy of the path and leaves the members
        // alone.
        auto image = VideoThumbnail::grab(file);
        // The queued call moves the result to this object's thread, where the members may be
        // changed.
        QMetaObject::invokeMethod(
            this, [this, request, image = std::move(image)] { thumbnailGrabbed(request, image); }, Qt::QueuedConnection);
    });
}

void PlayVideoFileController::thumbnailGrabbed(uint64_t request, const std::optional<VideoThumbnail::Image>& image)
{
    // If two files are picked quickly, picture 1 arrives when the counter is already 2 and is
    // dropped. grabbing_ stays true, because picture 2 is still due.
    if (request != thumbnailRequest_) {
        return; // a newer file's picture is coming
    }
    grabbing_ = false;
    if (image) {
        thumbnail_ = imageOf(*image);
    } // else the icon stays
    Q_EMIT fileChanged();
}
