#pragma once

#include <QImage>
#include <QQuickPaintedItem>

// A picture held in memory (a file's thumbnail), drawn scaled to fit the item with its shape
// kept, centred, in rounded corners. Its implicit size is the picture's.
class ThumbnailImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)

public:
    explicit ThumbnailImage(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void setImage(const QImage& image);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void imageChanged();
    void radiusChanged();

private:
    QImage image_;
    qreal radius_ = 0;
};
