/*
 * Shows a file dialog without blocking the caller and passes the confirmed file to a callback as a
 * local file URL. open() builds the dialog, with its filter from the system's MIME types and its
 * folder from the settings. The dialog deletes itself once closed, which resets dialog_ and lets
 * the next open() build a new one. Choosing a file does not note its folder here;
 * rememberFolderOf() has to be called for that.
 */
#include "Tavrimo/PlayVideoFile/VideoFilePanel.h"

#include "Tavrimo/runtime/LocalizedString.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMimeDatabase>
#include <QStandardPaths>

#include <algorithm>

namespace {

constexpr const char* kComment = "OpenVideoFilePanel";

} // namespace

VideoFilePanel::VideoFilePanel(QObject* parent) : QObject(parent) {}

VideoFilePanel::~VideoFilePanel()
{
    // The dialog has no parent that would delete it, so one still open goes here; the pointer is
    // null if it has already deleted itself.
    if (dialog_) {
        delete dialog_.data();
    }
}

QStringList VideoFilePanel::videoNamePatterns()
{
    QStringList patterns;
    const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
    for (const QMimeType& type : types) {
        if (type.name().startsWith(QLatin1String("video/"))) {
            patterns << type.globPatterns();
        }
    }
    // Several types can share a pattern, and the filter needs each just once.
    patterns.removeDuplicates();
    patterns.sort();
    return patterns;
}

QString VideoFilePanel::startFolder(const QString& lastFolder)
{
    // The remembered folder may have been removed since it was stored.
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir()) {
        return lastFolder;
    }
    // Qt reads the user's folders file ($XDG_CONFIG_HOME/user-dirs.dirs) for this one.
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!videos.isEmpty() && QFileInfo(videos).isDir()) {
        return videos;
    }
    return QDir::homePath();
}

void VideoFilePanel::rememberFolderOf(const QString& file)
{
    // "/films/a.mkv" stores "/films"; a relative name is resolved against the current folder
    // first.
    const QString folder = QFileInfo(file).absolutePath();
    if (!file.isEmpty() && !folder.isEmpty()) {
        platform::UserDefaults::standardUserDefaults().setString(kLastFolderKey, folder.toStdString());
    }
}

// A closed dialog can exist a little longer, until its deferred deletion, so the pointer alone
// does not tell.
bool VideoFilePanel::isOpen() const { return dialog_ && dialog_->isVisible(); }

bool VideoFilePanel::open(std::function<void(const QUrl&)> chosen)
{
    // Qt aborts the program when a widget is made without a QApplication.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        qWarning("The file panel needs a widget application");
        return false;
    }
    // The open dialog keeps the callback it was opened with; the one passed now is not used.
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return true;
    }
    auto* dialog = new QFileDialog(nullptr, LocalizedString::tr("Open a movie file", kComment));
    dialog_ = dialog;
    dialog->setObjectName(QStringLiteral("videoFilePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Our own dialog, so that the message and the window's level are ours on every desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Patterns parted by spaces, such as "*.mkv *.mp4", form a single filter entry.
    dialog->setNameFilter(videoNamePatterns().join(QLatin1Char(' ')));
    dialog->setDirectory(startFolder(
        QString::fromStdString(platform::UserDefaults::standardUserDefaults().stringForKey(kLastFolderKey))));
    dialog->setLabelText(QFileDialog::Accept, LocalizedString::tr("Open", kComment));
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        // The message on a row of its own above the dialog's rows.
        struct Placed {
            QLayoutItem* item;
            int row, column, rows, columns;
        };
        QList<Placed> placed;
        // takeAt(0) moves the later items down, so index 0 is read until the grid is empty. The
        // position is fetched first, as it is lost with the item.
        while (grid->count() > 0) {
            Placed entry{};
            grid->getItemPosition(0, &entry.row, &entry.column, &entry.rows, &entry.columns);
            entry.item = grid->takeAt(0);
            placed << entry;
        }
        int columns = 1;
        for (const Placed& entry : placed) {
            // Row 0 becomes row 1, leaving the top free. An item at column 1 that spans 2 makes
            // the message span 3 columns.
            grid->addItem(entry.item, entry.row + 1, entry.column, entry.rows, entry.columns);
            columns = std::max(columns, entry.column + entry.columns);
        }
        auto* message = new QLabel(LocalizedString::tr("Please select a movie file to show on TV.", kComment));
        message->setObjectName(QStringLiteral("videoFilePanelMessage"));
        message->setWordWrap(true);
        grid->addWidget(message, 0, 0, 1, columns);
    }
    connect(dialog, &QFileDialog::fileSelected, this, [chosen = std::move(chosen)](const QString& file) {
        if (!file.isEmpty() && chosen) {
            chosen(QUrl::fromLocalFile(file));
        }
    });
    dialog->open();
    return true;
}
