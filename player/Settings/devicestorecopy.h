#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// The second copy of the device state, a small JSON file beside the programs:
// the device store's values (identifier, binding, volume, disk records) and the
// ids of the bound store. A power cut during a write or a bad sector can take
// the device store; with this copy the device keeps its identity and binding.
// Written whole after each change: to a temporary file, put on the disk, then
// renamed over the old copy, so that a power cut leaves the old copy or the
// new one and never half of one. Not thread-safe: Settings calls it under its
// store lock.
class DeviceStoreCopy final
{
public:
    struct Values
    {
        // The device store's keys and values, as QSettings reads them.
        QVariantMap store;
        int depId = 0;
        int enterpriseId = 0;

        bool operator==(const Values &other) const
        {
            return store == other.store && depId == other.depId && enterpriseId == other.enterpriseId;
        }
        bool operator!=(const Values &other) const { return !(*this == other); }
    };

    explicit DeviceStoreCopy(const QString &path);

    QString path() const { return _path; }

    // The copy; nothing when there is none. A copy that cannot be parsed is
    // set aside as "<path>.corrupt" with a warning, and gives nothing.
    std::optional<Values> read() const;
    // Replaces the copy; false (after a warning) when it could not be written,
    // the old copy then stays as it was.
    bool write(const Values &values) const;

private:
    const QString _path;
};
