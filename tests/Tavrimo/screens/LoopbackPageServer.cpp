/*
 * Serves pages from the Qt resources over HTTP on a loopback port. Each socket hands its bytes to
 * answer(), which gathers them until the request head is complete, then writes one response and
 * closes. It is driven by signals, so requests are answered only while events are processed.
 */
#include "tests/Tavrimo/screens/LoopbackPageServer.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

LoopbackPageServer::LoopbackPageServer(QObject* parent) : QObject(parent)
{
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        }
    });
    // Port 0 lets the system pick a free port; url() reads the chosen one back.
    server_.listen(QHostAddress::LocalHost, 0);
}

QString LoopbackPageServer::url(const QString& name) const
{
    if (!server_.isListening()) {
        return {};
    }
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(name);
}

void LoopbackPageServer::answer(QTcpSocket* socket)
{
    // The request head; its first line names the page.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    // A head may arrive in several pieces, so what came so far stays with its own socket.
    socket->setProperty("head", head);
    if (!head.contains("\r\n\r\n")) {
        return;
    }
    const QList<QByteArray> request = head.left(head.indexOf("\r\n")).split(' ');
    const QString path = request.size() == 3 ? QUrl(QString::fromLatin1(request[1])).path() : QString();
    QFile page(QStringLiteral(":/tests/Tavrimo/screens/pages") + path);
    QByteArray status = "404 Not Found";
    QByteArray body = "not found";
    if (request.value(0) == "GET" && !path.contains("..") && page.open(QIODevice::ReadOnly)) {
        status = "200 OK";
        body = page.readAll();
    }
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Closes after the pending bytes are written, so the body is not cut short.
    socket->disconnectFromHost();
}
