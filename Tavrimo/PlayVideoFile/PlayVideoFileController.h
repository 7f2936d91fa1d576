#pragma once

#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/PlayVideoFile/VideoFilePanel.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/PlayVideoFile/VideoThumbnail.h"

#include <QImage>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

namespace platform {
class SerialQueue;
} // namespace platform

// What the play-file view decides: it hands a picked or dropped file to the file-playback
// model, keeps the view's own state (the file's name and thumbnail, the slider's position)
// and answers which parts show, from the model and the device manager's current TV.
//
// The view's state lives as long as the view: a new view starts with no name, no thumbnail
// and the slider at 0, whatever the model still plays. The thumbnail is grabbed on a worker
// of its own, after the file went to the model; until a frame comes, and when none does,
// the view shows the file-type icon. Main thread only.
class PlayVideoFileController : public QObject {
    Q_OBJECT
    Q_PROPERTY(PlayVideoFileModelAdapter* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(DeviceManagerModel* deviceManager READ deviceManager WRITE setDeviceManager NOTIFY deviceManagerChanged)

    // A TV is current: files may be chosen and played.
    Q_PROPERTY(bool hasDevice READ hasDevice NOTIFY stateChanged)
    // The last path component of the file handed over; empty before.
    Q_PROPERTY(QString selectedFileName READ selectedFileName NOTIFY fileChanged)
    // A file was handed over: the drop zone shows its picture and name.
    Q_PROPERTY(bool hasFile READ hasFile NOTIFY fileChanged)
    Q_PROPERTY(QImage thumbnail READ thumbnail NOTIFY fileChanged)
    Q_PROPERTY(bool hasThumbnail READ hasThumbnail NOTIFY fileChanged)
    // The file's frame is still being grabbed.
    Q_PROPERTY(bool grabbing READ isGrabbing NOTIFY fileChanged)
    // The symbol standing for the file's type while there is no thumbnail.
    Q_PROPERTY(QString fileIcon READ fileIcon NOTIFY fileChanged)

    // The preparation block and its bar: determinate at `progressValue` when the model
    // knows the remux's progress.
    Q_PROPERTY(bool showsPreparation READ showsPreparation NOTIFY stateChanged)
    Q_PROPERTY(bool progressDeterminate READ progressDeterminate NOTIFY stateChanged)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY stateChanged)
    // A file is prepared and not refused: the transport or "Play on TV" shows.
    Q_PROPERTY(bool showsPlaybackArea READ showsPlaybackArea NOTIFY stateChanged)
    // A file plays (or is paused) on the TV: the slider and transport row, else "Play on TV".
    Q_PROPERTY(bool showsTransport READ showsTransport NOTIFY stateChanged)
    Q_PROPERTY(bool showsPlayPause READ showsPlayPause NOTIFY stateChanged)
    Q_PROPERTY(QString playPauseSymbol READ playPauseSymbol NOTIFY stateChanged)
    // The TV knows the file's length: the slider and the time label show.
    Q_PROPERTY(bool showsTimeline READ showsTimeline NOTIFY stateChanged)
    Q_PROPERTY(bool sliderEnabled READ sliderEnabled NOTIFY stateChanged)
    // "01:02:05 / 02:02:02".
    Q_PROPERTY(QString timeText READ timeText NOTIFY stateChanged)
    // The slider's position (0 to 1): the TV's position while nobody drags it.
    Q_PROPERTY(double sliderValue READ sliderValue WRITE setSliderValue NOTIFY sliderValueChanged)

public:
    explicit PlayVideoFileController(QObject* parent = nullptr);
    ~PlayVideoFileController() override;
    PlayVideoFileController(const PlayVideoFileController&) = delete;
    PlayVideoFileController& operator=(const PlayVideoFileController&) = delete;

    // "%02d:%02d:%02d" of a time in seconds, hours not wrapped; "--:--:--" for a time that
    // is no number, negative, or beyond a 64-bit count of seconds.
    static QString formatTime(double seconds);
    // The picture of a grab, for QML.
    static QImage imageOf(const VideoThumbnail::Image& image);

    PlayVideoFileModelAdapter* model() const { return model_; }
    void setModel(PlayVideoFileModelAdapter* model);
    DeviceManagerModel* deviceManager() const { return deviceManager_; }
    void setDeviceManager(DeviceManagerModel* deviceManager);

    bool hasDevice() const;
    QString selectedFileName() const { return selectedFileName_; }
    bool hasFile() const { return !selectedFileName_.isEmpty(); }
    QImage thumbnail() const { return thumbnail_; }
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    bool isGrabbing() const { return grabbing_; }
    QString fileIcon() const { return fileIcon_; }
    bool showsPreparation() const;
    bool progressDeterminate() const;
    double progressValue() const;
    bool showsPlaybackArea() const;
    bool showsTransport() const;
    bool showsPlayPause() const;
    QString playPauseSymbol() const;
    bool showsTimeline() const;
    bool sliderEnabled() const;
    QString timeText() const;
    double sliderValue() const { return sliderValue_; }
    void setSliderValue(double value);

    // "Browse Files": the open panel, whose confirmed file is handed over; false without a
    // current TV or where no panel can be shown.
    Q_INVOKABLE bool browseFiles();
    // A file chosen with the open panel.
    Q_INVOKABLE void chooseFile(const QUrl& url);
    // A drop of these URLs: refused (false) without a current TV or without a local file
    // first; otherwise the first is handed over.
    Q_INVOKABLE bool dropFiles(const QList<QUrl>& urls);
    // The slider is pressed: the TV's position no longer moves it.
    Q_INVOKABLE void beginSeek();
    // The slider is let go: the model seeks to its position.
    Q_INVOKABLE void endSeek();

Q_SIGNALS:
    void modelChanged();
    void deviceManagerChanged();
    void stateChanged();
    void fileChanged();
    void sliderValueChanged();

private:
    void handOver(const QUrl& url);
    void trackPositionDidChange();
    void thumbnailGrabbed(uint64_t request, const std::optional<VideoThumbnail::Image>& image);

    QPointer<PlayVideoFileModelAdapter> model_;
    QPointer<DeviceManagerModel> deviceManager_;
    QList<QMetaObject::Connection> modelConnections_;
    QMetaObject::Connection deviceConnection_;
    QString selectedFileName_;
    QImage thumbnail_;
    QString fileIcon_;
    double sliderValue_ = 0;
    bool seeking_ = false;
    bool grabbing_ = false;
    uint64_t thumbnailRequest_ = 0;
    VideoFilePanel panel_;
    // Last: a running grab ends before the rest goes.
    std::unique_ptr<platform::SerialQueue> queue_;
};
