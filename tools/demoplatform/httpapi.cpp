/*
 * Serves three groups of routes from one HTTP server running on its own thread: the endpoints
 * devices call, two web pages, and an admin API that changes the platform while it runs. Device
 * handlers check their input, look up the device's store in the shared state, answer with
 * documents built for that store and then record the request against the device. Admin handlers
 * change the state or the outage flags and reach devices through the gateway's push. The order of
 * calls is bind, serve, stop; routes are in place from construction on.
 */
#include "httpapi.h"

#include "pages.h"
#include "pushcontract.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QtDebug>
#include <httplib.h>

using nlohmann::json;

namespace {

constexpr const char *kJsonType = "application/json; charset=utf-8";

void reply(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(body.dump(), kJsonType);
}

// The same rule as the gateway applies to its connections. The two have to agree, or a device
// accepted here could be refused a channel there.
bool validDevice(const std::string &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z_-]{1,64}$"));
    return pattern.match(QString::fromStdString(id)).hasMatch();
}

// Form parameters from the body (form posts) merged with those of the query.
httplib::Params formParams(const httplib::Request &req)
{
    // Params can hold a key more than once, so a body value does not overwrite a query value of
    // the same name.
    httplib::Params params = req.params;
    // A prefix test, so a header with a suffix such as "; charset=UTF-8" still counts as a form.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params body;
        httplib::detail::parse_query_text(req.body, body);
        params.insert(body.begin(), body.end());
    }
    return params;
}

// A missing parameter comes back as an empty text. Callers cannot tell the two apart and need not
// for device ids, since validDevice() refuses an empty one.
std::string param(const httplib::Params &params, const std::string &key)
{
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// Malformed text, an empty body, arrays and plain values all give nullopt, so callers holding a
// value can use contains() and at() on it without a further check.
std::optional<json> jsonObject(const httplib::Request &req)
{
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return std::nullopt;
    return body;
}

// The text is hashed as Latin-1, not UTF-8: an "é" counts as one byte. A client has to hash its
// password the same way to match. The result is lower-case hex.
std::string md5Hex(const std::string &text)
{
    return QCryptographicHash::hash(QString::fromStdString(text).toLatin1(), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which bytes above 127 can be where char is signed.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parses a single "bytes=" range against a body of size bytes. Returns false
// for a header that is not one well-formed range (then the whole body is
// sent); sets unsatisfiable for a range that starts beyond the end.
bool parseRange(const std::string &header, size_t size, size_t *first, size_t *last, bool *unsatisfiable)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
    const auto m = pattern.match(QString::fromStdString(header).trimmed());
    *unsatisfiable = false;
    // The pattern lets "bytes=-" through with both numbers empty, so that case is turned away
    // here. A list of ranges has a comma and fails the pattern itself.
    if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(2).isEmpty()))
        return false;
    bool ok = true;
    if (m.captured(1).isEmpty()) { // suffix: the last n bytes
        const qulonglong n = m.captured(2).toULongLong(&ok);
        if (!ok)
            return false;
        // For a body of 1000 bytes, "bytes=-200" gives 800 to 999 and "bytes=-5000" the whole
        // body, 0 to 999. "bytes=-0", or a suffix of an empty body, selects nothing and is
        // unsatisfiable.
        if (n == 0 || size == 0) {
            *unsatisfiable = true;
            return true;
        }
        *first = n >= size ? 0 : size - size_t(n);
        *last = size - 1;
        return true;
    }
    const qulonglong from = m.captured(1).toULongLong(&ok);
    if (!ok)
        return false;
    // An open range such as "bytes=900-" runs to the last byte. The test for an empty body keeps
    // the unsigned subtraction from wrapping round to a huge number.
    qulonglong to = size == 0 ? 0 : size - 1;
    if (!m.captured(2).isEmpty()) {
        to = m.captured(2).toULongLong(&ok);
        if (!ok || to < from)
            return false;
    }
    // With 1000 bytes, "bytes=900-5000" is cut to 900 to 999 below, while "bytes=1000-" starts
    // past the end and is unsatisfiable. "bytes=500-400" has already been rejected above as
    // malformed, which means the full body. An empty body makes each start position unsatisfiable.
    if (from >= size) {
        *unsatisfiable = true;
        return true;
    }
    *first = size_t(from);
    *last = std::min<size_t>(size_t(to), size - 1);
    return true;
}

// Judged by the ending alone, case included. The length tests come first because size() - 5 on a
// shorter name would wrap round and make compare() throw. Names reach this through the media
// route, so what is left over after three endings is ".wav".
const char *mediaType(const std::string &name)
{
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".flac") == 0)
        return "audio/flac";
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0)
        return "audio/mpeg";
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".ogg") == 0)
        return "audio/ogg";
    return "audio/wav";
}

