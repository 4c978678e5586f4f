#pragma once

#include "gateway.h"
#include "platformstate.h"
#include "taskdocuments.h"
#include "updatepackages.h"

#include <QString>
#include <atomic>
#include <memory>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// The platform's HTTP side: the five device endpoints, the media files (with
// Range support), update packages, the binding page the register page's QR code opens, the admin
// JSON API and the status page. Handlers run on the HTTP server's own threads.
// While the HTTP outage is on, everything a device calls (the five endpoints,
// media, update files) answers 503; the pages and the admin API stay up.
class HttpApi final
{
public:
    HttpApi(PlatformState &state, const TaskDocuments &documents, Gateway &gateway, NowFunction now);
    ~HttpApi();
    HttpApi(const HttpApi &) = delete;
    HttpApi &operator=(const HttpApi &) = delete;

    // Binds (port 0: any free port); serve() then answers on a thread of its own.
    bool bind(const std::string &host, int port, QString *error);
    void serve();
    // Update packages to serve and offer in update pushes (PushContract::kUpdate); only before serve().
    void setUpdatePackages(const UpdatePackages *updates) { _updates = updates; }
    int port() const { return _port; }
    void stop();

private:
    void routes();
    void taskTimeList(const httplib::Request &req, httplib::Response &res);
    void taskInfo(const httplib::Request &req, httplib::Response &res);
    void config(const httplib::Request &req, httplib::Response &res);
    void playReport(const httplib::Request &req, httplib::Response &res);
    void deleteDevice(const httplib::Request &req, httplib::Response &res);
    void media(const httplib::Request &req, httplib::Response &res);
    void updateFile(const httplib::Request &req, httplib::Response &res);
    void adminUpdate(const httplib::Request &req, httplib::Response &res);
    void adminBind(const httplib::Request &req, httplib::Response &res);
    void adminUnbind(const httplib::Request &req, httplib::Response &res);
    void adminPush(const httplib::Request &req, httplib::Response &res);
    void adminRemoveTask(const httplib::Request &req, httplib::Response &res);
    void adminScenario(const httplib::Request &req, httplib::Response &res);
    void adminOutage(const httplib::Request &req, httplib::Response &res);
    void adminSetOutage(const httplib::Request &req, httplib::Response &res);
    // The answer of every device endpoint while the HTTP outage is on.
    void unavailable(const httplib::Request &req, httplib::Response &res);
    nlohmann::json outageState() const;

    PlatformState &_state;
    const TaskDocuments &_documents;
    Gateway &_gateway;
    NowFunction _now;
    const UpdatePackages *_updates = nullptr;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    // The HTTP outage switch: set by the admin API, read by every handler.
    std::atomic<bool> _httpOutage { false };
    // Only the legacy task information query fails: a device in the legacy
    // flow then lives on its cached legacy document.
    std::atomic<bool> _taskInformationOutage { false };
    // Only the play reports fail (503), everything else answers.
    std::atomic<bool> _playReportOutage { false };
};
