/*
 * Answers questions about live interface objects over a local socket, one question for each
 * connection. listenIfAsked() opens the server, read() collects a client's line as its bytes
 * arrive, and describe() builds the answer. The path's first step is looked up by name across the
 * windows, and further steps are followed as properties. A client is freed by its disconnected
 * signal, which follows the answer, an overlong request or the timeout.
 */
#include "Tavrimo/shell/InspectionChannel.h"

#include "KRVNCommon/KRVNObjCTools.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <sys/stat.h>

namespace {

// The longest request line taken; a client that sends more, or nothing within the time,
// is dropped.
constexpr qint64 kMaximumQuestionBytes = 512;
constexpr int kRequestTimeoutMs = 2000;

// Goes depth first, and the first match wins: the item itself, then its children that are no
// items, then the items inside it. A name used twice answers with whichever is met first.
QObject* findInItem(QQuickItem* item, const QString& name)
{
    if (item->objectName() == name) {
        return item;
    }
    // Objects declared inside an item that are no items themselves (controllers).
    for (QObject* child : item->children()) {
        if (!qobject_cast<QQuickItem*>(child) && child->objectName() == name) {
            return child;
        }
    }
    for (QQuickItem* child : item->childItems()) {
        if (QObject* found = findInItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

QObject* findNamed(const QString& name)
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
            if (QObject* found = findInItem(quick->contentItem(), name)) {
                return found;
            }
        }
    }
    // Widgets exist only under a QApplication; with a plain QGuiApplication the search ends with
    // the Quick windows.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == name) {
                return widget;
            }
            if (auto* found = widget->findChild<QWidget*>(name)) {
                return found;
            }
        }
    }
    return nullptr;
}

// Null stands for an unset value, Undefined for a type with no plain form, which describe() leaves
// out. A null object pointer is therefore listed as null, while one that points to an object is
// not listed. Integers are sent as doubles, exact up to 2 to the power 53.
QJsonValue plainValue(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return QJsonValue::Null;
    }
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QUrl:
        return value.toUrl().toString();
    default:
        return QJsonValue::Undefined;
    }
}

} // namespace

// Defined here and not in the header, where QLocalServer is only declared and the unique_ptr could
// not delete it.
InspectionChannel::InspectionChannel() = default;

InspectionChannel::~InspectionChannel() = default;

bool InspectionChannel::isListening() const { return server_ && server_->isListening(); }

bool InspectionChannel::listenIfAsked()
{
    const QString path = qEnvironmentVariable(kSocketVariable);
    if (path.isEmpty()) {
        // Not being asked counts as success, so true does not mean that the channel listens;
        // isListening() tells.
        return true;
    }
    // Whatever stands at the path stays: the socket is made only where nothing is (the
    // server's user-only socket is moved into place, which would replace a file).
    struct stat existing{};
    // lstat() does not follow a symbolic link, so even a link to nothing counts as something at
    // the path.
    if (::lstat(QFile::encodeName(path).constData(), &existing) == 0) {
        KRVNObjCTools::log("ERROR: the inspection channel does not replace what is at " + path.toStdString());
        return false;
    }
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        KRVNObjCTools::log("ERROR: the inspection channel cannot listen at " + path.toStdString() + ": " +
                           server_->errorString().toStdString());
        server_.reset();
        return false;
    }
    KRVNObjCTools::log("The inspection channel listens at " + path.toStdString());
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
            QTimer::singleShot(kRequestTimeoutMs, client, [client] { client->abort(); });
        }
    });
    return true;
}

void InspectionChannel::read(QLocalSocket* client)
{
    if (!client->canReadLine()) {
        if (client->bytesAvailable() > kMaximumQuestionBytes) {
            client->abort();
        }
        // A line can arrive in pieces; the bytes stay in the socket until a later readyRead
        // completes it.
        return;
    }
    const QString path = QString::fromUtf8(client->readLine(kMaximumQuestionBytes)).trimmed();
    client->write(QJsonDocument(describe(path)).toJson(QJsonDocument::Compact) + '\n');
    // Closes once the pending answer is written, where abort() would throw it away.
    client->disconnectFromServer();
}

QJsonObject InspectionChannel::describe(const QString& path)
{
    const QStringList steps = path.split(QLatin1Char('/'));
    // An empty name must not reach the search: objects without a name have an empty objectName and
    // would match.
    QObject* object = steps.front().isEmpty() ? nullptr : findNamed(steps.front());
    for (qsizetype i = 1; object && i < steps.size(); ++i) {
        // A step that names no property, or one that holds no object, gives null; the loop ends
        // and the answer is "found" false.
        object = object->property(steps[i].toUtf8().constData()).value<QObject*>();
    }
    QJsonObject answer;
    answer[QStringLiteral("found")] = object != nullptr;
    if (!object) {
        return answer;
    }
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable()) {
            continue;
        }
        const QJsonValue value = plainValue(property.read(object));
        if (!value.isUndefined()) {
            answer[QString::fromLatin1(property.name())] = value;
        }
    }
    QRect onScreen;
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        const QPointF origin = item->mapToGlobal(QPointF(0, 0));
        onScreen = QRectF(origin, QSizeF(item->width(), item->height())).toRect();
    } else if (auto* widget = qobject_cast<QWidget*>(object)) {
        onScreen = QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    } else {
        // Controllers and other objects without a place on the screen get no rectangle.
        return answer;
    }
    answer[QStringLiteral("screenX")] = onScreen.x();
    answer[QStringLiteral("screenY")] = onScreen.y();
    answer[QStringLiteral("screenWidth")] = onScreen.width();
    answer[QStringLiteral("screenHeight")] = onScreen.height();
    return answer;
}
