#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>

class QFileDialog;

// The open panel of "Browse Files": one existing file, no folders, only the name patterns
// of video types, with its title, message and confirm button; kept above the panel's
// window. It opens in the folder of the last file played, else in the user's videos
// folder. Escape or Cancel closes it with nothing chosen. Needs a widget application.
class VideoFilePanel : public QObject {
    Q_OBJECT

public:
    // The setting that holds the folder of the last file handed over to play.
    static constexpr const char* kLastFolderKey = KRVNSettingsKeys::kLastVideoFileFolder;

    explicit VideoFilePanel(QObject* parent = nullptr);
    ~VideoFilePanel() override;

    // The name patterns of every video type the system knows ("*.mp4", "*.mkv", ...).
    static QStringList videoNamePatterns();

    // Where the panel opens: `lastFolder` while it is a folder, else the user's videos
    // folder (XDG_VIDEOS_DIR of the user's folders, ~/Videos by default) when it exists,
    // else the home folder.
    static QString startFolder(const QString& lastFolder);
    // Notes the folder of a file handed over to play, for the next opening.
    static void rememberFolderOf(const QString& file);

    // Opens the panel (or raises the open one); `chosen` gets the file when one is confirmed.
    // False when the application cannot show widgets.
    bool open(std::function<void(const QUrl&)> chosen);
    bool isOpen() const;

private:
    QPointer<QFileDialog> dialog_;
};