// A message type as it goes in "msgType".
std::string typeText(int type)
{
    return std::to_string(type);
}

// The types adminPush() accepts. One added here also needs a branch there if its default message
// is not to be empty.
const std::set<std::string> &pushTypes()
{
    using namespace PushContract;
    static const std::set<std::string> types { typeText(kLegacyDocument), typeText(kRemoveTask),
        typeText(kLegacyDocumentToo), typeText(kClearCache), typeText(kUpdate), typeText(kBound),
        typeText(kDayDocument), typeText(kInsertResource), typeText(kInsertTask) };
    return types;
}

// The types above in ascending order, as the admin API's error names them.
std::string pushTypeList()
{
    std::string list;
    // The space after the last type is relied on too: the error text continues directly with "are
    // needed".
    for (const std::string &type : pushTypes())
        list += type + ' ';
    return list;
}

} // namespace

HttpApi::HttpApi(PlatformState &state, const TaskDocuments &documents, Gateway &gateway, NowFunction now)
    : _state(state)
    , _documents(documents)
    , _gateway(gateway)
    , _now(std::move(now))
    , _server(std::make_unique<httplib::Server>())
{
    // Registered before the server is bound or started, so the first request already finds the
    // full table.
    routes();
}

HttpApi::~HttpApi()
{
    // The server thread runs handlers that use this object, and destroying a std::thread that is
    // still joinable ends the program, so it is joined first.
    stop();
}

bool HttpApi::bind(const std::string &host, int port, QString *error)
{
    // With port 0 the system picks a free port and _port holds the one it chose. Binding is
    // separate from serving so that this number, or a failure, is known before a thread is
    // started. A failed bind leaves a value of 0 or less on either path, which the test below
    // catches.
    if (port == 0) {
        _port = _server->bind_to_any_port(host);
    } else if (_server->bind_to_port(host, port)) {
        _port = port;
    } else {
        _port = -1;
    }
    if (_port <= 0) {
        if (error)
            *error = QStringLiteral("HTTP server cannot listen on %1:%2").arg(QString::fromStdString(host)).arg(port);
        return false;
    }
    return true;
}

void HttpApi::serve()
{
    // Shared rather than a local variable because the thread writes it when listening ends,
    // usually long after serve() has returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    _thread = std::thread([this, ended] {
        _server->listen_after_bind();
        *ended = true;
    });
    // Returns once the server is running, so that a stop() right afterwards has a running server
    // to stop. The second condition ends the wait when listening fails at once and the server
    // never gets to run.
    while (!_server->is_running() && !*ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpApi::stop()
{
    // The test makes a second call, or one without an earlier serve(), do nothing. The server has
    // to be told to stop before the join, since the thread sits in the listening call until then.
    if (_thread.joinable()) {
        _server->stop();
        _thread.join();
    }
}

void HttpApi::routes()
{
    // Wraps a member function as a handler without looking at the outage flags, so the admin
    // routes keep answering during an outage and can end it.
    auto h = [this](void (HttpApi::*method)(const httplib::Request &, httplib::Response &)) {
        return httplib::Server::Handler(
            [this, method](const httplib::Request &req, httplib::Response &res) { (this->*method)(req, res); });
    };
    // What devices call: switched off by the HTTP outage. Checked in the
    // handler rather than before routing, so that a request's body is read
    // in full and a kept-alive connection stays usable.
    auto device = [this](void (HttpApi::*method)(const httplib::Request &, httplib::Response &)) {
        return httplib::Server::Handler([this, method](const httplib::Request &req, httplib::Response &res) {
            // The two narrower flags are matched by comparing the method pointer: one stops only
            // taskInfo(), not the day list, the other only playReport(). The flags are read on
            // each request, so a switch takes effect without registering routes again.
            if (_httpOutage || (method == &HttpApi::taskInfo && _taskInformationOutage)
                || (method == &HttpApi::playReport && _playReportOutage))
                unavailable(req, res);
            else
                (this->*method)(req, res);
        });
    };
    httplib::Server &s = *_server;
    // 1 << 20 is 1,048,576 bytes. The library turns larger bodies away itself, before a handler
    // sees them.
    s.set_payload_max_length(1 << 20);
    s.Get("/malvero-marketing/marketingFeign/getTaskTimeList", device(&HttpApi::taskTimeList));
    s.Post("/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew", device(&HttpApi::taskInfo));
    s.Post("/api/boss/marketing/equipmentpush/v2/querytonvaleconfig", device(&HttpApi::config));
    s.Post("/malvero-marketing/marketingFeign/sendMsgCallback", device(&HttpApi::playReport));
    s.Post("/malvero-marketing/marketingNoToken/clientDeleteTonvale", device(&HttpApi::deleteDevice));
    // The group in the pattern becomes matches[1] in media(); a name that is not digits plus one
    // of these four endings finds no route.
    s.Get(R"(/media/([0-9]+\.(?:wav|flac|mp3|ogg)))", device(&HttpApi::media));
    // The library decodes the path first: an encoded "/" never reaches the handler.
    s.Get(R"(/updates/([^/]+))", device(&HttpApi::updateFile));

    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(Pages::statusPage, "text/html; charset=utf-8");
    });
    s.Get("/webview/ravidavazad/index.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(Pages::bindingPage, "text/html; charset=utf-8");
    });
    s.Get("/admin/api/devices",
        [this](const httplib::Request &, httplib::Response &res) { reply(res, 200, _state.summaries()); });
    // The route carries the device id rule itself, so the handler needs no validDevice() call; an
    // id of another form does not match the route.
    s.Get(R"(/admin/api/devices/([0-9A-Za-z_-]{1,64}))", [this](const httplib::Request &req, httplib::Response &res) {
        const auto report = _state.report(req.matches[1]);
        if (report)
            reply(res, 200, *report);
        else
            reply(res, 404, json { { "error", "unknown device" } });
    });
    s.Get("/admin/api/scenario", h(&HttpApi::adminScenario));
    s.Get("/admin/api/update", h(&HttpApi::adminUpdate));
    s.Post("/admin/api/bind", h(&HttpApi::adminBind));
    s.Post("/admin/api/unbind", h(&HttpApi::adminUnbind));
    s.Post("/admin/api/push", h(&HttpApi::adminPush));
    s.Post("/admin/api/remove-task", h(&HttpApi::adminRemoveTask));
    s.Get("/admin/api/outage", h(&HttpApi::adminOutage));
    s.Post("/admin/api/outage", h(&HttpApi::adminSetOutage));

    s.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        // Reads of the admin API stay out of the log whatever their status; posts to it, such as a
        // bind, still appear.
        if (req.path.rfind("/admin/api/", 0) == 0 && req.method == "GET")
            return;
        qInfo().noquote() << QString::fromStdString(req.method) << QString::fromStdString(req.path) << res.status;
    });
}

