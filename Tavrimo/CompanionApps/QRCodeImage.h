#pragma once

#include "Tavrimo/CompanionApps/QRCode.h"

#include <QQuickPaintedItem>

#include <optional>

// A QR code drawn in the largest square that fits the item, centred: each module a block of
// whole pixels in black or white, with no smoothing, so that the square holds those two
// colours only at any size. Nothing is drawn while the text cannot be encoded.
class QRCodeImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY textChanged)
    // The square drawn, in the item's coordinates (empty without a code).
    Q_PROPERTY(QRectF codeRect READ codeRect NOTIFY codeRectChanged)

public:
    explicit QRCodeImage(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    bool hasCode() const { return code_.has_value(); }
    QRectF codeRect() const;

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void codeRectChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QString text_;
    std::optional<QRCode> code_;
};
