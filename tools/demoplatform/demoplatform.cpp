/*
 * Builds the demo platform's parts in dependency order and takes them down again. start() checks
 * the options, loads the scenario, prepares its media, then creates the state, the gateway and the
 * HTTP side, which refer to one another. It stops at the first failure, returning false. The URL
 * getters read the ports from the running parts, so they are useful only after start() has
 * succeeded.
 */
#include "demoplatform.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

DemoPlatform::DemoPlatform(Options options)
    : _options(std::move(options))
{
    if (!_options.now)
        _options.now = [] { return QDateTime::currentDateTime(); };
}

DemoPlatform::~DemoPlatform()
{
    stop();
}

bool DemoPlatform::start(QString *error)
{
    if (_options.stateFolder.isEmpty()) {
        *error = QStringLiteral("a state folder is needed");
        return false;
    }
    const QString state = QDir(_options.stateFolder).absolutePath();
    if (!QDir().mkpath(state)) {
        *error = QStringLiteral("cannot create the state folder %1").arg(state);
        return false;
    }
    const QHostAddress address(_options.host);
    if (address.isNull()) {
        *error = QStringLiteral("%1 is not an IP address").arg(_options.host);
        return false;
    }
    _scenario = Scenario::load(_options.scenarioPath, _options.now(), error);
    // The loader's own text is read before the assignment replaces it, so the final message
    // carries both path and cause.
    if (!_scenario) {
        *error = QStringLiteral("scenario %1: %2").arg(_options.scenarioPath, *error);
        return false;
    }
    MediaGenerator generator(state + QStringLiteral("/media"), _options.speech);
    auto media = generator.generate(_scenario->media, error);
    // An empty result is a failure only when the scenario lists media; a scenario without any
    // starts normally.
    if (media.empty() && !_scenario->media.empty())
        return false;

    _state
        = std::make_unique<PlatformState>(state + QStringLiteral("/bindings.json"), _scenario->devices, _options.now);
    if (_options.autoBind)
        _state->setAutoBindStore(_scenario->stores.front().id);
    // A state error is only logged; startup goes on.
    if (!_state->lastError().isEmpty())
        qWarning().noquote() << _state->lastError();

    _gateway = std::make_unique<Gateway>(*_state, _options.tokenWord, _options.now);
    if (!_gateway->listen(address, quint16(_options.gatewayPort), error))
        return false;

    // The media URLs need the HTTP port: bind, set the URL base, then serve.
    std::string base = _options.publicUrl.toStdString();
    auto documents = std::make_unique<TaskDocuments>(*_scenario, media, std::string());
    _http = std::make_unique<HttpApi>(*_state, *documents, *_gateway, _options.now);
    // Moving the pointer leaves the object where it is, so the reference given to the HTTP side
    // stays valid.
    _documents = std::move(documents);
    if (!_http->bind(_options.host.toStdString(), _options.httpPort, error))
        return false;
    if (base.empty()) {
        const bool wildcard
            = address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
        QString host = wildcard ? QStringLiteral("127.0.0.1") : _options.host;
        if (address.protocol() == QAbstractSocket::IPv6Protocol && !wildcard)
            host = QLatin1Char('[') + host + QLatin1Char(']');
        base = QStringLiteral("http://%1:%2").arg(host).arg(_http->port()).toStdString();
    }
    _documents->setMediaBaseUrl(base);
    if (!_options.updatesFolder.isEmpty()) {
        if (!QFileInfo(_options.updatesFolder).isDir()) {
            *error = QStringLiteral("the update folder %1 does not exist").arg(_options.updatesFolder);
            return false;
        }
        _updates = std::make_unique<UpdatePackages>(_options.updatesFolder, base);
        _http->setUpdatePackages(_updates.get());
    }
    // Serving comes last, once media and update URLs have their base.
    _http->serve();
    return true;
}

void DemoPlatform::stop()
{
    // HTTP stops before the gateway it refers to is destroyed.
    if (_http)
        _http->stop();
    _gateway.reset();
}

int DemoPlatform::httpPort() const
{
    return _http ? _http->port() : 0;
}

int DemoPlatform::gatewayPort() const
{
    // Zero before the gateway exists and again after stop().
    return _gateway ? _gateway->port() : 0;
}

QString DemoPlatform::httpUrl() const
{
    return QStringLiteral("http://%1:%2").arg(_options.host).arg(httpPort());
}

QString DemoPlatform::gatewayUrl() const
{
    return QStringLiteral("ws://%1:%2").arg(_options.host).arg(gatewayPort());
}
