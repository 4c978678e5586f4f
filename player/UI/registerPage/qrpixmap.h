#pragma once

#include <QPixmap>
#include <QString>

namespace TonvaleUI {
// The QR code of text (taken in the local 8-bit encoding), error correction
// HIGH, one pixel per module and no quiet zone: the caller places it on a
// light background and scales it with nearest-neighbour sampling so that the
// modules stay sharp. A null pixmap for a text beyond the largest QR version.
// Here, beside the page that shows it, so that the core library needs no
// image types for it.
QPixmap makeQrPixmap(const QString &text);
} // namespace TonvaleUI
