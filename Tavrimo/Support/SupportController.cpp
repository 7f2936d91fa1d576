/*
 * Takes an e-mail address and a description from a form, builds a text report and hands it to a
 * sender. submit() checks the input and lets a pool thread gather the system profile; the report
 * comes back to the main thread for send(), and the sender's answer is queued there for finish().
 * Two flags, isSubmitting_ and isSubmitted_, decide whether submit() starts anything. The profile
 * source and the sender are process-wide hooks that can be replaced.
 */
#include "Tavrimo/Support/SupportController.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNTools.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <mutex>

namespace {

// Guards the two hooks below. They are copied out under the lock and called after its release, so
// a slow hook does not hold up a setter.
std::mutex hooksMutex;
SupportController::ProfileSource profileSource;
SupportController::Sender reportSender;

SupportController::ProfileSource currentProfileSource()
{
    std::lock_guard lock(hooksMutex);
    if (profileSource) {
        return profileSource;
    }
    return [] { return platform::AppDelegate::systemProfileInfo(); };
}

SupportController::Sender currentSender()
{
    std::lock_guard lock(hooksMutex);
    if (reportSender) {
        return reportSender;
    }
    return [](const std::string& report, const std::string& email, SupportController::Completion completion) {
        KRVNLogger::instance().sendLogFile(report, email, std::move(completion));
    };
}

platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

} // namespace

// An empty function brings the default source back; setSender() works the same way.
void SupportController::setProfileSource(ProfileSource source)
{
    std::lock_guard lock(hooksMutex);
    profileSource = std::move(source);
}

void SupportController::setSender(Sender newSender)
{
    std::lock_guard lock(hooksMutex);
    reportSender = std::move(newSender);
}

SupportController::SupportController(QObject* parent)
    : QObject(parent), email_(QString::fromStdString(defaults().stringForKey(kEmailKey)))
{
}

void SupportController::setEmail(const QString& email)
{
    // Ends the round trip when a two-way binding writes the same text back, and spares a settings
    // write.
    if (email == email_) {
        return;
    }
    email_ = email;
    // Kept at once, valid or not, sent or not.
    defaults().setString(kEmailKey, email_.toStdString());
    emit emailChanged();
}

void SupportController::setIssueDescription(const QString& description)
{
    if (description == issueDescription_) {
        return;
    }
    issueDescription_ = description;
    emit issueDescriptionChanged();
}

QString SupportController::contactHint() const
{
    // The setting goes before the built-in address and is read at each call, so a change shows the
    // next time the hint is asked for.
    std::string address = defaults().stringForKey(kSupportEmailKey);
    if (address.empty()) {
        address = kDefaultSupportEmail;
    }
    return LocalizedString::tr("If you wish to contact support, please send a message on Facebook or e-mail to ") +
           QString::fromStdString(address);
}

void SupportController::setFocusedField(Field field)
{
    if (field == focusedField_) {
        return;
    }
    focusedField_ = field;
    emit focusedFieldChanged();
}

// With an address already stored, the focus starts in the field still to be filled.
void SupportController::appear() { setFocusedField(email_.isEmpty() ? EmailField : DescriptionField); }

// Signals even when nothing changed, so a repeated mistake announces its message again.
void SupportController::setFeedback(const QString& message, bool isError)
{
    feedbackMessage_ = message;
    feedbackIsError_ = isError;
    emit feedbackChanged();
}

void SupportController::submit()
{
    // A report under way or already sent ends the call. After a failure finish() clears the first
    // flag and leaves the second unset, so another try gets through.
    if (isSubmitting_ || isSubmitted_) {
        return;
    }
    // The address is checked first: with both fields wrong, the user gets this message and this
    // focus, and hears about the description on the next try.
    if (!KRVNTools::isValidEmail(email_.toStdString())) {
        setFeedback(LocalizedString::tr("Please enter a valid e-mail address. This enables us to identify your "
                                        "submission and answer by e-mail if necessary.",
                                        "DiagnosticView"),
                    true);
        setFocusedField(EmailField);
        return;
    }
    if (issueDescription_.isEmpty()) {
        setFeedback(LocalizedString::tr("Please explain what issue you need our assistance with.", "DiagnosticView"),
                    true);
        setFocusedField(DescriptionField);
        return;
    }
    // Busy from here on, so that the profile's gathering cannot be started twice; the
    // message clears so that the contact hint shows, its colour and the focus stay.
    isSubmitting_ = true;
    feedbackMessage_.clear();
    emit feedbackChanged();
    emit stateChanged();

    // Copied before leaving the main thread: the worker must not read the members, which the
    // setters can still change.
    const std::string email = email_.toStdString();
    const std::string description = issueDescription_.toStdString();
    QPointer<SupportController> self(this);
    ProfileSource source = currentProfileSource();
    QThreadPool::globalInstance()->start([self, source, email, description] {
        // The source runs on the pool thread, so a slow one does not freeze the form; a
        // replacement hook must be able to run there.
        std::string report = reportText(email, description, source());
        // Queued to the application object, since the form may be gone by now. The worker carries
        // the guarded pointer along untested; it is looked at where the queued step runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, report = std::move(report)] {
                if (self) {
                    self->send(report);
                }
            },
            Qt::QueuedConnection);
    });
}

