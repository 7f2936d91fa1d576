#pragma once

// The file-playback model as the main screen reads it: whether a file plays, its status
// line, and the two prompts it raises.
#include <QObject>
#include <QString>
#include <QVariant>

namespace mainscreentest {

class FilePlaybackDouble final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlayingFile MEMBER playing)
    Q_PROPERTY(QVariant playbackStatusText READ playbackStatusText NOTIFY playbackStatusTextChanged)
    Q_PROPERTY(bool showInstallNativePlayer MEMBER showInstallNativePlayer NOTIFY showInstallNativePlayerChanged)
    Q_PROPERTY(bool showRokuLimitedInstructions MEMBER showRokuLimitedInstructions NOTIFY
                   showRokuLimitedInstructionsChanged)

public:
    QVariant playbackStatusText() const { return status; }
    void setStatus(const QVariant& text)
    {
        status = text;
        Q_EMIT playbackStatusTextChanged();
    }

    bool playing = false;
    QVariant status;
    bool showInstallNativePlayer = false;
    bool showRokuLimitedInstructions = false;

Q_SIGNALS:
    void playbackStatusTextChanged();
    void showInstallNativePlayerChanged();
    void showRokuLimitedInstructionsChanged();
};

} // namespace mainscreentest