void HttpApi::taskTimeList(const httplib::Request &req, httplib::Response &res)
{
    const std::string mac = req.get_param_value("mac");
    const std::string dateText = req.get_param_value("dateStr");
    // Without a dateStr the day is today by the injected clock. A text that is no real date, such
    // as 2023-02-30, gives an invalid QDate and ends in the 400 below.
    QDate date = _now().date();
    if (!dateText.empty())
        date = QDate::fromString(QString::fromStdString(dateText), QStringLiteral("yyyy-MM-dd"));
    if (!validDevice(mac) || !date.isValid()) {
        reply(
            res, 400, json { { "isError", true }, { "code", "-1" }, { "result", "PARAM_ERROR" }, { "data", nullptr } });
        // Records are kept per device, so a request without a usable id is answered but not
        // recorded. The reply goes first because the record takes its status from the response.
        if (validDevice(mac))
            _state.recordRequest(mac, req.method, req.path, res.status, "-1");
        return;
    }
    // A device without a store gets HTTP 200 with the error inside the JSON; the code there, not
    // the status, tells it that it is unbound.
    const auto store = _state.storeOrAutoBind(mac);
    if (!store) {
        reply(res, 200,
            json { { "isError", true }, { "code", "113139" }, { "result", "NEW_TONVALE" }, { "data", nullptr } });
        // The path does not include the query string, so the requested date is put back by hand
        // for the record.
        _state.recordRequest(mac, req.method, req.path + "?dateStr=" + dateText, res.status, "113139");
        return;
    }
    // The removed tasks are read anew for each request, so a removal shows up in the next answer.
    const json doc = _documents.dayDocument(*store, date, _state.removedTasks());
    // An empty day is not an error: isError stays false and the document is still sent, only the
    // code and the result text differ.
    const bool empty = doc.at("tonvaleTaskTimeDtoList").empty();
    reply(res, 200,
        json { { "isError", false }, { "code", empty ? "113143" : "0" },
            { "result", empty ? "NO_PLAYTASK" : "SUCCESS" }, { "data", doc } });
    _state.recordRequest(mac, req.method, req.path + "?dateStr=" + dateText, res.status, empty ? "113143" : "0");
    // A day without tasks is an answer too: the device now knows that day.
    _state.recordFetchedDate(mac, doc.at("dateStr").get<std::string>());
}

