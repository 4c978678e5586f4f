#include "inifilecheck.h"

#include "Util/durablefile.h"
#include "Util/safeini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextCodec>

namespace {

// Larger than any settings file this program writes; a file this big is not
// one of ours.
const qint64 kMaxIniBytes = 4 * 1024 * 1024;

// Whether the nearest existing ancestor of path is a folder: a path running
// through a file can be neither read nor created.
bool reachable(const QString &path)
{
    QFileInfo ancestor(QFileInfo(path).absolutePath());
    while (!ancestor.exists() && !ancestor.isRoot()) {
        const QString parent = ancestor.absolutePath();
        if (parent == ancestor.absoluteFilePath())
            break;
        ancestor = QFileInfo(parent);
    }
    return ancestor.isDir();
}

bool isText(const QByteArray &bytes)
{
    if (bytes.contains('\0'))
        return false;
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0;
}

// Every line a section, a key=value (continued with a trailing backslash), a
// comment or blank, and at least one key: what QSettings writes and what a
// person editing the file writes.
bool looksLikeIni(const QString &text)
{
    bool anyKey = false;
    bool continued = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        const bool continues = line.endsWith(QLatin1Char('\\'));
        if (continued) {
            continued = continues;
            continue;
        }
        continued = continues;
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')) && line.size() > 2)
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return false;
        anyKey = true;
    }
    return anyKey;
}

} // namespace

IniFileCheck::Condition IniFileCheck::inspect(const QString &path)
{
    // A link, a folder or a FIFO another account put under the name is set
    // aside first; the bytes checked are read through a descriptor.
    DurableFile::checkName(path);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return reachable(path) ? Condition::Absent : Condition::Unreadable;
    if (!info.isFile())
        return Condition::Unreadable;
    bool found = false;
    const QByteArray bytes = DurableFile::read(path, &found, kMaxIniBytes + 1);
    if (!found)
        return Condition::Unreadable;
    if (bytes.size() > kMaxIniBytes)
        return Condition::Garbage;
    if (bytes.trimmed().isEmpty())
        return Condition::Empty;
    if (!isText(bytes) || !looksLikeIni(QString::fromUtf8(bytes)))
        return Condition::Garbage;
    // What QSettings itself refuses (a key it cannot unescape, for one).
    const QSettings settings(path, SafeIni::format());
    if (settings.status() == QSettings::FormatError)
        return Condition::Garbage;
    return Condition::Good;
}

QString IniFileCheck::setAside(const QString &path)
{
    const QString aside = path + QStringLiteral(".corrupt");
    return DurableFile::moveAside(path, aside) ? aside : QString();
}
