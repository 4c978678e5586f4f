#include "util.h"

#include "Settings/settings.h"

#include <QCoreApplication>
#include <QTranslator>

bool Util::installEnglishTranslation(const Settings &settings, QTranslator *translator)
{
    if (!settings.getUseEnglish())
        return false;
    if (!translator->load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")))
        return false;
    return QCoreApplication::installTranslator(translator);
}
