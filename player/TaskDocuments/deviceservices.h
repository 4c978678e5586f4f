#pragma once

#include <QString>

// The device and its binding: the push and binding channels, the device
// configuration, and what a task document says of the store.
//
// Called on the GUI thread only.
class DeviceServices
{
public:
    virtual ~DeviceServices() = default;

    virtual void startPushChannel() = 0;
    virtual void startBindingChannel() = 0;
    virtual void stopBindingChannel() = 0;
    // The play status, sent over the push channel.
    virtual void sendTaskInfo(
        const QString &task, const QString &playing, bool isNewTask, int taskTypeId, const QString &taskTypeName)
        = 0;
    // Refreshes the device configuration from the platform.
    virtual void queryConfiguration() = 0;

    // What a document says of the store: the names the window shows, the
    // ids the settings keep.
    virtual void setStoreName(const QString &name) = 0;
    virtual void setDeviceName(const QString &name) = 0;
    virtual void setDepId(int id) = 0;
    virtual void setEnterpriseId(int id) = 0;
};
