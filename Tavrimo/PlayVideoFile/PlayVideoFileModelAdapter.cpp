/*
 * Presents the playback model to Qt code as getters with change signals, and passes commands from
 * that side back to the model. On construction it subscribes to the model's observables, and a
 * change in one of them becomes a signal emitted through the main-loop task runner. The signals
 * carry no value: a listener calls the matching getter, which reads the model afresh, so no second
 * copy of the state can drift from it. Setters and commands act on the model, and their effects
 * return through the same subscriptions. Optional fields without a value are returned as an
 * invalid QVariant.
 */
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"

#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "Tavrimo/runtime/LocalizedString.h"

namespace {

// Looks up the translation at each read, from the English text. An empty translator comment is
// passed as a null pointer, meaning none, rather than as an empty string.
QVariant textValue(const PlayVideoFileModel::Text& text)
{
    if (!text) {
        return {};
    }
    return LocalizedString::tr(text->english.c_str(), text->comment.empty() ? nullptr : text->comment.c_str());
}

} // namespace

// The model cannot be copied and is held by reference, so it has to outlive the adapter.
PlayVideoFileModelAdapter::PlayVideoFileModelAdapter(PlayVideoFileModel& model, QObject* parent)
    : QObject(parent), model_(model), tasks_(nullptr)
{
    follow(model_.mediaFileURL(), &PlayVideoFileModelAdapter::mediaFileURLChanged);
    follow(model_.isPreparingFile(), &PlayVideoFileModelAdapter::isPreparingFileChanged);
    follow(model_.remuxProgress(), &PlayVideoFileModelAdapter::remuxProgressChanged);
    follow(model_.statusMessage(), &PlayVideoFileModelAdapter::statusMessageChanged);
    follow(model_.errorMessage(), &PlayVideoFileModelAdapter::errorMessageChanged);
    follow(model_.informationMessage(), &PlayVideoFileModelAdapter::informationMessageChanged);
    // The fields followed with true also announce the playback status text, which has no
    // observable of its own. A new track position, for example, emits trackPositionChanged and
    // then playbackStatusTextChanged.
    follow(model_.isPlayingFile(), &PlayVideoFileModelAdapter::isPlayingFileChanged, true);
    follow(model_.transportState(), &PlayVideoFileModelAdapter::transportStateChanged, true);
    follow(model_.trackPosition(), &PlayVideoFileModelAdapter::trackPositionChanged, true);
    follow(model_.sdkDuration(), &PlayVideoFileModelAdapter::sdkDurationChanged);
    follow(model_.isSeekingEnabled(), &PlayVideoFileModelAdapter::isSeekingEnabledChanged);
    follow(model_.showInstallNativePlayer(), &PlayVideoFileModelAdapter::showInstallNativePlayerChanged);
    follow(model_.showRokuLimitedInstructions(), &PlayVideoFileModelAdapter::showRokuLimitedInstructionsChanged);
}

// The subscriptions end before the tasks' guard: nothing is announced from here on.
PlayVideoFileModelAdapter::~PlayVideoFileModelAdapter() { subscriptions_.clear(); }

// The first call also creates the shared model, so it belongs on the main thread.
PlayVideoFileModelAdapter& PlayVideoFileModelAdapter::shared()
{
    static auto* adapter = new PlayVideoFileModelAdapter(PlayVideoFileModel::shared()); // never released
    return *adapter;
}

// A template because the observables hold different value types. The callback ignores the value it
// is given, and the member pointer selects the signal to emit.
template <class Value>
void PlayVideoFileModelAdapter::follow(Value& observable, void (PlayVideoFileModelAdapter::*changed)(),
                                       bool statusTextToo)
{
    // Fields change on the main loop; a change from elsewhere is announced there.
    auto subscription = observable.subscribe([this, changed, statusTextToo](const auto&) {
        tasks_.runOnMain([this, changed, statusTextToo] {
            Q_EMIT(this->*changed)();
            if (statusTextToo) {
                Q_EMIT playbackStatusTextChanged();
            }
        });
    });
    // Subscription types differ with the value type; a shared_ptr to each lets one list own them
    // all until the destructor clears it.
    subscriptions_.push_back(std::make_shared<decltype(subscription)>(std::move(subscription)));
}

