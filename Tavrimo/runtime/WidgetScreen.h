#pragma once

#include <QMetaType>
#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <optional>

// One screen of the panel: which screen (its case) and, for the bulletin, the page it shows.
// Two screens are equal when they are the same case and, for the bulletin, show the same
// page. Every screen's content gets a frame of its contentSize inside the panel's card.
//
// QML reads a screen's `kind`, `url` and `contentSize`, and compares kinds with the cases
// of the registered enumeration (`WidgetScreen.About`).
class WidgetScreen {
    Q_GADGET
    Q_PROPERTY(Case kind READ kind CONSTANT)
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(QSize contentSize READ contentSize CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)

public:
    // QML reaches enumerators by capitalised names only.
    enum Case { Bulletin, Main, Support, IOSVersion, AndroidVersion, About, TVDetectionHelp };
    Q_ENUM(Case)
    static constexpr Case kCases[] = {Bulletin, Main, Support, IOSVersion, AndroidVersion, About, TVDetectionHelp};

    static WidgetScreen bulletin(const QUrl& url) { return WidgetScreen(Bulletin, url); }
    static WidgetScreen main() { return WidgetScreen(Main); }
    static WidgetScreen support() { return WidgetScreen(Support); }
    static WidgetScreen iOSVersion() { return WidgetScreen(IOSVersion); }
    static WidgetScreen androidVersion() { return WidgetScreen(AndroidVersion); }
    static WidgetScreen about() { return WidgetScreen(About); }
    static WidgetScreen tvDetectionHelp() { return WidgetScreen(TVDetectionHelp); }

    // The main screen (a value type needs one to start from).
    WidgetScreen() = default;
    // A screen of that case; a URL counts for the bulletin only.
    explicit WidgetScreen(Case kind, const QUrl& url = {});

    Case kind() const { return kind_; }
    QUrl url() const { return url_; }
    QSize contentSize() const { return contentSize(kind_); }
    // The case's name as the program writes it ("main", "iOSVersion", "tvDetectionHelp").
    QString name() const { return name(kind_); }

    static QSize contentSize(Case kind);
    static QString name(Case kind);
    // The case of that name; none for a name of no case.
    static std::optional<Case> caseNamed(const QString& name);

    bool operator==(const WidgetScreen& other) const { return kind_ == other.kind_ && url_ == other.url_; }
    bool operator!=(const WidgetScreen& other) const { return !(*this == other); }

private:
    Case kind_ = Main;
    QUrl url_; // empty but for the bulletin
};

Q_DECLARE_METATYPE(WidgetScreen)
