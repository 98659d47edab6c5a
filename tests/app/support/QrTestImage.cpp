/*
 * Encodes a text with libqrencode and paints its modules, enlarged, into a grayscale QImage saved
 * as PNG.
 */
#include "support/QrTestImage.h"

#include <qrencode.h>

#include <QImage>
#include <QString>

namespace iot::test {

std::string writeQrImage(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                         int scale, int margin) {
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (code == nullptr) return {};
    // The margin counts on both sides: a 21-module code at scale 6 and margin 4 gives (21 + 8) * 6
    // = 174 pixels.
    const int side = (code->width + 2 * margin) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit tells dark from light; libqrencode keeps other flags in the
            // rest.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* row = image.scanLine((y + margin) * scale + dy);
                for (int dx = 0; dx < scale; ++dx) row[(x + margin) * scale + dx] = 0;
            }
        }
    }
    QRcode_free(code);
    const auto path = (dir / (name + ".png")).string();
    if (!image.save(QString::fromStdString(path), "PNG")) return {};
    return path;
}

}  // namespace iot::test
