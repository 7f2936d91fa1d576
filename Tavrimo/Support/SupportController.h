#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

// The support form: the user's e-mail address (kept in the settings on every edit, so that
// it is filled in the next time), the description of the problem, and the upload of both
// with a profile of the computer and the program's log. The outcome shows in the form:
// a red message for what must be mended, the contact hint while there is nothing to say.
//
// States: editing (neither flag), sending (isSubmitting: the inputs stay editable, Submit
// is replaced by a busy indicator), submitted (isSubmitted: only the success message and
// Close remain). The profile is gathered off the main thread; the form is busy from the
// moment a valid Submit starts. A form closed while sending drops the upload's answer.
// Main thread only.
class SupportController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString issueDescription READ issueDescription WRITE setIssueDescription NOTIFY issueDescriptionChanged)
    Q_PROPERTY(QString feedbackMessage READ feedbackMessage NOTIFY feedbackChanged)
    Q_PROPERTY(bool feedbackIsError READ feedbackIsError NOTIFY feedbackChanged)
    Q_PROPERTY(QString contactHint READ contactHint CONSTANT)
    Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY stateChanged)
    Q_PROPERTY(bool isSubmitted READ isSubmitted NOTIFY stateChanged)
    Q_PROPERTY(Field focusedField READ focusedField WRITE setFocusedField NOTIFY focusedFieldChanged)

public:
    enum Field { NoField, EmailField, DescriptionField };
    Q_ENUM(Field)

    static constexpr const char* kEmailKey = KRVNSettingsKeys::kDiagnosticUserEmail;
    // The maker's support address in the contact hint, a setting (the Messenger page is
    // the application's, platform::AppDelegate::applicationFacebookPageLink).
    static constexpr const char* kSupportEmailKey = KRVNSettingsKeys::kSupportEmailAddress;
    static constexpr const char* kDefaultSupportEmail = "support@korvanetv.com";

    // What gathers the computer's profile (run off the main thread) and what uploads a
    // report: the system's and the process logger's unless replaced (tests).
    using ProfileSource = std::function<std::optional<std::string>()>;
    using Completion = std::function<void(bool sent)>;
    using Sender = std::function<void(const std::string& report, const std::string& email, Completion completion)>;
    static void setProfileSource(ProfileSource source);
    static void setSender(Sender sender);

    explicit SupportController(QObject* parent = nullptr);

    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString issueDescription() const { return issueDescription_; }
    void setIssueDescription(const QString& description);
    QString feedbackMessage() const { return feedbackMessage_; }
    bool feedbackIsError() const { return feedbackIsError_; }
    QString contactHint() const;
    bool isSubmitting() const { return isSubmitting_; }
    bool isSubmitted() const { return isSubmitted_; }
    Field focusedField() const { return focusedField_; }
    void setFocusedField(Field field);

    // The screen appears: the focus goes to the description when an address is known,
    // else to the address.
    Q_INVOKABLE void appear();
    // Checks the inputs, then gathers the profile and uploads the report.
    Q_INVOKABLE void submit();
    // The upload's answer; may be called on any thread.
    void handleSubmitResult(bool success);
    // Opens the maker's Messenger page in the browser.
    Q_INVOKABLE void contactSupportOnFacebook() const;

    // The report sent with the log: the product and its version, the system, the address,
    // the description as typed, then the profile (nothing when there is none).
    static std::string reportText(const std::string& email, const std::string& description,
                                  const std::optional<std::string>& profile);

signals:
    void emailChanged();
    void issueDescriptionChanged();
    void feedbackChanged();
    void stateChanged();
    void focusedFieldChanged();

private:
    void setFeedback(const QString& message, bool isError);
    void send(const std::string& report);
    void finish(bool success);

    QString email_;
    QString issueDescription_;
    QString feedbackMessage_;
    bool feedbackIsError_ = false;
    bool isSubmitting_ = false;
    bool isSubmitted_ = false;
    Field focusedField_ = NoField;
};
