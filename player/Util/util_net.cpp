/*
 * Measures JSON text without building a document, and prepares ids and foreign text for log lines.
 * jsonDepth scans the brackets, and both jsonDepthAllowed overloads compare its result with
 * kMaxJsonDepth; jsonArrayValues counts array elements through a SAX handler. The three logSafe
 * overloads decode their input and word the size note, then leave cutting and escaping to one
 * helper. No state is kept between calls.
 */
#include "util.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

// Returns the deepest nesting of arrays and objects, in one pass without recursion, so deep input
// costs no stack. {"a":[1,"]"]} gives 2, because the bracket inside the string is skipped. Syntax
// is not checked: "[}" counts as opened and closed. Empty input gives 0.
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
                // The answer is already "too deep", so the rest is not read; the result is then
                // stopAbove + 1, not the true depth.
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

namespace {
// Counts the values of the arrays that sit under one of the names in an
// object.
class NamedArrayCounter final : public nlohmann::json_sax<nlohmann::json>
{
public:
    explicit NamedArrayCounter(std::initializer_list<const char *> names)
        : _names(names)
    {
    }
    size_t count() const { return _count; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool string(string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool key(string_t &key) override
    {
        // Swapping avoids a copy. The key stays current until the member's value starts, which is
        // the next event, so open can compare it.
        _key.swap(key);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // A value in a counted array adds one.
    bool value()
    {
        if (!_counted.empty() && _counted.back())
            ++_count;
        return true;
    }
    bool open(bool array)
    {
        // Both this and value() must look at the enclosing container, so they come before the
        // push. With "a" as the name, {"a":[1,[2,3],{"b":4}]} counts 3: the inner array and object
        // are one value each, and their contents add nothing.
        const bool inObject = !_isArray.empty() && !_isArray.back();
        const bool ok = value();
        bool counted = false;
        if (array && inObject) {
            for (const char *name : _names)
                counted = counted || _key == name;
        }
        _isArray.push_back(array);
        _counted.push_back(counted);
        return ok;
    }
    bool close()
    {
        _isArray.pop_back();
        _counted.pop_back();
        return true;
    }

    // Only the pointers are copied; the names themselves must outlive the counter.
    const std::vector<const char *> _names;
    size_t _count = 0;
    std::string _key;
    // One entry per open container, innermost last; _isArray and _counted are pushed and popped
    // together.
    std::vector<bool> _isArray;
    std::vector<bool> _counted;
};
} // namespace

size_t Util::jsonArrayValues(const char *data, size_t size, std::initializer_list<const char *> names)
{
    NamedArrayCounter counter(names);
    // The false accepts further text after the first JSON value. The parse result is not used: on
    // malformed input the count covers what was read before the error.
    nlohmann::json::sax_parse(data, data + size, &counter, nlohmann::json::input_format_t::json, false);
    return counter.count();
}

bool Util::jsonDepthAllowed(const QByteArray &text)
{
    return jsonDepth(text.constData(), static_cast<size_t>(text.size())) <= kMaxJsonDepth;
}

QString Util::maskId(const QString &id)
{
    constexpr int kShown = 6;
    // An id of exactly 6 characters is hidden too, or the mask would show all of it. "A1B2C3D4"
    // becomes "A1B2C3****".
    if (id.size() <= kShown)
        return QStringLiteral("****");
    return id.left(kShown) + QStringLiteral("****");
}

QString Util::maskIdIn(const QString &text, const QString &id)
{
    // Replacing an empty string would insert the mask between all characters of the text.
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
    // The limit counts characters of the input; escapes make the output longer. A negative limit
    // shows nothing but the size note.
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
            // Two hex digits, high one first: 0x1B is written as \x1B.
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
    // The note gives bytes, since the number of characters is unknown when only the start was
    // decoded.
    return escaped(start, limit, taken < utf8.size(), QStringLiteral("%1 bytes").arg(utf8.size()));
}
