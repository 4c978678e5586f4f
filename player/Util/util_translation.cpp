/*
 * Installs the English catalogue from Qt's resources on request; the application does not take
 * ownership of the translator.
 */
#include "util.h"

#include <QCoreApplication>
#include <QTranslator>

bool Util::installEnglishTranslation(bool useEnglish, QTranslator *translator)
{
    if (!useEnglish)
        return false;
    if (!translator->load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")))
        return false;
    return QCoreApplication::installTranslator(translator);
}
