#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

// A symbol of the panel's set (a one-colour SVG of Tavrimo/screens/assets/symbols) drawn
// in a colour at a size, regular or bold: QML's `Symbol { name: "xmark.circle"; color:
// Theme.secondaryText; pointSize: 14; bold: true }`. Its implicit size is the point size,
// square.
class SymbolImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal pointSize READ pointSize WRITE setPointSize NOTIFY pointSizeChanged)
    // Its lines about two thirds of a pixel thicker.
    Q_PROPERTY(bool bold READ bold WRITE setBold NOTIFY boldChanged)
    // Whether the set has a symbol of that name.
    Q_PROPERTY(bool exists READ exists NOTIFY nameChanged)

public:
    explicit SymbolImage(QQuickItem* parent = nullptr);

    // The resource of a symbol.
    static QString resourcePath(const QString& name);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    qreal pointSize() const { return pointSize_; }
    void setPointSize(qreal size);
    bool bold() const { return bold_; }
    void setBold(bool bold);
    bool exists() const;

    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();
    void pointSizeChanged();
    void boldChanged();

private:
    QString name_;
    QColor color_ = Qt::black;
    qreal pointSize_ = 16;
    bool bold_ = false;
};
