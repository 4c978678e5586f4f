/*
 * Supplies the part of a player that doesn't depend on an audio backend: shared state, callback
 * storage, neutral defaults for optional abilities, and the texts for result kinds. A concrete
 * player overrides what it supports and reports back by writing the protected atomics and calling
 * tell(). Volume, duration and position cross threads as atomics, and the device name goes through
 * a mutex, while callbacks and the lead time are plain members that have to be set before another
 * thread reads them. Result texts come from one constant table indexed by the enumeration value.
 */
#include "player.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

// One table row. Rows are found by position, so a row's place in the table decides which kind it
// answers for.
struct ResultRow
{
    PlayerResult result;
    const char *description;
    // The untranslated source text, which is also the key for the translation lookup;
    // QT_TRANSLATE_NOOP only marks it for extraction and leaves the literal unchanged.
    const char *message;
};

// Every result kind with its log description and its user-facing text
// (translated in the "Player" context). Ordered like the enumeration.
const ResultRow kResultRows[] = {
    { PlayerResult::NoError, "No error", QT_TRANSLATE_NOOP("Player", "没有错误") },
    { PlayerResult::UnknownError, "Unknown error", QT_TRANSLATE_NOOP("Player", "未知错误") },
    { PlayerResult::InvalidArgs, "Invalid argument", QT_TRANSLATE_NOOP("Player", "无效的参数") },
    { PlayerResult::InvalidOperation, "Invalid operation", QT_TRANSLATE_NOOP("Player", "无效的操作") },
    { PlayerResult::OutOfMemory, "Out of memory", QT_TRANSLATE_NOOP("Player", "内存不足") },
    { PlayerResult::OutOfRange, "Out of range", QT_TRANSLATE_NOOP("Player", "超出范围") },
    { PlayerResult::AccessDenied, "Permission denied", QT_TRANSLATE_NOOP("Player", "没有权限") },
    { PlayerResult::DoesNotExist, "Resource does not exist", QT_TRANSLATE_NOOP("Player", "资源不存在") },
    { PlayerResult::AlreadyExists, "Resource already exists", QT_TRANSLATE_NOOP("Player", "资源已存在") },
    { PlayerResult::TooManyOpenFiles, "Too many open files", QT_TRANSLATE_NOOP("Player", "打开的文件太多") },
    { PlayerResult::InvalidFile, "Invalid file", QT_TRANSLATE_NOOP("Player", "无效的文件") },
    { PlayerResult::TooBig, "Too large", QT_TRANSLATE_NOOP("Player", "太大") },
    { PlayerResult::PathTooLong, "Path too long", QT_TRANSLATE_NOOP("Player", "路径太长") },
    { PlayerResult::NameTooLong, "Name too long", QT_TRANSLATE_NOOP("Player", "名字太长") },
    { PlayerResult::NotDirectory, "Not a directory", QT_TRANSLATE_NOOP("Player", "目标目录不存在") },
    { PlayerResult::IsDirectory, "Is a directory", QT_TRANSLATE_NOOP("Player", "目标是一个目录") },
    { PlayerResult::DirectoryNotEmpty, "Directory not empty", QT_TRANSLATE_NOOP("Player", "目录不为空") },
    { PlayerResult::AtEnd, "At end", QT_TRANSLATE_NOOP("Player", "结束") },
    { PlayerResult::NoSpace, "No space available", QT_TRANSLATE_NOOP("Player", "没有可用空间") },
    { PlayerResult::Busy, "Device or resource busy", QT_TRANSLATE_NOOP("Player", "设备或资源正忙") },
    { PlayerResult::IoError, "Input/output error", QT_TRANSLATE_NOOP("Player", "输入/输出 错误") },
    { PlayerResult::Interrupt, "Interrupted", QT_TRANSLATE_NOOP("Player", "中断") },
    { PlayerResult::Unavailable, "Resource unavailable", QT_TRANSLATE_NOOP("Player", "资源不可用") },
    { PlayerResult::AlreadyInUse, "Resource already in use", QT_TRANSLATE_NOOP("Player", "资源已被使用") },
    { PlayerResult::BadAddress, "Bad address", QT_TRANSLATE_NOOP("Player", "错误的地址") },
    { PlayerResult::BadSeek, "Illegal seek", QT_TRANSLATE_NOOP("Player", "非法请求") },
    { PlayerResult::BadPipe, "Broken pipe", QT_TRANSLATE_NOOP("Player", "非法管道") },
    { PlayerResult::Deadlock, "Deadlock", QT_TRANSLATE_NOOP("Player", "死锁") },
    { PlayerResult::TooManyLinks, "Too many links", QT_TRANSLATE_NOOP("Player", "链接太多") },
    { PlayerResult::NotImplemented, "Not implemented", QT_TRANSLATE_NOOP("Player", "没有实现") },
    { PlayerResult::NoMessage, "No message of desired type", QT_TRANSLATE_NOOP("Player", "没有所需类型的消息") },
    { PlayerResult::BadMessage, "Invalid message", QT_TRANSLATE_NOOP("Player", "无效的信息") },
    { PlayerResult::NoDataAvailable, "No data available", QT_TRANSLATE_NOOP("Player", "无资料") },
    { PlayerResult::InvalidData, "Invalid data", QT_TRANSLATE_NOOP("Player", "无效的数据") },
    { PlayerResult::Timeout, "Timeout", QT_TRANSLATE_NOOP("Player", "超时") },
    { PlayerResult::NoNetwork, "Network unavailable", QT_TRANSLATE_NOOP("Player", "网络不可用") },
    { PlayerResult::NotUnique, "Not unique", QT_TRANSLATE_NOOP("Player", "不是唯一的") },
    { PlayerResult::NotSocket, "Socket operation on non-socket",
        QT_TRANSLATE_NOOP("Player", "Socket operation on non-socket") },
    { PlayerResult::NoAddress, "Destination address required", QT_TRANSLATE_NOOP("Player", "没有目标地址") },
    { PlayerResult::BadProtocol, "Protocol wrong type for socket", QT_TRANSLATE_NOOP("Player", "套接字协议类型错误") },
    { PlayerResult::ProtocolUnavailable, "Protocol not available", QT_TRANSLATE_NOOP("Player", "协议不可用") },
    { PlayerResult::ProtocolNotSupported, "Protocol not supported", QT_TRANSLATE_NOOP("Player", "协议不支持") },
    { PlayerResult::ProtocolFamilyNotSupported, "Protocol family not supported",
        QT_TRANSLATE_NOOP("Player", "不支持协议族") },
    { PlayerResult::AddressFamilyNotSupported, "Address family not supported",
        QT_TRANSLATE_NOOP("Player", "不支持地址族") },
    { PlayerResult::SocketNotSupported, "Socket type not supported", QT_TRANSLATE_NOOP("Player", "套接字类型不支持") },
    { PlayerResult::ConnectionReset, "Connection reset", QT_TRANSLATE_NOOP("Player", "连接重置") },
    { PlayerResult::AlreadyConnected, "Already connected", QT_TRANSLATE_NOOP("Player", "已经连接") },
    { PlayerResult::NotConnected, "Not connected", QT_TRANSLATE_NOOP("Player", "未连接") },
    { PlayerResult::ConnectionRefused, "Connection refused", QT_TRANSLATE_NOOP("Player", "连接拒绝") },
    { PlayerResult::NoHost, "No host", QT_TRANSLATE_NOOP("Player", "没有端口") },
    { PlayerResult::InProgress, "Operation in progress", QT_TRANSLATE_NOOP("Player", "作业进行中") },
    { PlayerResult::Cancelled, "Operation cancelled", QT_TRANSLATE_NOOP("Player", "操作被取消") },
    { PlayerResult::MemoryAlreadyMapped, "Memory already mapped", QT_TRANSLATE_NOOP("Player", "已映射的内存") },
    { PlayerResult::FormatNotSupported, "Format not supported", QT_TRANSLATE_NOOP("Player", "不支持格式") },
    { PlayerResult::DeviceTypeNotSupported, "Device type not supported",
        QT_TRANSLATE_NOOP("Player", "不支持设备类型") },
    { PlayerResult::ShareModeNotSupported, "Share mode not supported", QT_TRANSLATE_NOOP("Player", "不支持共享模式") },
    { PlayerResult::NoBackend, "No backend", QT_TRANSLATE_NOOP("Player", "无后端") },
    { PlayerResult::NoDevice, "No device", QT_TRANSLATE_NOOP("Player", "无设备") },
    { PlayerResult::ApiNotFound, "API not found", QT_TRANSLATE_NOOP("Player", "未知API") },
    { PlayerResult::InvalidDeviceConfig, "Invalid device config", QT_TRANSLATE_NOOP("Player", "设备配置无效") },
    { PlayerResult::DeviceNotInitialized, "Device not initialized", QT_TRANSLATE_NOOP("Player", "设备未初始化") },
    { PlayerResult::DeviceNotStarted, "Device not started", QT_TRANSLATE_NOOP("Player", "设备未启动") },
    { PlayerResult::FailedToInitBackend, "Failed to initialize backend",
        QT_TRANSLATE_NOOP("Player", "初始化后端失败") },
    { PlayerResult::FailedToOpenBackendDevice, "Failed to open backend device",
        QT_TRANSLATE_NOOP("Player", "打开后端设备失败") },
    { PlayerResult::FailedToStartBackendDevice, "Failed to start backend device",
        QT_TRANSLATE_NOOP("Player", "启用后端设备失败") },
    { PlayerResult::FailedToStopBackendDevice, "Failed to stop backend device",
        QT_TRANSLATE_NOOP("Player", "停止后端设备失败") },
};