void HttpApi::unavailable(const httplib::Request &req, httplib::Response &res)
{
    // The answer is plain text, not the JSON form the endpoints normally use, and it goes out
    // whether or not a device can be found below.
    res.status = 503;
    res.set_content("platform outage\n", "text/plain; charset=utf-8");
    // Logged against the device when the request names one where the
    // endpoint expects it.
    std::string mac = req.get_param_value("mac");
    // Each kind of request names its device elsewhere, so the places are tried in turn: the "mac"
    // parameter, then the form field "serialnumber", then the JSON body. If a body has both keys,
    // "deviceMac" wins because it is read last. A download that carries none of these is refused
    // without a record.
    if (mac.empty())
        mac = param(formParams(req), "serialnumber");
    if (mac.empty()) {
        if (const auto body = jsonObject(req)) {
            for (const char *key : { "serialNumber", "deviceMac" }) {
                if (body->contains(key) && body->at(key).is_string())
                    mac = body->at(key).get<std::string>();
            }
        }
    }
    if (!validDevice(mac))
        return;
    const std::string dateText = req.get_param_value("dateStr");
    // Keeps the form that taskTimeList() records, date included, so both kinds of entry for a day
    // query read alike.
    const bool dayQuery = req.path == "/malvero-marketing/marketingFeign/getTaskTimeList";
    _state.recordRequest(
        mac, req.method, dayQuery ? req.path + "?dateStr=" + dateText : req.path, res.status, "outage");
}

// This endpoint's answers differ from the day list's: "code" is a number here, not a text, and the
// wording is under "codename" instead of "result". Clients depend on the types, so the two must
// not be merged.
void HttpApi::taskInfo(const httplib::Request &req, httplib::Response &res)
{
    const std::string mac = param(formParams(req), "serialnumber");
    if (!validDevice(mac)) {
        reply(
            res, 400, json { { "isError", true }, { "code", -1 }, { "codename", "PARAM_ERROR" }, { "data", nullptr } });
        return;
    }
    const auto store = _state.storeOrAutoBind(mac);
    if (!store) {
        reply(res, 200,
            json { { "isError", true }, { "code", 113139 }, { "codename", "NEW_TONVALE" }, { "data", nullptr } });
        _state.recordRequest(mac, req.method, req.path, res.status, "113139");
        return;
    }
    reply(res, 200,
        json { { "isError", false }, { "code", 0 }, { "codename", "SUCCESS" },
            { "data", _documents.legacyDocument(*store, _state.removedTasks()) } });
    _state.recordRequest(mac, req.method, req.path, res.status, "0");
}

void HttpApi::config(const httplib::Request &req, httplib::Response &res)
{
    const httplib::Params params = formParams(req);
    const std::string mac = param(params, "serialnumber");
    if (!validDevice(mac)) {
        reply(
            res, 400, json { { "isError", true }, { "code", "-1" }, { "result", "PARAM_ERROR" }, { "data", nullptr } });
        return;
    }
    // Stored without asking for a store, so an unbound device can report its version as well.
    // Parameters it leaves out are stored as empty texts.
    _state.recordConfig(mac,
        json {
            { "deviceVersion", param(params, "deviceVersion") }, { "enterprise_id", param(params, "enterprise_id") } });
    reply(res, 200, json { { "isError", false }, { "code", "0" }, { "result", "SUCCESS" }, { "data", nullptr } });
    _state.recordRequest(mac, req.method, req.path, res.status, "0");
}

// Checks go from the shape of the body to its meaning, and the report is stored only after the
// last one. Failures before the device id is known to be valid cannot be tied to a device and are
// not recorded; the later ones are, with code "-1".
void HttpApi::playReport(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    auto fail = [&res](const std::string &why) {
        reply(res, 400, json { { "isError", true }, { "code", "-1" }, { "result", why } });
    };
    if (!body) {
        fail("body is not a JSON object");
        return;
    }
    const json &b = *body;
    // Checking presence and type here is what lets the get<std::string>() calls further down run
    // without throwing.
    for (const char *key :
        { "errorResult", "pushTime", "remark", "resultCode", "serialNumber", "serialVersion", "storeName" }) {
        if (!b.contains(key) || !b.at(key).is_string()) {
            fail(std::string(key) + " must be a text");
            return;
        }
    }
    if (!b.contains("storeCode") || !b.at("storeCode").is_number()) {
        fail("storeCode must be a number");
        return;
    }
    const std::string mac = b.at("serialNumber").get<std::string>();
    if (!validDevice(mac)) {
        fail("serialNumber is not a device id");
        return;
    }
    const std::string code = b.at("resultCode").get<std::string>();
    const bool hasError = !b.at("errorResult").get<std::string>().empty();
    // The second half is true when code and error text disagree: "1" with an empty errorResult
    // fails, and so does "0" with a text. "0" with an empty one and "1" with a text pass.
    if ((code != "0" && code != "1") || (code == "1") != hasError) {
        fail("resultCode must be \"0\" without and \"1\" with an errorResult");
        _state.recordRequest(mac, req.method, req.path, res.status, "-1");
        return;
    }
    const QDateTime pushed = QDateTime::fromString(
        QString::fromStdString(b.at("pushTime").get<std::string>()), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!pushed.isValid()) {
        fail("pushTime must be yyyy-MM-dd HH:mm:ss");
        _state.recordRequest(mac, req.method, req.path, res.status, "-1");
        return;
    }
    _state.recordPlayReport(mac, b);
    reply(res, 200, json { { "isError", false }, { "code", "0" }, { "result", "SUCCESS" } });
    _state.recordRequest(mac, req.method, req.path, res.status, "0");
}

