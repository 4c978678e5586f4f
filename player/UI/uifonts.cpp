/*
 * Registers substitute families for the two YaHei names, so that style sheets need no change per
 * platform.
 */
#include "uifonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace TonvaleUI {

void installFontSubstitutes()
{
    const QStringList families = QFontDatabase().families();
    const QStringList fallbacks { QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("Droid Sans Fallback") };
    for (const QString &yahei : { QStringLiteral("Microsoft YaHei"), QStringLiteral("Microsoft YaHei UI") }) {
        // Each name is checked separately, so an installed family keeps its own font while the
        // missing one gets the fallbacks.
        if (!families.contains(yahei, Qt::CaseInsensitive))
            QFont::insertSubstitutions(yahei, fallbacks);
    }
}

} // namespace TonvaleUI