// Checks the number of rows, not their order: two swapped rows still compile and give each other's
// texts. The last enumerator is named here, so a kind appended after it must replace this name as
// well as get a row.
static_assert(std::size(kResultRows) == static_cast<size_t>(PlayerResult::FailedToStopBackendDevice) + 1,
    "every result kind has exactly one row");

// Constant-time lookup by enumeration value that always yields a row: InvalidArgs has value 2 and
// gets the third row, "Invalid argument".
const ResultRow &rowFor(PlayerResult result)
{
    // The unsigned conversion turns a negative value into a huge index, so the single comparison
    // below catches both ends. A value cast from 1000 or from -1 gets the UnknownError row instead
    // of reading past the table.
    const auto i = static_cast<size_t>(result);
    return i < std::size(kResultRows) ? kResultRows[i] : kResultRows[static_cast<size_t>(PlayerResult::UnknownError)];
}

} // namespace

// Runs after the derived destructor, just before the callbacks, mutex and atomics are destroyed. A
// derived player therefore has to end any thread that uses them in its own destructor.
Player::~Player() = default;

void Player::setVolume(float volume)
{
    // A negative (or NaN) gain is refused and the previous volume stays.
    if (!(volume >= 0.0f))
        return;
    // There is no upper limit here: 1.5 is stored as 1.5. The atomic store lets a playing song
    // pick up the change without a lock.
    _volume.store(volume);
}

