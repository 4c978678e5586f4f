#include "clientdeletetonvale.h"

#include "Settings/settings.h"
#include "Util/postto.h"
#include "Util/util.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHash>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const char kPath[] = "/malvero-marketing/marketingNoToken/clientDeleteTonvale";

// Built during the program's static initialisation, before main installs a
// translation: these texts stay as they are here.
const QHash<int, QString> kRetCodeMessages {
    { static_cast<int>(RETCODE::RET_SUCCESS), ClientDeleteTonvale::tr("删除成功") },
    { static_cast<int>(RETCODE::RET_PARAM_ERROR), ClientDeleteTonvale::tr("参数错误") },
    { static_cast<int>(RETCODE::RET_ACCOUNT_ERROR), ClientDeleteTonvale::tr("账号密码错误") },
    { static_cast<int>(RETCODE::RET_DEVICE_NOT_FOUND), ClientDeleteTonvale::tr("此账号下不存在当前设备") },
    { static_cast<int>(RETCODE::RET_INTERFACE_ERROR), ClientDeleteTonvale::tr("接口异常") },
};

RETCODE fromPlatformCode(int code)
{
    switch (code) {
    case 0:
        return RETCODE::RET_SUCCESS;
    case -1:
        return RETCODE::RET_PARAM_ERROR;
    case 1000008:
        return RETCODE::RET_ACCOUNT_ERROR;
    case 1000009:
        return RETCODE::RET_DEVICE_NOT_FOUND;
    default:
        return RETCODE::RET_INTERFACE_ERROR;
    }
}

RETCODE outcomeOf(const httplib::Result &result)
{
    if (!result) {
        HttpWorker::logTransportFailure("ClientDeleteTonvale", result.error(), true);
        return RETCODE::RET_INTERFACE_ERROR;
    }
    if (!Util::jsonDepthAllowed(result->body)) {
        qWarning().noquote() << "ClientDeleteTonvale answer refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << result->body.size();
        return RETCODE::RET_INTERFACE_ERROR;
    }
    try {
        const std::string codeText = json::parse(result->body).at("code").get<std::string>();
        const std::optional<int> code = HttpWorker::decimalCode(codeText);
        qInfo().noquote() << "ClientDeleteTonvale answer, status:" << result->status
                          << "code:" << Util::logSafe(codeText);
        // A code that is not a number must not read as 0, which would report
        // a failed unbinding as success.
        return code ? fromPlatformCode(*code) : RETCODE::RET_INTERFACE_ERROR;
    } catch (const json::exception &e) {
        // The parser's message quotes the text it stopped at, which may be
        // megabytes of the answer.
        qWarning().noquote() << "ClientDeleteTonvale json parse error:" << Util::logSafe(std::string(e.what()));
        return RETCODE::RET_INTERFACE_ERROR;
    }
}

} // namespace

ClientDeleteTonvale::ClientDeleteTonvale(Settings &settings, NetworkThread &network)
    : HttpInterfaceBase(settings, network, HttpWorker::kStandardTimeouts)
{
    qRegisterMetaType<RETCODE>("RETCODE");
}

void ClientDeleteTonvale::post(const QString &username, const QString &password, const QString &deviceMac)
{
    postTo(this, [this, username, password, deviceMac] { onPost(username, password, deviceMac); });
}

QString ClientDeleteTonvale::retCodeMessage(RETCODE retCode)
{
    const auto message = kRetCodeMessages.constFind(static_cast<int>(retCode));
    return message != kRetCodeMessages.constEnd() ? *message : tr("未知错误");
}

void ClientDeleteTonvale::onPost(QString username, QString password, QString deviceMac)
{
    // Only the digest leaves this function; neither it nor the password is
    // ever logged.
    const std::string digest
        = QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex().toStdString();
    json body = json::object();
    body["deviceMac"] = deviceMac.toStdString();
    body["password"] = digest;
    body["userName"] = username.toStdString();
    const std::string text = body.dump();

    ClientDeleteTonvale *self = this;
    worker()->runOnThread([self, text](HttpWorker &worker) {
        // Every answer and every transport failure is final: one request at
        // most, none when the retry count is 0 or less.
        auto outcome = std::make_shared<RETCODE>(RETCODE::RET_INTERFACE_ERROR);
        worker.runAttempts([text](httplib::Client &client) { return HttpWorker::postJson(client, kPath, text); },
            [outcome](const httplib::Result &result) {
                *outcome = outcomeOf(result);
                return HttpWorker::Outcome::Done;
            },
            [&worker, self, outcome] {
                const RETCODE retCode = *outcome;
                // The device belongs to no store now: the player that starts
                // next must not play the store's document on disk before the
                // platform has said so.
                if (retCode == RETCODE::RET_SUCCESS)
                    worker.settings().setRegistered(false);
                worker.toOwner([self, retCode] { emit self->sigDeleteTonvaleRet(retCode); });
            });
    });
}
