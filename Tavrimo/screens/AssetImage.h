#pragma once

#include <QQuickPaintedItem>
#include <QString>

// An image of the panel's set (a full-colour SVG of Tavrimo/screens/assets/images), drawn
// at the item's size, its aspect kept and centred: QML's `AssetImage { name: "info-blue" }`.
// Drawn by the SVG renderer straight onto the item, outside Qt Quick's image cache.
class AssetImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // Whether the set has an image of that name.
    Q_PROPERTY(bool exists READ exists NOTIFY nameChanged)

public:
    explicit AssetImage(QQuickItem* parent = nullptr);

    // The resource of an image.
    static QString resourcePath(const QString& name);

    QString name() const { return name_; }
    void setName(const QString& name);
    bool exists() const;

    void paint(QPainter* painter) override;

signals:
    void nameChanged();

private:
    QString name_;
};
