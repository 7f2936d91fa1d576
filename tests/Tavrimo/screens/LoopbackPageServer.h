#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

// A small HTTP server on 127.0.0.1 for the web pages that screens show in tests and in the
// screenshot tour: GET /<name> answers the page of that name among the bench's pages
// (qrc:/tests/Tavrimo/screens/pages/), 404 for anything else. Main thread.
class LoopbackPageServer final : public QObject {
    Q_OBJECT

public:
    explicit LoopbackPageServer(QObject* parent = nullptr);

    // The page's address ("http://127.0.0.1:<port>/<name>"); empty when the server could
    // not listen.
    QString url(const QString& name) const;

private:
    void answer(class QTcpSocket* socket);

    QTcpServer server_;
};
