#include "util.h"

#include <QByteArray>
#include <QString>

#include <algorithm>

int Util::jsonDepth(const char *data, size_t size, int stopAbove)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stopAbove)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            // A stray closer is the parser's to reject; it must not let a
            // later run of openers count from below zero.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

bool Util::jsonDepthAllowed(const std::string &text)
{
    return jsonDepth(text.data(), text.size()) <= kMaxJsonDepth;
}

bool Util::jsonDepthAllowed(const QByteArray &text)
{
    return jsonDepth(text.constData(), static_cast<size_t>(text.size())) <= kMaxJsonDepth;
}

QString Util::maskId(const QString &id)
{
    constexpr int kShown = 6;
    if (id.size() <= kShown)
        return QStringLiteral("****");
    return id.left(kShown) + QStringLiteral("****");
}

QString Util::maskIdIn(const QString &text, const QString &id)
{
    if (id.isEmpty())
        return text;
    QString masked = text;
    masked.replace(id, maskId(id));
    return masked;
}

namespace {
// text escaped and cut after limit characters; cutBefore says the caller
// already left part of the whole out. The note names the whole's size.
QString escaped(const QString &text, int limit, bool cutBefore, const QString &sizeNote)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    const int shown = std::min<int>(text.size(), std::max(limit, 0));
    out.reserve(shown + 16);
    for (int i = 0; i < shown; ++i) {
        const QChar ch = text.at(i);
        const ushort u = ch.unicode();
        if (u == '\n') {
            out += QLatin1String("\\n");
        } else if (u == '\r') {
            out += QLatin1String("\\r");
        } else if (u == '\t') {
            out += QLatin1String("\\t");
        } else if (u < 0x20 || u == 0x7F) {
            out += QLatin1String("\\x");
            out += QLatin1Char(kHex[u >> 4]);
            out += QLatin1Char(kHex[u & 0x0F]);
        } else if ((u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029) {
            // C1 controls (NEL among them) and the Unicode separators end a
            // line for some readers of the log.
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    if (cutBefore || shown < text.size())
        out += QStringLiteral("...(") + sizeNote + QLatin1Char(')');
    return out;
}
} // namespace

QString Util::logSafe(const QString &text, int limit)
{
    return escaped(text, limit, false, QStringLiteral("%1 characters").arg(text.size()));
}

QString Util::logSafe(const std::string &utf8, int limit)
{
    // A UTF-8 character takes at most 4 bytes: this much always covers limit
    // characters, whatever the text's size.
    const size_t taken = std::min(utf8.size(), static_cast<size_t>(std::max(limit, 0)) * 4 + 4);
    const QString start = QString::fromUtf8(utf8.data(), static_cast<int>(taken));
    return escaped(start, limit, taken < utf8.size(), QStringLiteral("%1 bytes").arg(utf8.size()));
}

QString Util::logSafe(const QByteArray &utf8, int limit)
{
    const int taken = std::min(utf8.size(), std::max(limit, 0) * 4 + 4);
    const QString start = QString::fromUtf8(utf8.constData(), taken);
    return escaped(start, limit, taken < utf8.size(), QStringLiteral("%1 bytes").arg(utf8.size()));
}