void HttpApi::deleteDevice(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    auto answer = [&res](int status, const char *code, const char *message) {
        reply(res, status, json { { "isError", std::string(code) != "0" }, { "code", code }, { "result", message } });
    };
    // The order matters: presence of the body, then of each key, then its type are tested before
    // the id is read as a text, and each test relies on those before it.
    if (!body || !body->contains("deviceMac") || !body->at("deviceMac").is_string() || !body->contains("password")
        || !body->at("password").is_string() || !body->contains("userName") || !body->at("userName").is_string()
        || !validDevice(body->at("deviceMac").get<std::string>())) {
        answer(400, "-1", "parameter error");
        return;
    }
    const std::string mac = body->at("deviceMac").get<std::string>();
    const std::string user = body->at("userName").get<std::string>();
    // md5Hex() gives lower-case digits, so a client that sends its digest in upper case matches
    // too.
    const std::string digest = lower(body->at("password").get<std::string>());
    const Scenario::Account *account = nullptr;
    for (const Scenario::Account &a : _documents.scenario().accounts) {
        // The loop runs on after a match, so if two accounts share name and password the later one
        // counts.
        if (a.userName == user && md5Hex(a.password) == digest)
            account = &a;
    }
    // The login is judged first, then ownership. A device without a store compares unequal to the
    // account's store and gets the same answer as one bound to another store. All three outcomes
    // are HTTP 200 and differ only in their code.
    if (!account) {
        answer(200, "1000008", "wrong user name or password");
    } else if (_state.storeOf(mac) != account->storeId) {
        answer(200, "1000009", "this account has no such device");
    } else {
        _state.unbind(mac);
        answer(200, "0", "device removed");
    }
    // The code is read back from the answer just written, so the record agrees with whichever
    // branch ran. This needs each branch to reply with JSON that has a text "code".
    _state.recordRequest(mac, req.method, req.path, res.status, json::parse(res.body).at("code").get<std::string>());
}

void HttpApi::media(const httplib::Request &req, httplib::Response &res)
{
    // Only files the scenario names are served: the requested name is looked
    // up, never used as a path.
    const std::string name = req.matches[1];
    const QString path = _documents.mediaPath(name);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        reply(res, 404, json { { "error", "no such media" } });
        return;
    }
    // The file is read in full first, so the size, the range arithmetic and the bytes sent all
    // come from the same content.
    const QByteArray bytes = file.readAll();
    const size_t size = size_t(bytes.size());
    res.set_header("Accept-Ranges", "bytes");
    size_t first = 0;
    size_t last = 0;
    bool unsatisfiable = false;
    // Without a Range header, or with one that parseRange() does not accept, the whole file goes
    // out with status 200.
    const bool ranged
        = req.has_header("Range") && parseRange(req.get_header_value("Range"), size, &first, &last, &unsatisfiable);
    // The library would slice the body again by the request's ranges (and
    // misreports a range running past the end); the ranges are answered here.
    const_cast<httplib::Request &>(req).ranges.clear();
    if (ranged && unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (ranged) {
        res.status = 206;
        res.set_header("Content-Range",
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        // Both ends are inclusive, hence the plus one: 800 to 999 is 200 bytes. The content is
        // copied into the response, so the local buffer may go when the handler returns.
        res.set_content(bytes.constData() + first, last - first + 1, mediaType(name));
        return;
    }
    res.status = 200;
    res.set_content(bytes.constData(), size, mediaType(name));
}

void HttpApi::updateFile(const httplib::Request &req, httplib::Response &res)
{
    // Without an update folder there is no package object, and the empty path leads to the same
    // 404 as an unknown name.
    const QString path = _updates ? _updates->filePath(req.matches[1]) : QString();
    // Shared because the library reads from the provider after this handler has returned; the
    // lambda's copy keeps the file open until the transfer is over.
    auto file = std::make_shared<QFile>(path);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        reply(res, 404, json { { "error", "no such update file" } });
        return;
    }
    // Streamed: installers are large. The size is fixed at the start, so the
    // updater's length check sees a file replaced meanwhile as a short body.
    const size_t size = size_t(file->size());
    res.set_content_provider(
        size, "application/octet-stream", [file](size_t offset, size_t length, httplib::DataSink &sink) {
            // Called again and again with a new offset until size bytes are out, at most 64 KiB a
            // time: 150,000 bytes go as 65,536, 65,536 and 18,928. Seeking first makes each call
            // independent of where the previous one stopped.
            if (!file->seek(qint64(offset)))
                return false;
            const QByteArray block = file->read(qint64(std::min<size_t>(length, 64 * 1024)));
            // Nothing left to read before the promised size is reached, as with a file that was
            // shortened; returning false breaks off the transfer.
            if (block.isEmpty())
                return false;
            sink.write(block.constData(), size_t(block.size()));
            return true;
        });
}

