/*
 * Reads the bundled help text while the object is being built and turns the help's two actions
 * into screen changes. The constructor QML uses takes the process-wide environment, fills its
 * empty members with the application's device layer and log, and only then loads the text, since a
 * failed load reports through that log. The text is not read again during the object's life.
 */
#include "Tavrimo/TVDetectionHelp/TVDetectionHelp.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "platform/Bundle.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

namespace {

// A function-local static is made on first use, so it doesn't depend on the order in which other
// files' globals are initialized.
std::optional<TVDetectionHelp::Environment>& configuredEnvironment()
{
    static std::optional<TVDetectionHelp::Environment> environment;
    return environment;
}

// Only empty members are filled, so a caller can replace one function and keep the other's
// default. Afterwards both can be called without a check, as scanAgain() does.
TVDetectionHelp::Environment completed(TVDetectionHelp::Environment environment)
{
    if (!environment.reloadDevices) {
        environment.reloadDevices = &KorvaneTV::reloadDevices;
    }
    if (!environment.log) {
        environment.log = [](const std::string& line) { KRVNObjCTools::log(line); };
    }
    return environment;
}

} // namespace

void TVDetectionHelp::setEnvironment(std::optional<Environment> environment)
{
    configuredEnvironment() = std::move(environment);
}

std::optional<QString> TVDetectionHelp::loadHelpText(const std::function<void(const std::string&)>& log)
{
    const std::string failure = std::string("TVDetectionHelp.TVDetectionHelp ERROR :  Failed to read the bundled file \"") +
                                kResourceName + "." + kResourceType + "\"";
    const auto path = platform::Bundle::pathForResource(kResourceName, kResourceType);
    if (!path) {
        log(failure);
        return std::nullopt;
    }
    QFile file(QString::fromStdString(path->string()));
    if (!file.open(QIODevice::ReadOnly)) {
        log(failure + " with error: " + file.errorString().toStdString());
        return std::nullopt;
    }
    // readAll() returns whatever it got and can't signal a failure itself, so the file's error
    // state is asked afterwards; otherwise a partly read text would pass as complete.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        log(failure + " with error: " + file.errorString().toStdString());
        return std::nullopt;
    }
    // Strict: a byte sequence that is not UTF-8 fails the whole text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so hasError() means something only after
    // it. Being stateless, the decoder also counts a character cut off at the end of the file as
    // an error.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        log(failure + " with error: the file is not valid UTF-8 text");
        return std::nullopt;
    }
    return text;
}

TVDetectionHelp::TVDetectionHelp(QObject* parent)
    : TVDetectionHelp(configuredEnvironment().value_or(Environment{}), parent)
{
}

TVDetectionHelp::TVDetectionHelp(Environment environment, QObject* parent)
    : QObject(parent), environment_(completed(std::move(environment)))
{
    helpText_ = loadHelpText(environment_.log);
}

void TVDetectionHelp::setScreen(ScreenBinding* screen)
{
    if (screen == screen_) {
        return;
    }
    screen_ = screen;
    Q_EMIT screenChanged();
}

void TVDetectionHelp::scanAgain()
{
    // The scan starts even when no screen is bound; only the navigation needs one.
    environment_.reloadDevices();
    if (screen_) {
        screen_->showMain();
    }
}

void TVDetectionHelp::contactSupport()
{
    if (screen_) {
        screen_->assign(WidgetScreen::Support);
    }
}
