#pragma once

#include "gateway.h"
#include "httpapi.h"
#include "platformstate.h"
#include "scenario.h"
#include "taskdocuments.h"
#include "updatepackages.h"

#include <QString>
#include <memory>

// The whole stand-in platform: scenario, media, state, HTTP API, gateway and
// update packages.
// Created and started on a thread with an event loop (the gateway lives there).
class DemoPlatform final
{
public:
    static constexpr const char *kDefaultTokenWord = "Tonvale";

    struct Options
    {
        QString host = QStringLiteral("127.0.0.1");
        int httpPort = 8080; // 0: any free port
        int gatewayPort = 8884; // 0: any free port
        QString stateFolder;
        QString scenarioPath;
        QString tokenWord = QString::fromLatin1(kDefaultTokenWord);
        // Base of the media URLs in the documents; empty: http://<host>:<httpPort>
        // (127.0.0.1 when host is a wildcard address).
        QString publicUrl;
        bool speech = true;
        // Update packages served at /updates/ and offered by update pushes (PushContract::kUpdate)
        // (see UpdatePackages); empty: none.
        QString updatesFolder;
        // Unknown devices asking for tasks are bound to the first store.
        bool autoBind = false;
        NowFunction now; // empty: the real clock
    };

    explicit DemoPlatform(Options options);
    ~DemoPlatform();
    DemoPlatform(const DemoPlatform &) = delete;
    DemoPlatform &operator=(const DemoPlatform &) = delete;

    bool start(QString *error);
    void stop();

    int httpPort() const;
    int gatewayPort() const;
    QString httpUrl() const;
    QString gatewayUrl() const;
    const Scenario &scenario() const { return *_scenario; }
    PlatformState &state() { return *_state; }
    Gateway &gateway() { return *_gateway; }

private:
    Options _options;
    std::optional<Scenario> _scenario;
    std::unique_ptr<PlatformState> _state;
    std::unique_ptr<TaskDocuments> _documents;
    std::unique_ptr<Gateway> _gateway;
    std::unique_ptr<UpdatePackages> _updates;
    std::unique_ptr<HttpApi> _http;
};