void HttpApi::adminUpdate(const httplib::Request &, httplib::Response &res)
{
    // This text stands when there is no update folder; with one, latest() gets the string to put
    // its own reason in.
    std::string why = "no update folder (--updates)";
    const auto offer = _updates ? _updates->latest(&why) : std::nullopt;
    if (!offer) {
        reply(res, 404, json { { "error", why } });
        return;
    }
    reply(res, 200,
        json { { "file", offer->file }, { "version", offer->version }, { "url", offer->url },
            { "signature", offer->signature } });
}

void HttpApi::adminScenario(const httplib::Request &, httplib::Response &res)
{
    const Scenario &s = _documents.scenario();
    // Taken once, so that the whole list is judged against the same set even if a task is removed
    // meanwhile.
    const std::set<int> removed = _state.removedTasks();
    json stores = json::array();
    for (const Scenario::Store &store : s.stores)
        stores.push_back(json { { "id", store.id }, { "name", store.name }, { "enterpriseId", store.enterpriseId } });
    json tasks = json::array();
    for (const Scenario::Task &t : s.tasks) {
        json weekdays = json::array();
        // An empty weekday set means no restriction and is written out as 1 to 7; a set of 6 and 7
        // gives just those two. The dates below are not expanded in this way: no dates stay an
        // empty list.
        for (int day = 1; day <= 7; ++day) {
            if (t.weekdays.empty() || t.weekdays.count(day))
                weekdays.push_back(day);
        }
        json dates = json::array();
        for (const QDate &date : t.dates)
            dates.push_back(date.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        // A removed task stays in the list and is marked, unlike in the documents for devices,
        // which are built with the removed set.
        tasks.push_back(json { { "id", t.id }, { "storeId", t.storeId }, { "name", t.name },
            { "start", t.start.toString(QStringLiteral("HH:mm")).toStdString() },
            { "end", t.end.toString(QStringLiteral("HH:mm")).toStdString() }, { "removed", removed.count(t.id) > 0 },
            { "weekdays", weekdays }, { "dates", dates } });
    }
    json media = json::array();
    for (const Scenario::Media &m : s.media) {
        media.push_back(json { { "id", m.id }, { "name", m.name },
            { "kind", m.kind == Scenario::MediaKind::Music ? "music" : "announcement" },
            { "url", _documents.mediaUrl(m.id) }, { "seconds", _documents.duration(m.id) } });
    }
    reply(res, 200,
        json { { "anchor", s.anchor.toString(Qt::ISODate).toStdString() }, { "stores", stores }, { "tasks", tasks },
            { "media", media } });
}

// The gateway keeps its own flag and is asked for it; the other three belong to this class. They
// are loaded one after another, so a switch made at the same moment may show only in part.
json HttpApi::outageState() const
{
    return json { { "http", _httpOutage.load() }, { "gateway", _gateway.outage() },
        { "taskInformation", _taskInformationOutage.load() }, { "playReport", _playReportOutage.load() } };
}

void HttpApi::adminOutage(const httplib::Request &, httplib::Response &res)
{
    reply(res, 200, outageState());
}

void HttpApi::adminSetOutage(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    // Gives no value both for an absent key and for one that is not a boolean; the loop below
    // tells the two apart with contains().
    const auto flag = [&body](const char *key) -> std::optional<bool> {
        if (body && body->contains(key) && body->at(key).is_boolean())
            return body->at(key).get<bool>();
        return std::nullopt;
    };
    // The whole request is checked before a switch is touched: with "http" true and "gateway" "on"
    // the answer is 400 and HTTP stays as it was. Absent keys leave their switch alone, so an
    // empty object merely returns the current state.
    for (const char *key : { "http", "gateway", "taskInformation", "playReport" }) {
        if (!body || (body->contains(key) && !flag(key))) {
            reply(res, 400,
                json { { "error",
                    "a JSON object with optional booleans \"http\", \"gateway\", \"taskInformation\" and "
                    "\"playReport\"" } });
            return;
        }
    }
    int closed = 0;
    // The gateway goes first because it is the one switch that can fail; if it does not answer,
    // the request ends before the HTTP flags are changed.
    if (const auto gateway = flag("gateway")) {
        closed = _gateway.setOutage(*gateway);
        if (closed < 0) {
            reply(res, 503, json { { "error", "the gateway did not answer" } });
            return;
        }
    }
    if (const auto http = flag("http"))
        _httpOutage = *http;
    if (const auto taskInformation = flag("taskInformation"))
        _taskInformationOutage = *taskInformation;
    if (const auto playReport = flag("playReport"))
        _playReportOutage = *playReport;
    json answer = outageState();
    answer["closedChannels"] = closed;
    qInfo().noquote() << "outage:" << QString::fromStdString(answer.dump());
    reply(res, 200, answer);
}

void HttpApi::adminBind(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    const std::string device = body ? body->value("deviceId", std::string()) : std::string();
    if (!validDevice(device)) {
        reply(res, 400, json { { "error", "deviceId must be a device id" } });
        return;
    }
    const Scenario &s = _documents.scenario();
    // Without a storeId the first store of the scenario is used, so the scenario must have at
    // least one.
    int storeId = s.stores.front().id;
    if (body->contains("storeId")) {
        // The integer test has to come before get<int>(), and the lookup then refuses ids the
        // scenario does not know.
        if (!body->at("storeId").is_number_integer() || !s.store(body->at("storeId").get<int>())) {
            reply(res, 400, json { { "error", "unknown storeId" } });
            return;
        }
        storeId = body->at("storeId").get<int>();
    }
    // Bound before the push, so a device that asks for its tasks as soon as it hears of it already
    // has a store. The message goes to the binding channel, the one an unbound device holds. If no
    // such channel is open, the binding still stands.
    _state.bind(device, storeId);
    const int notified = _gateway.push(device, typeText(PushContract::kBound), "", Gateway::Channel::Binding);
    reply(res, 200, json { { "deviceId", device }, { "storeId", storeId }, { "notified", notified } });
}

void HttpApi::adminUnbind(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    const std::string device = body ? body->value("deviceId", std::string()) : std::string();
    if (!validDevice(device)) {
        reply(res, 400, json { { "error", "deviceId must be a device id" } });
        return;
    }
    // Nothing is pushed to the device; it finds out at its next task request, unless
    // storeOrAutoBind() gives it a store again.
    reply(res, 200, json { { "deviceId", device }, { "unbound", _state.unbind(device) } });
}

void HttpApi::adminPush(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    if (!body) {
        reply(res, 400, json { { "error", "body must be a JSON object" } });
        return;
    }
    const json &b = *body;
    const std::string device = b.value("deviceId", std::string());
    std::string type;
    // The type may be given as a text or an integer and is compared as text from here on. In any
    // other form it stays empty, which is not in the set and is refused below.
    if (b.contains("msgType") && b.at("msgType").is_string())
        type = b.at("msgType").get<std::string>();
    else if (b.contains("msgType") && b.at("msgType").is_number_integer())
        type = std::to_string(b.at("msgType").get<int>());
    if (!validDevice(device) || !pushTypes().count(type)) {
        reply(res, 400, json { { "error", "deviceId and a msgType of " + pushTypeList() + "are needed" } });
        return;
    }
    std::string msg;
    // A text is sent as it stands, even an empty one, and other JSON is sent in its written form.
    // A null counts as not given, so the message is composed below.
    if (b.contains("msg") && b.at("msg").is_string()) {
        msg = b.at("msg").get<std::string>();
    } else if (b.contains("msg") && !b.at("msg").is_null()) {
        msg = b.at("msg").dump();
    } else {
        // No message given: the platform writes the one it would send.
        const auto store = _state.storeOf(device);
        // Stays empty when a message could be made; otherwise it holds the reason for the 400.
        // Types without a branch below, such as kClearCache and kBound, go out with an empty
        // message.
        std::string missing;
        if (type == typeText(PushContract::kLegacyDocument) || type == typeText(PushContract::kLegacyDocumentToo)) {
            if (store)
                msg = _documents.legacyDocument(*store, _state.removedTasks()).dump();
            else
                missing = "the device is not bound";
        } else if (type == typeText(PushContract::kDayDocument)) {
            if (store)
                msg = _documents.dayDocument(*store, _now().date(), _state.removedTasks()).dump();
            else
                missing = "the device is not bound";
        } else if (type == typeText(PushContract::kRemoveTask)) {
            // The id travels as a text: 7 becomes {"taskId":"7"}. This only sends the message;
            // unlike adminRemoveTask() it neither looks the task up nor marks it as removed.
            if (b.contains("taskId") && b.at("taskId").is_number_integer())
                msg = json { { "taskId", std::to_string(b.at("taskId").get<int>()) } }.dump();
            else
                missing = typeText(PushContract::kRemoveTask) + " needs taskId";
        } else if (type == typeText(PushContract::kUpdate)) {
            // What is not given comes from the newest update package; given
            // texts are sent as they are, empty ones included.
            const auto text = [&b](const char *key) -> std::optional<std::string> {
                if (b.contains(key) && b.at(key).is_string())
                    return b.at(key).get<std::string>();
                return std::nullopt;
            };
            std::optional<std::string> url = text("url");
            std::optional<std::string> version = text("version");
            std::string why;
            // The folder is consulted only when one of the two is missing, so a push that gives
            // both works without any package.
            if (!url || !version) {
                if (!_updates)
                    why = "no update folder (--updates)";
                else if (const auto offer = _updates->latest(&why)) {
                    // Fills gaps only: with just a version of "9.9" given, the address comes from
                    // the package and "9.9" is kept.
                    url = url.value_or(offer->url);
                    version = version.value_or(offer->version);
                }
            }
            if (url && version)
                msg = json { { "url", *url }, { "version", *version } }.dump();
            else
                missing = typeText(PushContract::kUpdate) + " needs url and version: " + why;
        } else if (type == typeText(PushContract::kInsertResource)) {
            // A missing or non-integer mediaId becomes 0 and is left to announcement() to find or
            // refuse.
            const int mediaId
                = b.contains("mediaId") && b.at("mediaId").is_number_integer() ? b.at("mediaId").get<int>() : 0;
            if (const auto message = _documents.announcement(mediaId))
                msg = message->dump();
            else
                missing = "no such announcement";
        } else if (type == typeText(PushContract::kInsertTask)) {
            if (const auto element = _documents.insertTaskElement(_now()))
                msg = element->dump();
            else
                missing = "the scenario has no insertTask";
        }
        if (!missing.empty()) {
            reply(res, 400, json { { "error", missing } });
            return;
        }
    }
    // The bound message is the one type for the binding channel; the others go to push channels,
    // so an unbound device does not get them even when its binding channel is open.
    const bool binding = type == typeText(PushContract::kBound);
    const auto channel = binding ? Gateway::Channel::Binding : Gateway::Channel::Push;
    const int delivered = _gateway.push(device, type, msg, channel);
    // The -1 of a gateway that did not answer is shown as 0 delivered.
    json answer { { "deviceId", device }, { "msgType", type }, { "msg", msg },
        { "delivered", std::max(delivered, 0) } };
    if (delivered <= 0 && _gateway.outage())
        answer["error"] = "the gateway is in an outage: no channel is open";
    else if (delivered <= 0)
        answer["error"] = binding ? "the device has no open binding channel" : "the device has no open push channel";
    // An undelivered push is answered with 409, and the answer still holds the message that was
    // composed.
    reply(res, delivered > 0 ? 200 : 409, answer);
}

void HttpApi::adminRemoveTask(const httplib::Request &req, httplib::Response &res)
{
    const auto body = jsonObject(req);
    if (!body || !body->contains("taskId") || !body->at("taskId").is_number_integer()) {
        reply(res, 400, json { { "error", "taskId must be an integer" } });
        return;
    }
    const int taskId = body->at("taskId").get<int>();
    const Scenario::Task *task = nullptr;
    for (const Scenario::Task &t : _documents.scenario().tasks) {
        if (t.id == taskId)
            task = &t;
    }
    if (!task) {
        reply(res, 404, json { { "error", "unknown task" } });
        return;
    }
    // Recorded before the day document is built, since that document is made from the removed set
    // and would otherwise still list the task.
    _state.removeTask(taskId);
    // Devices of the store hear of it both ways: the legacy removal by id, and
    // the day document without the task for the new flow.
    const std::string removal = json { { "taskId", std::to_string(taskId) } }.dump();
    // Depends on the store and the day, not on the device, so it is built once and sent to each
    // device of the store.
    const std::string day = _documents.dayDocument(task->storeId, _now().date(), _state.removedTasks()).dump();
    int notified = 0;
    for (const json &device : _state.summaries()) {
        // Compared as JSON values, so a storeId that is not a number simply counts as another
        // store.
        if (device.at("storeId") != task->storeId)
            continue;
        const std::string id = device.at("deviceId").get<std::string>();
        const int a = _gateway.push(id, typeText(PushContract::kRemoveTask), removal, Gateway::Channel::Push);
        const int b = _gateway.push(id, typeText(PushContract::kDayDocument), day, Gateway::Channel::Push);
        // Both messages go to the same push channels, so the larger count is taken, not the sum:
        // one channel that got both adds 1. A device with two open push channels adds 2, and an
        // unanswered push (-1) adds nothing.
        notified += std::max(0, std::max(a, b));
    }
    reply(res, 200, json { { "taskId", taskId }, { "notified", notified } });
}
