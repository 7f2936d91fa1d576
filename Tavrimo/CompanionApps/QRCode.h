#pragma once

#include <QString>

#include <optional>
#include <vector>

// A QR code as a square of modules, the quiet zone of four light modules on every side
// included: encoded from a text's UTF-8 bytes at error-correction level M.
class QRCode {
public:
    static constexpr int kQuietZone = 4;

    // None when the text is empty or too long for any QR code.
    static std::optional<QRCode> encode(const QString& text);

    // Modules per side, the quiet zone included.
    int size() const { return size_; }
    // Whether the module at column x and row y is dark; false outside the square.
    bool isDark(int x, int y) const;

private:
    int size_ = 0;
    std::vector<bool> dark_;
};
