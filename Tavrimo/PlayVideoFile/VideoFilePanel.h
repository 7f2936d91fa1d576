#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>

class QFileDialog;

// The open panel of "Browse Files": one existing file, no folders, only the name patterns
// of video types, with its title, message and confirm button; kept above the panel's
// window. Escape or Cancel closes it with nothing chosen. Needs a widget application.
class VideoFilePanel : public QObject {
    Q_OBJECT

public:
    explicit VideoFilePanel(QObject* parent = nullptr);
    ~VideoFilePanel() override;

    // The name patterns of every video type the system knows ("*.mp4", "*.mkv", ...).
    static QStringList videoNamePatterns();

    // Opens the panel (or raises the open one); `chosen` gets the file when one is confirmed.
    // False when the application cannot show widgets.
    bool open(std::function<void(const QUrl&)> chosen);
    bool isOpen() const;

private:
    QPointer<QFileDialog> dialog_;
};
