#pragma once

#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>

// A picture of the program's resources (an SVG, e.g. "qrc:/Tavrimo/About/AboutBox.svg")
// drawn in full colour, as large as the item allows with its proportions kept, centred:
// QML's `Picture { source: "qrc:/..." }`. Its implicit size is the picture's own.
//
// The panel draws its pictures this way rather than with Qt Quick's Image: an Image's
// texture stays in the scene graph's cache, and a window that closes while one is shown
// never releases it.
class PictureImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    // Whether the source is a picture that can be drawn.
    Q_PROPERTY(bool valid READ valid NOTIFY sourceChanged)
    // Where the picture is drawn, in the item's coordinates (empty when not valid).
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged)

public:
    explicit PictureImage(QQuickItem* parent = nullptr);

    QString source() const { return source_; }
    void setSource(const QString& source);
    bool valid() const { return ownSize_.isValid() && !ownSize_.isEmpty(); }
    QRectF paintedRect() const;

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void paintedRectChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    // The file of a source: "qrc:/x" and ":/x" are the resource ":/x".
    QString filePath() const;

    QString source_;
    QSizeF ownSize_;
};
