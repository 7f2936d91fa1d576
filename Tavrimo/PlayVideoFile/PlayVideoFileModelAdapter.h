#pragma once

#include "Tavrimo/models/ModelTasks.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <vector>

class PlayVideoFileModel;

// The file-playback model as QML sees it ("PlayVideoFileModel" of "Tavrimo.Models"): each
// published field a property that announces its changes on the Qt main thread, and the
// operations the screens call. Texts come localised; a field that is not set reads as
// undefined.
//
// It holds no state of its own: every read goes to the model. Made and used on the main
// thread; the model outlives it.
class PlayVideoFileModelAdapter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant mediaFileURL READ mediaFileURL NOTIFY mediaFileURLChanged)
    Q_PROPERTY(bool isPreparingFile READ isPreparingFile NOTIFY isPreparingFileChanged)
    Q_PROPERTY(QVariant remuxProgress READ remuxProgress NOTIFY remuxProgressChanged)
    Q_PROPERTY(QVariant statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QVariant informationMessage READ informationMessage NOTIFY informationMessageChanged)
    Q_PROPERTY(bool isPlayingFile READ isPlayingFile NOTIFY isPlayingFileChanged)
    // The state's number: 0 unknown, 1 Playing, 2 Paused, 3 Stopped, 4 Transitioning,
    // 5 NoMediaPresent, 6 Buffering.
    Q_PROPERTY(int transportState READ transportState NOTIFY transportStateChanged)
    Q_PROPERTY(double trackPosition READ trackPosition NOTIFY trackPositionChanged)
    Q_PROPERTY(double sdkDuration READ sdkDuration NOTIFY sdkDurationChanged)
    Q_PROPERTY(bool isSeekingEnabled READ isSeekingEnabled NOTIFY isSeekingEnabledChanged)
    // "Playing file at Kitchen (01:02:05)" while a file plays; undefined otherwise.
    Q_PROPERTY(QVariant playbackStatusText READ playbackStatusText NOTIFY playbackStatusTextChanged)
    Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE setShowInstallNativePlayer NOTIFY
                   showInstallNativePlayerChanged)
    Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE setShowRokuLimitedInstructions
                   NOTIFY showRokuLimitedInstructionsChanged)

public:
    explicit PlayVideoFileModelAdapter(PlayVideoFileModel& model, QObject* parent = nullptr);
    ~PlayVideoFileModelAdapter() override;
    PlayVideoFileModelAdapter(const PlayVideoFileModelAdapter&) = delete;
    PlayVideoFileModelAdapter& operator=(const PlayVideoFileModelAdapter&) = delete;

    // The adapter of the process's model, made on first use on the main thread.
    static PlayVideoFileModelAdapter& shared();

    PlayVideoFileModel& model() const { return model_; }

    QVariant mediaFileURL() const;
    bool isPreparingFile() const;
    QVariant remuxProgress() const;
    QVariant statusMessage() const;
    QVariant errorMessage() const;
    QVariant informationMessage() const;
    bool isPlayingFile() const;
    int transportState() const;
    double trackPosition() const;
    double sdkDuration() const;
    bool isSeekingEnabled() const;
    QVariant playbackStatusText() const;
    bool showInstallNativePlayer() const;
    void setShowInstallNativePlayer(bool value);
    bool showRokuLimitedInstructions() const;
    void setShowRokuLimitedInstructions(bool value);

    // A picked or dropped file (a local file URL; anything else is ignored).
    Q_INVOKABLE void playFile(const QUrl& url);
    Q_INVOKABLE void togglePlayPause();
    // Stops the file on the TV; nothing waits for the TV's answer.
    Q_INVOKABLE void stopPlayback();
    Q_INVOKABLE void seekToFraction(double fraction);
    Q_INVOKABLE bool isSeekingAvailable() const;
    // The error and information lines go, before a new file is handed over.
    Q_INVOKABLE void clearMessages();

Q_SIGNALS:
    void mediaFileURLChanged();
    void isPreparingFileChanged();
    void remuxProgressChanged();
    void statusMessageChanged();
    void errorMessageChanged();
    void informationMessageChanged();
    void isPlayingFileChanged();
    void transportStateChanged();
    void trackPositionChanged();
    void sdkDurationChanged();
    void isSeekingEnabledChanged();
    void playbackStatusTextChanged();
    void showInstallNativePlayerChanged();
    void showRokuLimitedInstructionsChanged();

private:
    template <class Value>
    void follow(Value& observable, void (PlayVideoFileModelAdapter::*changed)(), bool statusTextToo = false);

    PlayVideoFileModel& model_;
    ModelTasks tasks_;
    std::vector<std::shared_ptr<void>> subscriptions_;
};
