/*
 * Wraps the qrencode library: encode() copies the library's symbol into a larger square with a
 * light border, and isDark() reads that copy.
 */
#include "Tavrimo/CompanionApps/QRCode.h"

#include <qrencode.h>

#include <memory>

std::optional<QRCode> QRCode::encode(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    // Version 0: the smallest symbol that holds the data.
    std::unique_ptr<QRcode, void (*)(QRcode*)> symbol(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    // The library returns null on failure, such as for a text too long for any symbol.
    if (!symbol || symbol->width <= 0) {
        return std::nullopt;
    }
    QRCode code;
    const int width = symbol->width;
    // A symbol 21 modules wide gives 21 + 2 * 4 = 29 per side, and its first module lands at index
    // 4 * 29 + 4 = 120.
    code.size_ = width + 2 * kQuietZone;
    code.dark_.assign(static_cast<size_t>(code.size_) * static_cast<size_t>(code.size_), false);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lowest bit of each byte is the module's colour (1 dark).
            if ((symbol->data[y * width + x] & 1) != 0) {
                code.dark_[static_cast<size_t>((y + kQuietZone) * code.size_ + x + kQuietZone)] = true;
            }
        }
    }
    return code;
}

bool QRCode::isDark(int x, int y) const
{
    // Without this check a column past the edge would read the next row.
    if (x < 0 || y < 0 || x >= size_ || y >= size_) {
        return false;
    }
    return dark_[static_cast<size_t>(y * size_ + x)];
}