void SupportController::send(const std::string& report)
{
    QPointer<SupportController> self(this);
    // The answer may come after the form has gone, so the completion holds the guarded pointer and
    // not `this`.
    currentSender()(report, email_.toStdString(), [self](bool sent) {
        // Any thread: the answer goes to the main thread, where a closed form drops it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, sent] {
                if (self) {
                    self->finish(sent);
                }
            },
            Qt::QueuedConnection);
    });
}

// Leads to finish() as the sender's completion does. It is queued even from the form's own thread,
// so the caller returns before the state changes.
void SupportController::handleSubmitResult(bool success)
{
    QPointer<SupportController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, success] {
            if (self) {
                self->finish(success);
            }
        },
        Qt::QueuedConnection);
}

// Both flags are set before the signals go out, so a listener that reads the state on
// feedbackChanged already sees the outcome.
void SupportController::finish(bool success)
{
    isSubmitting_ = false;
    if (success) {
        isSubmitted_ = true;
        setFeedback(LocalizedString::tr("Your diagnostic information has been submitted", "DiagnosticView") +
                        QStringLiteral("\n\n") +
                        LocalizedString::format(
                            LocalizedString::tr("We will analyze it and reply as soon as possible to the e-mail "
                                                "address %@\n\nIf this e-mail is incorrect, we will not be able to "
                                                "reply! Please submit again in that case.",
                                                "DiagnosticView"),
                            email_),
                    false);
    } else {
        setFeedback(LocalizedString::tr("Sorry, something went wrong!", "DiagnosticView") + QStringLiteral("\n") +
                        LocalizedString::tr("Sorry, your diagnostic information did not reach us! Please try "
                                            "resending the diagnostic information.\n\nIf you are not connected to "
                                            "the internet, please connect to the internet and try again.",
                                            "DiagnosticView"),
                    true);
    }
    emit stateChanged();
}

void SupportController::contactSupportOnFacebook() const
{
    // A missing link ends the call quietly; a malformed one is logged below.
    const std::string page = platform::AppDelegate::applicationFacebookPageLink().value_or("");
    if (page.empty()) {
        return;
    }
    // A web page only: the address is a setting, and the browser is no place for others.
    const QUrl url(QString::fromStdString(page), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        KRVNLog(nullptr, "ERROR: The support page address is no web address: {}", page);
        return;
    }
    UrlOpener::shared().openURL(page);
}

// Works from its arguments and process-wide information, not from a form's members, which lets
// submit() call it on the pool thread.
std::string SupportController::reportText(const std::string& email, const std::string& description,
                                           const std::optional<std::string>& profile)
{
    // A missing key gives an empty text and its line stays: without both version keys the line
    // ends in "()". The product and system lines are left out instead when their value is missing.
    const auto info = [](const char* key) { return platform::Bundle::infoString(key).value_or(""); };
    std::string report;
    if (const std::string name = platform::AppDelegate::applicationName(); !name.empty()) {
        report += "Product:  " + name + "\n";
    }
    report += "Version:  " + info("CFBundleShortVersionString") + " (" + info("CFBundleVersion") + ")\n";
    report += "Build ID:  " + info("VUZBuildID") + "\n";
    if (const auto system = platform::AppDelegate::macOSVersion()) {
        report += "Operating system:  " + *system + "\n";
    }
    report += "User e-mail:  " + email + "\n";
    report += "\n***** User description: *****\n";
    report += description;
    report += "\n\n***** System Information: *****\n";
    // Without a profile the heading stands with nothing under it, and the report is still
    // returned.
    report += profile.value_or("");
    return report;
}