QVariant PlayVideoFileModelAdapter::mediaFileURL() const
{
    const auto url = model_.mediaFileURL().get();
    return url ? QVariant(QString::fromStdString(*url)) : QVariant();
}

bool PlayVideoFileModelAdapter::isPreparingFile() const { return model_.isPreparingFile().get(); }

QVariant PlayVideoFileModelAdapter::remuxProgress() const
{
    const auto progress = model_.remuxProgress().get();
    // Tests for presence, not for zero: a progress of 0.0 is returned as 0, and only an absent one
    // gives the invalid value.
    return progress ? QVariant(*progress) : QVariant();
}

QVariant PlayVideoFileModelAdapter::statusMessage() const { return textValue(model_.statusMessage().get()); }
QVariant PlayVideoFileModelAdapter::errorMessage() const { return textValue(model_.errorMessage().get()); }
QVariant PlayVideoFileModelAdapter::informationMessage() const { return textValue(model_.informationMessage().get()); }
bool PlayVideoFileModelAdapter::isPlayingFile() const { return model_.isPlayingFile().get(); }
int PlayVideoFileModelAdapter::transportState() const
{
    return KRVNDeviceTransportStateNumber(model_.transportState().get());
}
double PlayVideoFileModelAdapter::trackPosition() const { return model_.trackPosition().get(); }
double PlayVideoFileModelAdapter::sdkDuration() const { return model_.sdkDuration().get(); }
bool PlayVideoFileModelAdapter::isSeekingEnabled() const { return model_.isSeekingEnabled().get(); }

QVariant PlayVideoFileModelAdapter::playbackStatusText() const
{
    const auto text = model_.playbackStatusText();
    return text ? QVariant(QString::fromStdString(*text)) : QVariant();
}

bool PlayVideoFileModelAdapter::showInstallNativePlayer() const { return model_.showInstallNativePlayer().get(); }

void PlayVideoFileModelAdapter::setShowInstallNativePlayer(bool value)
{
    // Writing back the value just announced ends here, so a two-way binding does not go round in
    // circles.
    if (value != model_.showInstallNativePlayer().get()) {
        model_.showInstallNativePlayer().set(value);
    }
}

bool PlayVideoFileModelAdapter::showRokuLimitedInstructions() const { return model_.showRokuLimitedInstructions().get(); }

void PlayVideoFileModelAdapter::setShowRokuLimitedInstructions(bool value)
{
    if (value != model_.showRokuLimitedInstructions().get()) {
        model_.showRokuLimitedInstructions().set(value);
    }
}

void PlayVideoFileModelAdapter::playFile(const QUrl& url)
{
    // Anything but a file URL, an empty one included, is dropped without a message.
    if (!url.isLocalFile()) {
        return;
    }
    model_.playFile(PlayVideoFileModel::fileURLForPath(url.toLocalFile().toStdString()));
}

void PlayVideoFileModelAdapter::togglePlayPause() { model_.togglePlayPause(); }

void PlayVideoFileModelAdapter::stopPlayback() { model_.stopPlayback(); }

void PlayVideoFileModelAdapter::seekToFraction(double fraction) { model_.seekToFraction(fraction); }

bool PlayVideoFileModelAdapter::isSeekingAvailable() const { return model_.isSeekingAvailable(); }

// Clears the error and information texts only where one is set; the status message is left to the
// model.
void PlayVideoFileModelAdapter::clearMessages()
{
    if (model_.errorMessage().get()) {
        model_.errorMessage().set(std::nullopt);
    }
    if (model_.informationMessage().get()) {
        model_.informationMessage().set(std::nullopt);
    }
}