float Player::volume()
{
    return _volume.load();
}

// This class only reads the value; it stays 0 until a derived player stores a length.
float Player::duration()
{
    return _duration.load();
}

float Player::position()
{
    return _position.load();
}

void Player::setProgressCallback(ProgressCallback callback)
{
    // Moved in without a lock, so replacing it while the audio thread may be calling it would be a
    // data race.
    _progressCallback = std::move(callback);
}

// With no backend to ask, the base has no devices to list.
QStringList Player::playbackDevices()
{
    return {};
}

// Only records the choice. The output changes when a derived player reads deviceName() and acts on
// it.
void Player::setDevice(const QString &name)
{
    // A QString can't be replaced atomically; without the lock, a reader on another thread could
    // copy it halfway through the assignment.
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _deviceName = name;
}

// Goes together with playAfterCurrent(): a player that overrides one to answer true has to
// override the other as well.
bool Player::canPlayAfterCurrent() const
{
    return false;
}

bool Player::playAfterCurrent(int)
{
    return false;
}

// Nothing to take back, since the base never accepts a song into a queue.
void Player::withdraw() { }

void Player::setEventCallback(EventCallback callback)
{
    _eventCallback = std::move(callback);
}

void Player::setNextLeadMs(int msecs)
{
    // A negative lead becomes 0: -200 is stored as 0, while 5000 stays 5000. The member is a plain
    // int, hence the rule to set it before playback starts.
    _nextLeadMs = std::max(0, msecs);
}

// True means the song can go on; a player with no output to look after has nothing that could
// fail.
bool Player::maintainOutput()
{
    return true;
}

// Calls the owner's callback directly on the calling thread, so the derived player's choice of
// thread decides where the owner's code runs.
void Player::tell(PlayerEvent event, qint64 sample)
{
    // Calling an empty std::function throws std::bad_function_call; an owner that set no callback
    // simply hears nothing.
    if (_eventCallback)
        _eventCallback(event, sample);
}

// Returns a copy made under the lock, so the caller can keep using it while setDevice() stores
// another name.
QString Player::deviceName() const
{
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return _deviceName;
}

QString Player::resultMessage(PlayerResult result)
{
    // The context has to match the one in the table's QT_TRANSLATE_NOOP marks, or no translation
    // is found and the source text is returned. Translation happens on each call, so the text
    // follows the translators installed at that moment.
    return QCoreApplication::translate("Player", rowFor(result).message);
}

// Points to a string literal, valid for the whole run; the caller must not free it.
const char *Player::resultDescription(PlayerResult result)
{
    return rowFor(result).description;
}

// Casting each number from 0 up to one less than this count to PlayerResult reaches every row
// once.
int Player::resultCount()
{
    return static_cast<int>(std::size(kResultRows));
}
