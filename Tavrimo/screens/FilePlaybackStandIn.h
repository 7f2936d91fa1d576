#pragma once

#include <QObject>
#include <QVariant>

// The four fields of the file-playback model that the main screen reads, as QML reads them,
// until the play-file screen publishes the model itself under the same singleton name
// ("PlayVideoFileModel" of "Tavrimo.Models"): no file plays, there is no status line, and
// neither prompt is ever raised (the main screen may still lower them).
class FilePlaybackStandIn final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlayingFile READ isPlayingFile CONSTANT)
    // An undefined value: no status line.
    Q_PROPERTY(QVariant playbackStatusText READ playbackStatusText CONSTANT)
    Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE setShowInstallNativePlayer NOTIFY
                   showInstallNativePlayerChanged)
    Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE setShowRokuLimitedInstructions
                   NOTIFY showRokuLimitedInstructionsChanged)

public:
    using QObject::QObject;

    bool isPlayingFile() const { return false; }
    QVariant playbackStatusText() const { return {}; }
    bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
    void setShowInstallNativePlayer(bool value);
    bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
    void setShowRokuLimitedInstructions(bool value);

signals:
    void showInstallNativePlayerChanged();
    void showRokuLimitedInstructionsChanged();

private:
    bool showInstallNativePlayer_ = false;
    bool showRokuLimitedInstructions_ = false;
};
