#include "devicestorecopy.h"

#include "Util/util.h"

#include "Util/durablefile.h"
#include "inifilecheck.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

const char kStoreKey[] = "store";
const char kDepIdKey[] = "depId";
const char kEnterpriseIdKey[] = "enterpriseId";

// JSON keeps numbers as doubles; the registry keeps whole numbers as
// integers, and they go back in as such.
QVariant fromJson(const QJsonValue &value)
{
    // 5.0 becomes the int 5, while 2.5 and 3000000000 stay doubles. The limit is strict on both
    // sides, so the cast cannot overflow; -2147483648 also stays a double.
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::floor(number) == number && std::fabs(number) < 2147483648.0)
            return static_cast<int>(number);
    }
    return value.toVariant();
}

} // namespace

DeviceStoreCopy::DeviceStoreCopy(const QString &path)
    : _path(path)
{
}

std::optional<DeviceStoreCopy::Values> DeviceStoreCopy::read() const
{
    if (!QFileInfo::exists(_path) && !QFileInfo(_path).isSymLink())
        return std::nullopt;
    // Never through a link another account put under the name.
    bool found = false;
    const QByteArray bytes = DurableFile::read(_path, &found);
    if (!found) {
        qWarning().noquote() << QStringLiteral("device store copy %1 cannot be read").arg(Util::logSafe(_path));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const QJsonObject object = document.object();
    if (error.error != QJsonParseError::NoError || !object.value(QLatin1String(kStoreKey)).isObject()) {
        const QString aside = IniFileCheck::setAside(_path);
        qWarning().noquote() << QStringLiteral("device store copy %1 cannot be parsed, set aside as %2; it is written "
                                               "anew from the device store")
                                    .arg(_path, aside.isEmpty() ? QStringLiteral("(not moved)") : aside);
        return std::nullopt;
    }
    Values values;
    const QJsonObject store = object.value(QLatin1String(kStoreKey)).toObject();
    for (auto it = store.begin(); it != store.end(); ++it)
        values.store.insert(it.key(), fromJson(it.value()));
    values.depId = object.value(QLatin1String(kDepIdKey)).toInt();
    values.enterpriseId = object.value(QLatin1String(kEnterpriseIdKey)).toInt();
    return values;
}

bool DeviceStoreCopy::write(const Values &values) const
{
    QJsonObject store;
    for (auto it = values.store.begin(); it != values.store.end(); ++it)
        store.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QJsonObject object { { QLatin1String(kStoreKey), store }, { QLatin1String(kDepIdKey), values.depId },
        { QLatin1String(kEnterpriseIdKey), values.enterpriseId } };
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);

    // After a power cut the name holds either the old copy or the whole new one.
    QString error;
    if (!DurableFile::write(_path, bytes, &error)) {
        qWarning().noquote() << QStringLiteral("device store copy %1 cannot be written: %2").arg(_path, error);
        return false;
    }
    return true;
}
