/*
 * Encodes a text as a QR code and copies its modules into an image, black for dark and white for
 * light.
 */
#include "qrpixmap.h"

#include <QDebug>
#include <QImage>
#include <qrcodegen/qrcodegen.hpp>

#include <optional>

namespace TonvaleUI {
QPixmap makeQrPixmap(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    // QrCode has no default constructor, so the optional lets it be declared here and filled
    // inside the try.
    std::optional<qrcodegen::QrCode> code;
    try {
        const std::vector<qrcodegen::QrSegment> segments = qrcodegen::QrSegment::makeSegments(bytes.constData());
        // Mask -1 lets the library choose the pattern; the smallest version that fits is taken.
        code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::HIGH, qrcodegen::QrCode::MIN_VERSION,
            qrcodegen::QrCode::MAX_VERSION, -1, true);
    } catch (const std::exception &e) {
        // Only a text beyond the largest QR version gets here.
        qWarning() << "makeQrPixmap failed:" << e.what() << "length" << bytes.size();
        return QPixmap();
    }

    const int size = code->getSize();
    QImage image(size, size, QImage::Format_RGB888);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
            image.setPixel(x, y, code->getModule(x, y) ? 0xFF000000u : 0xFFFFFFFFu);
    }
    return QPixmap::fromImage(image);
}
} // namespace TonvaleUI
