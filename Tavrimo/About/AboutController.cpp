/*
 * Fills the about screen's texts from the application name, the bundle's version entries and
 * today's year, and copies name and version as one line. The constructor sets all three strings,
 * and nothing here changes them later, which the CONSTANT properties require.
 */
#include "Tavrimo/About/AboutController.h"

#include "Tavrimo/runtime/LocalizedString.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"

#include <QClipboard>
#include <QDate>
#include <QGuiApplication>

AboutController::AboutController(QObject* parent)
    : QObject(parent),
      appName_(QString::fromStdString(platform::AppDelegate::applicationName())),
      versionString_(LocalizedString::format(LocalizedString::tr("Version %@ (%@)", "AboutView"),
                                             platform::Bundle::infoString("CFBundleShortVersionString").value_or(""),
                                             platform::Bundle::infoString("CFBundleVersion").value_or(""))),
      copyrightString_(copyrightFor(QDate::currentDate().year()))
{
}

QString AboutController::copyrightFor(int year)
{
    // One pass over the text, so that neither value's own "%" is read as a placeholder.
    return LocalizedString::tr("Copyright © %1 %2", "DynamicCopyright")
        .arg(QString::number(year), QString::fromLatin1(kCopyrightHolder));
}

void AboutController::copyVersionInfo() const
{
    // Without a clipboard the call does nothing, and the caller is not told.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        return;
    }
    clipboard->clear();
    clipboard->setText(appName_ + QStringLiteral(", ") + versionString_);
}
