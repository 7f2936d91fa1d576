#pragma once

#include <QObject>
#include <QString>

// What the about screen shows and does: the application's name, its version line and the
// copyright notice, computed once when the screen is made (a screen left open across New
// Year keeps the old year until it is made again), and the copy of name and version to the
// clipboard. Main thread only.
class AboutController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString versionString READ versionString CONSTANT)
    Q_PROPERTY(QString copyrightString READ copyrightString CONSTANT)

public:
    // Who holds the copyright of the program.
    static constexpr const char* kCopyrightHolder = "Korvane";

    explicit AboutController(QObject* parent = nullptr);

    QString appName() const { return appName_; }
    // "Version <short version> (<build>)", each part empty when the bundle lacks it.
    QString versionString() const { return versionString_; }
    // "Copyright © <year> Korvane", the year when the screen was made.
    QString copyrightString() const { return copyrightString_; }

    // The notice for a given year.
    static QString copyrightFor(int year);

    // Replaces the clipboard's contents with one plain text: "<name>, <version line>".
    Q_INVOKABLE void copyVersionInfo() const;

private:
    QString appName_;
    QString versionString_;
    QString copyrightString_;
};
