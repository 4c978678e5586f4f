// The five platform interfaces against a recording server on 127.0.0.1:
// request forms, outcome groups and signals, the retry policy, the shared
// delay table, the one network thread they share, destruction during a
// request and TLS verification.

#include "HttpInterface/clientDeleteTonvale/clientdeletetonvale.h"
#include "HttpInterface/getTaskTimeList/gettasktimelist.h"
#include "HttpInterface/httpworker.h"
#include "HttpInterface/networkthread.h"
#include "HttpInterface/queryTonValeTaskInfoNew/querytonvaletaskinfonew.h"
#include "HttpInterface/querytonvaleconfig/querytonvaleconfig.h"
#include "HttpInterface/sendMsgCallback/sendmsgcallback.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/util.h"

#include "recordingserver.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

enum class Endpoint { Day, Info, Config, Report, Unbind };
// Lets the data tables hold an Endpoint column. The macro specialises a Qt template and therefore
// stands outside the unnamed namespace below.
Q_DECLARE_METATYPE(Endpoint)

namespace {

using Answer = RecordingServer::Answer;

// Nothing is expected to listen on port 1, so a connection is refused at once. Tests using this
// address expect zero requests at the recording server and httplib's error code 2 in the log.
const char kUnreachable[] = "http://127.0.0.1:1";
// Device stores this as the UUID, and switchIdentifier expects it in each request sent after the
// switch.
const char kNewMac[] = "0123456789ABCDEF0123456789ABCDEF";
// The code is a text here, which the day schedule and the unbinding accept. The task information
// query wants a number and would report this answer as a parse failure, so its tests write their
// own.
const char kSuccessAnswer[] = R"({"isError":false,"code":"0","result":"SUCCESS","data":{}})";

// Every log line, from any thread.
struct LogCapture
{
    // Guards the lines: messages come from the network thread while the test's thread counts them.
    std::mutex mutex;
    QList<QPair<QtMsgType, QString>> lines;

    // Counts the lines of one type that begin with the given text. An empty text matches each line
    // of that type, which reportOutcome uses to count all warnings.
    int count(QtMsgType type, const QString &start)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto &line : lines)
            n += line.first == type && line.second.startsWith(start);
        return n;
    }
    // Looks for the text anywhere in a line of any type and ignores case, so a hexadecimal digest
    // is found in either spelling.
    bool mentions(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &line : lines) {
            if (line.second.contains(text, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};
// Global because a Qt message handler is a plain function and cannot carry an object of its own.
LogCapture g_log;

// Installed from initTestCase until cleanupTestCase. Messages, including the tests' own qInfo
// lines, go to the capture and reach stderr only when the environment variable is set.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(g_log.mutex);
    g_log.lines.append({ type, message });
    if (qEnvironmentVariableIsSet("TONVALE_TEST_VERBOSE"))
        fprintf(stderr, "%d %s\n", type, qPrintable(message));
}

// What the workers report through the test seams.
struct Observed
{
    // The observers set up by Network append on the network thread, and the tests read on their
    // own, so each access takes this lock.
    std::mutex mutex;
    // Waits before a request, in unscaled milliseconds: a delay of 60000 is recorded as 60000 even
    // when the test really waits 60 ms. A delay of 0 is recorded too.
    QList<int> delays;
    // Waits after an attempt that is to be retried, unscaled as well.
    QList<int> pauses;
    // One entry for each request that has ended, holding the number of attempts it made. A retry
    // count of 0 still gives an entry, with the value 0.
    QList<int> attempts;
    QList<QThread *> threads; // where each wait began and each request's attempts ended

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        delays.clear();
        pauses.clear();
        attempts.clear();
        threads.clear();
    }
    // Returns a copy made under the lock, so a comparison works on a list that no longer changes
    // while the network thread goes on appending. The member is named by pointer, as in
    // read(&Observed::delays).
    template<typename T>
    T read(T Observed::*member)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*member;
    }
    // Each ended request adds one entry to attempts, so the size of that list is the number of
    // ended requests since init().
    int finished() { return read(&Observed::attempts).size(); }
};
Observed g_observed;

// Returns nothing because QVERIFY leaves the function with a plain return. A failure marks the
// test as failed but ends only this helper, not its caller.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A program directory with system.ini, fixed hardware query files and a
// device store that already holds a new-scheme identifier.
struct Device
{
    // Declared before the settings, so that the directory is removed after the Settings object
    // that works on its files has gone.
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    // The identifier as it was before any switch. Tests compare requests against this copy because
    // getMac() may give another one later.
    QString oldMac;

    // The files, the device store and the retry values are all in place before Settings is
    // constructed on them, so a test passes its retry values here rather than changing them later.
    explicit Device(const QString &url, int retryCount = 1, int retryTime = 1)
    {
        // Each script prints a heading line and then a fixed value, in place of serial numbers
        // that would differ between machines.
        writeFile(dir.filePath(QStringLiteral("cpuid.sh")), "echo ProcessorId; echo CPU1\n");
        writeFile(dir.filePath(QStringLiteral("diskid.sh")), "echo SerialNumber; echo DISK1\n");
        writeFile(dir.filePath(QStringLiteral("biosid.sh")), "echo SerialNumber; echo BIOS1\n");
        auto store
            = QSharedPointer<QSettings>::create(dir.filePath(QStringLiteral("device.ini")), QSettings::IniFormat);
        store->setValue(QStringLiteral("UUID"), QLatin1String(kNewMac));
        // The same text that the disk serial source below returns, so the stored serial and the
        // queried one agree.
        store->setValue(QStringLiteral("SysPathDiskSN"), QStringLiteral("SYS1"));
        store->sync();
        setSystem(QStringLiteral("HttpServer"), url);
        setSystem(QStringLiteral("HttpRetryCount"), retryCount);
        setSystem(QStringLiteral("HttpRetryTime"), retryTime);
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("system.ini")), store);
        settings->setDiskSerialSource([](int) { return QString(); }, [] { return QStringLiteral("SYS1"); });
        // Read after the disk serial source has been replaced, so that the identifier is taken
        // with the fixed serials.
        oldMac = settings->getMac();
    }

    // Opens system.ini for one value only and syncs it, so the value is in the file before anyone
    // else opens it. HttpServer, for example, is stored as System/HttpServer.
    void setSystem(const QString &key, const QVariant &value)
    {
        QSettings ini(dir.filePath(QStringLiteral("system.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("System/") + key, value);
        ini.sync();
    }
};

// The network thread of one test, its waits scaled down (300000 ms become
// 300 ms, a retry pause of 1 s becomes 1 ms) and observed. Declared after the
// Device and before the interface objects: the objects go first, then this
// waits for their workers to end, ends the thread, and only then the
// Device's Settings goes.
struct Network
{
    NetworkThread thread;
    // Off for a test that ends the thread while work is still under way.
    bool drain = true;

    explicit Network(double waitScale = 0.001)
    {
        // The scale and both observers are set before any interface object uses the thread, so the
        // first wait is already scaled and recorded.
        thread.setWaitScale(waitScale);
        // Called with the unscaled length of each wait. The thread is recorded too, which lets
        // longPauseHoldsUpNoOther check that all interfaces wait on the same one.
        thread.setWaitObserver([](NetworkThread::WaitKind kind, int ms) {
            std::lock_guard<std::mutex> lock(g_observed.mutex);
            (kind == NetworkThread::WaitKind::RequestDelay ? g_observed.delays : g_observed.pauses) << ms;
            g_observed.threads << QThread::currentThread();
        });
        // Called once per request, after its last attempt. waitFinished relies on exactly one
        // entry per request.
        thread.setAttemptsObserver([](int attempts) {
            std::lock_guard<std::mutex> lock(g_observed.mutex);
            g_observed.attempts << attempts;
            g_observed.threads << QThread::currentThread();
        });
    }
    ~Network()
    {
        // Workers use the Settings of a Device that goes right after this object, so the test
        // program is aborted rather than continued if some are still alive after 15 s. qWaitFor
        // keeps processing events meanwhile, so queued work of the test's thread can finish.
        if (drain && !QTest::qWaitFor([this] { return thread.liveCount() == 0; }, 15000))
            qFatal("HTTP workers still alive");
    }
};

// One interface object under test with its signals recorded as text.
class Probe
{
public:
    // The settings and the network are kept as references and must outlive the Probe, so tests
    // declare the Device first, then the Network, then the Probe. For a Report the time of
    // construction is the time the report will carry.
    Probe(Endpoint endpoint, Settings &settings, Network &network)
        : _endpoint(endpoint)
        , _settings(settings)
        , _network(network)
        , _madeAt(Clock::now())
    {
        switch (endpoint) {
        case Endpoint::Day:
            _object = new GetTaskTimeList(settings, network.thread);
            break;
        case Endpoint::Info:
            _object = new QueryTonValeTaskInfoNew(settings, network.thread);
            break;
        case Endpoint::Config:
            _object = new Querytonvaleconfig(settings, network.thread);
            break;
        case Endpoint::Report:
            // Made by trigger, from the values of now and the error text.
            break;
        case Endpoint::Unbind:
            _object = new ClientDeleteTonvale(settings, network.thread);
            break;
        }
        // For a Report there is no object yet, the cast gives null and nothing is connected here;
        // trigger connects that one itself.
        if (auto *query = qobject_cast<TaskQueryBase *>(_object)) {
            // The lambdas have no context object and so run directly on the thread that emits. The
            // list they append to has no lock and relies on the signals being emitted on the
            // test's thread.
            QObject::connect(query, &TaskQueryBase::Register, [this](QString json) { emitted << "Register:" + json; });
            QObject::connect(query, &TaskQueryBase::noRegister, [this] { emitted << QStringLiteral("noRegister"); });
            QObject::connect(query, &TaskQueryBase::RegisterErr, [this] { emitted << QStringLiteral("RegisterErr"); });
        }
        // The result code is recorded as its number, so RET_SUCCESS reads "ret:0" and
        // RET_INTERFACE_ERROR "ret:4".
        if (auto *unbind = qobject_cast<ClientDeleteTonvale *>(_object)) {
            QObject::connect(unbind, &ClientDeleteTonvale::sigDeleteTonvaleRet,
                [this](RETCODE code) { emitted << QStringLiteral("ret:%1").arg(static_cast<int>(code)); });
        }
    }
    // The QPointer is null when destroy() has run before, and deleting null does nothing.
    ~Probe() { delete _object.data(); }

    // Day: argument is the date; Report: the error text; Unbind: the password.
    void trigger(const QVariant &argument = QVariant())
    {
        // The casts below need no check because the constructor chose the object by the same
        // endpoint.
        switch (_endpoint) {
        case Endpoint::Day:
            static_cast<GetTaskTimeList *>(_object.data())->post(argument.toDate());
            break;
        case Endpoint::Info:
            static_cast<QueryTonValeTaskInfoNew *>(_object.data())->post();
            break;
        case Endpoint::Config:
            static_cast<Querytonvaleconfig *>(_object.data())->post();
            break;
        // Each call makes a new report and the pointer keeps just the latest, so a Probe is meant
        // for one Report trigger.
        case Endpoint::Report: {
            PlayReportEntry entry;
            entry.seq = 1;
            // The time of construction rather than of now: requestForm moves the clock from 10:00
            // to 10:05 in between and still expects 10:00:00 in the body.
            entry.pushTime = _madeAt;
            entry.errorResult = argument.toString();
            // Derived from the error text: an empty text gives "0" for a song played through, any
            // other text gives "1".
            entry.resultCode = entry.errorResult.isEmpty() ? QStringLiteral("0") : QStringLiteral("1");
            entry.storeCode = _settings.getDepId();
            entry.serialNumber = _settings.getMac();
            auto *report = new sendMsgCallback(_settings, _network.thread, entry);
            _object = report;
            // Connected before the request is started, so that no outcome can be missed.
            QObject::connect(report, &sendMsgCallback::finished,
                [this](bool answered) { emitted << QStringLiteral("finished:%1").arg(answered ? "true" : "false"); });
            report->_post();
            break;
        }
        case Endpoint::Unbind:
            // User name and device are fixed, since the unbinding rows expect exactly these two in
            // the body; only the password varies.
            static_cast<ClientDeleteTonvale *>(_object.data())
                ->post(QStringLiteral("店长 01"), argument.toString(), QStringLiteral("DEVICE-1"));
            break;
        }
    }

    QObject *object() const { return _object.data(); }
    // Deletes the object while its request may still be under way. The QPointer turns null by
    // itself, so object() then returns null and the destructor has nothing left to delete.
    void destroy() { delete _object.data(); }

    // The signals in the order they came, as texts such as "Register:{}", "noRegister" or
    // "finished:true". A test compares the whole list, so a surplus signal fails it as well as a
    // missing one.
    QStringList emitted;

private:
    Endpoint _endpoint;
    Settings &_settings;
    Network &_network;
    const QDateTime _madeAt;
    QPointer<QObject> _object;
};

// Waits until n requests have ended their attempts, then delivers the
// signals they queued.
bool waitFinished(int n)
{
    QElapsedTimer timer;
    timer.start();
    while (g_observed.finished() < n && timer.elapsed() < 10000)
        QTest::qWait(2);
    // The attempts are recorded on the network thread, possibly before the signal queued for this
    // thread has been delivered, so the events are processed once more.
    QCoreApplication::processEvents();
    return g_observed.finished() >= n;
}

std::vector<Answer> answersFrom(const QStringList &rows)
{
    // "status|body"
    std::vector<Answer> answers;
    for (const QString &row : rows) {
        // Only the first bar separates, so a body may contain further ones. "500|oops" becomes
        // status 500 with the body "oops".
        const int bar = row.indexOf(QLatin1Char('|'));
        answers.push_back({ row.left(bar).toInt(), row.mid(bar + 1).toStdString() });
    }
    return answers;
}

// The most this process may have resident (in kB) while it refuses an answer: 300 MB. A sanitizer build keeps freed
// memory aside (ASan's quarantine) or adds shadow memory for what is used (TSan), so there the bound is 1 GiB: still
// below what a whole answer of 1.5 GiB would take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const qint64 kPeakAllowanceKb = 1024 * 1024;
#else
// That is 307200 kB, about a fifth of the 1572864 kB that an answer of 1.5 GiB holds.
const qint64 kPeakAllowanceKb = 300 * 1024;
#endif

// The peak resident memory of this process in kB (VmHWM), and its reset to
// the memory resident now.
qint64 peakMemoryKb()
{
    // Gives -1 when the file cannot be read or has no such line, as on a system without Linux's
    // /proc.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmHWM:    51200 kB" gives 51200.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}
bool resetPeakMemory()
{
    // Writing 5 to this Linux file sets the peak back to what is resident now. Without it, a row
    // would be measured with the peaks of the rows before it.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Runs in the given directory, so the relative file names in the arguments are read and written
// there. A program that does not start, takes over 30 s or exits with an error gives false, with
// its error output in the log.
bool runOpenssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

} // namespace

class TestHttpInterface : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before all tests, init before each test row and cleanupTestCase once
    // at the end. A slot ending in _data only fills the table for the slot of the same name.
    void initTestCase();
    void init();
    void cleanupTestCase();

    void encodeParams_data();
    void encodeParams();
    void requestForm_data();
    void requestForm();
    void taskQueryOutcome_data();
    void taskQueryOutcome();
    void switchIdentifier_data();
    void switchIdentifier();
    void successClearsQueue();
    void delaySequence_data();
    void delaySequence();
    void retryPolicy_data();
    void retryPolicy();
    void oversizedAnswer_data();
    void oversizedAnswer();
    void reportOutcome_data();
    void reportOutcome();
    void unbindOutcome_data();
    void unbindOutcome();
    void retCodeMessages();
    void restoreTwiceAtOnce();
    void fetchDayReportsOnlyItsDay_data();
    void fetchDayReportsOnlyItsDay();
    void postDuringRestoreFollowsIt();
    void destructionDoesNotWait_data();
    void destructionDoesNotWait();
    void longPauseHoldsUpNoOther_data();
    void longPauseHoldsUpNoOther();
    void networkThreadEndsPromptly_data();
    void networkThreadEndsPromptly();
    void tlsVerification();

private:
    // One server for the whole run, emptied by init() before each row. Only tlsVerification starts
    // another, because it needs a certificate.
    std::unique_ptr<RecordingServer> _server;
};

void TestHttpInterface::initTestCase()
{
    qRegisterMetaType<Endpoint>();
    // From here on the workers' messages are kept in g_log, where the tests look for them.
    qInstallMessageHandler(captureMessage);
    _server = std::make_unique<RecordingServer>();
}

void TestHttpInterface::init()
{
    // reset() keeps the default answer, so it is set again here; otherwise the one from the
    // previous row would stay in force.
    _server->reset();
    _server->setDefaultAnswer({ 200, R"({"isError":false})" });
    g_log.clear();
    g_observed.clear();
    // An empty source takes away the fixed time that requestForm installs.
    Clock::setSource({});
}

void TestHttpInterface::cleanupTestCase()
{
    _server.reset();
    qInstallMessageHandler(nullptr);
}

void TestHttpInterface::encodeParams_data()
{
    QTest::addColumn<QStringList>("keysAndValues");
    QTest::addColumn<QString>("expected");
    // The keys are given as mac, dateStr and come out as dateStr, mac: the order is that of the
    // key text, not of insertion.
    QTest::newRow("ascending key order") << QStringList { "mac", "M", "dateStr", "2024-05-06" }
                                         << "dateStr=2024-05-06&mac=M";
    // These are the marks that JavaScript's encodeURIComponent leaves as they are.
    QTest::newRow("marks kept as they are") << QStringList { "a", "-_.!~*'()" } << "a=-_.!~*'()";
    // A blank becomes %20 and not a plus sign, while a real plus becomes %2B, so the two stay
    // distinct for the reader.
    QTest::newRow("reserved and blank encoded, upper-case hex")
        << QStringList { "q", "a b&c=d/e?f+g%h#" } << "q=a%20b%26c%3Dd%2Fe%3Ff%2Bg%25h%23";
    // Encoding works on bytes, not characters: the first character is the three bytes E5 BA 97,
    // the second the two bytes C3 BC.
    QTest::newRow("UTF-8 bytes") << QStringList { "n", "店ü" } << "n=%E5%BA%97%C3%BC";
    QTest::newRow("empty value keeps its key") << QStringList { "enterprise_id", "", "b", "1" } << "b=1&enterprise_id=";
}

void TestHttpInterface::encodeParams()
{
    QFETCH(QStringList, keysAndValues);
    QFETCH(QString, expected);
    HttpWorker::Params params;
    // Reads the list in pairs of key and value.
    for (int i = 0; i + 1 < keysAndValues.size(); i += 2)
        params[keysAndValues[i].toStdString()] = keysAndValues[i + 1].toStdString();
    QCOMPARE(QString::fromStdString(HttpWorker::encodeParams(params)), expected);
}

void TestHttpInterface::requestForm_data()
{
    QTest::addColumn<Endpoint>("endpoint");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<int>("depId");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target"); // %1: the identifier
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("contentType");

    // Placeholders 2 to 4 are filled by each report row. The identifier is known only once a
    // Device exists, so rows put the text %1 back in its own place. The form of arg with several
    // texts replaces in one pass and does not treat the inserted %1 as a placeholder again.
    const QString report = QStringLiteral(
        R"({"errorResult":"%2","pushTime":"2024-05-06 10:00:00","remark":"","resultCode":"%3","serialNumber":"%1",)"
        R"("serialVersion":"4.1.4","storeCode":%4,"storeName":""})");
    QTest::newRow("day schedule: dateStr before mac")
        << Endpoint::Day << QVariant(QDate(2024, 5, 6)) << 0 << "GET"
        << "/malvero-marketing/marketingFeign/getTaskTimeList?dateStr=2024-05-06&mac=%1"
        << ""
        << "";
    // An invalid date leaves out the parameter altogether instead of sending an empty dateStr.
    QTest::newRow("day schedule without a day") << Endpoint::Day << QVariant(QDate()) << 0 << "GET"
                                                << "/malvero-marketing/marketingFeign/getTaskTimeList?mac=%1"
                                                << ""
                                                << "";
    QTest::newRow("task information") << Endpoint::Info << QVariant() << 0 << "POST"
                                      << "/api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew"
                                      << "serialnumber=%1"
                                      << "application/x-www-form-urlencoded";
    // The empty enterprise_id is still sent with its key.
    QTest::newRow("configuration") << Endpoint::Config << QVariant() << 0 << "POST"
                                   << "/api/boss/marketing/equipmentpush/v2/querytonvaleconfig"
                                   << "deviceVersion=4.1.4&enterprise_id=&serialnumber=%1"
                                   << "application/x-www-form-urlencoded";
    // The store code stands in the JSON without quotes, so a device without a store sends the
    // number 0.
    QTest::newRow("play report played through")
        << Endpoint::Report << QVariant(QString()) << 0 << "POST"
        << "/malvero-marketing/marketingFeign/sendMsgCallback"
        << report.arg(QStringLiteral("%1"), QString(), QStringLiteral("0"), QStringLiteral("0")) << "application/json";
    // The per cent sign in the error text is followed by a quotation mark, not a digit, so filling
    // in the identifier later leaves it alone.
    QTest::newRow("play report with error text")
        << Endpoint::Report << QVariant(QStringLiteral("播放进度不完整，小于90%")) << 1234 << "POST"
        << "/malvero-marketing/marketingFeign/sendMsgCallback"
        << report.arg(QStringLiteral("%1"), QStringLiteral("播放进度不完整，小于90%"), QStringLiteral("1"),
               QStringLiteral("1234"))
        << "application/json";
    // MD5 of "secret" in lower case; the user name goes as raw UTF-8.
    QTest::newRow("unbinding")
        << Endpoint::Unbind << QVariant(QStringLiteral("secret")) << 0 << "POST"
        << "/malvero-marketing/marketingNoToken/clientDeleteTonvale"
        << R"({"deviceMac":"DEVICE-1","password":"5ebe2294ecd0e0f08eab7690d2a6ee69","userName":"店长 01"})"
        << "application/json";
}

void TestHttpInterface::requestForm()
{
    QFETCH(Endpoint, endpoint);
    QFETCH(QVariant, argument);
    QFETCH(int, depId);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QString, body);
    QFETCH(QString, contentType);

    Device device(_server->url());
    device.settings->setDepId(depId);
    Network network;
    // The report carries its creation time, not the time it is sent.
    Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); });
    // The probe takes the time here, while the clock stands at 10:00.
    Probe probe(endpoint, *device.settings, network);
    Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 5)); });
    probe.trigger(argument);
    QVERIFY(waitFinished(1));

    const auto requests = _server->requests();
    QCOMPARE(int(requests.size()), 1);
    QCOMPARE(QString::fromStdString(requests[0].method), method);
    // The identifier is filled in where the row has %1; a target without it is compared as it
    // stands.
    QCOMPARE(QString::fromStdString(requests[0].target), target.arg(device.oldMac));
    QCOMPARE(QString::fromStdString(requests[0].body), body.arg(device.oldMac));
    QCOMPARE(QString::fromStdString(requests[0].contentType), contentType);
    // The default answer says isError false, and any answer at all counts as answered for a
    // report.
    if (endpoint == Endpoint::Report)
        QTRY_COMPARE(probe.emitted, QStringList { "finished:true" });
}

void TestHttpInterface::taskQueryOutcome_data()
{
    QTest::addColumn<Endpoint>("endpoint");
    QTest::addColumn<int>("dayOffset"); // Day: 0 today, -1 yesterday
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("retryCount");
    QTest::addColumn<QStringList>("answers"); // "status|body"
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<QString>("log"); // start of a log line that must appear, "" none

    const auto d = Endpoint::Day;
    const auto i = Endpoint::Info;
    // The keys go in as b, a and come out as a, b: the data is parsed and written again, so the
    // text passed on by the signal has its keys sorted.
    QTest::newRow("day success")
        << d << 0 << true << 3
        << QStringList { R"(200|{"isError":false,"code":"0","result":"SUCCESS","data":{"b":[1,2],"a":"店"}})" } << 1
        << QStringList { R"(Register:{"a":"店","b":[1,2]})" } << "";
    // The code alone makes this a success: isError is true and the name is an unknown one.
    QTest::newRow("day success by code, any name")
        << d << 0 << true << 3 << QStringList { R"(200|{"isError":true,"code":"113115","result":"X","data":[1]})" } << 1
        << QStringList { "Register:[1]" } << "";
    // The reverse case: an unknown code, but a name that counts as success. Data that is missing
    // is passed on as null.
    QTest::newRow("day success by name, no data")
        << d << -1 << true << 3 << QStringList { R"(200|{"isError":false,"code":"7","result":"NO_PLAYTASK"})" } << 1
        << QStringList { "Register:null" } << "";
    QTest::newRow("day other code today")
        << d << 0 << true << 3 << QStringList { R"(200|{"isError":false,"code":"42","result":"BAD"})" } << 1
        << QStringList { "RegisterErr" } << "getTaskTimeList request code err,code: 42 ,codename: BAD";
    // The same answer as in the row before. For a day other than today the failure is only logged
    // and no signal is emitted.
    QTest::newRow("day other code yesterday")
        << d << -1 << true << 3 << QStringList { R"(200|{"isError":false,"code":"42","result":"BAD"})" } << 1
        << QStringList {} << "getTaskTimeList request code err,code: 42";
    QTest::newRow("day code text not a number")
        << d << 0 << true << 3 << QStringList { R"(200|{"isError":false,"code":"zero","result":"BAD"})" } << 1
        << QStringList { "RegisterErr" } << "getTaskTimeList request code err,code: zero";
    QTest::newRow("day status 500 today")
        << d << 0 << true << 3 << QStringList { R"(500|oops)" } << 1 << QStringList { "RegisterErr" }
        << "getTaskTimeList failed,httplib err code: 500 err message: oops";
    // The body alone would be a success, so this shows that the day schedule looks at the status
    // first.
    QTest::newRow("day status 500 yesterday")
        << d << -1 << true << 3 << QStringList { R"(500|{"isError":false,"code":"0","result":"SUCCESS"})" } << 1
        << QStringList {} << "getTaskTimeList failed,httplib err code: 500";
    // Valid JSON that is not an object uses up all attempts: three answers for a retry count of 3.
    // Even for today no signal follows.
    QTest::newRow("day array retried N times") << d << 0 << true << 3 << QStringList { "200|[1]", "200|[2]", "200|[3]" }
                                               << 3 << QStringList {} << "getTaskTimeList request is not json data";
    // Unlike the array above, text that cannot be parsed ends the query after one request and is
    // reported.
    QTest::newRow("day not JSON") << d << 0 << true << 3 << QStringList { "200|<html>" } << 1
                                  << QStringList { "RegisterErr" } << "getTaskTimeList failed,json catch :";
    // The day schedule wants its code as a text; the number 0 raises a type error and counts as a
    // failure.
    QTest::newRow("day code is a number")
        << d << 0 << true << 3 << QStringList { R"(200|{"isError":false,"code":0,"result":"SUCCESS"})" } << 1
        << QStringList { "RegisterErr" } << "getTaskTimeList failed,json catch :";
    QTest::newRow("day isError missing") << d << 0 << true << 3
                                         << QStringList { R"(200|{"code":"0","result":"SUCCESS"})" } << 1
                                         << QStringList { "RegisterErr" } << "getTaskTimeList failed,json catch :";
    // Counted before the answer is parsed; refused as a failed query.
    QString many;
    // 10001 empty objects joined by commas, one more than the 10000 that are accepted.
    for (int n = 0; n < 10001; ++n)
        many += n ? QStringLiteral(",{}") : QStringLiteral("{}");
    QTest::newRow("day naming 10 001 resources")
        << d << 0 << true << 3
        << QStringList { R"(200|{"isError":false,"code":"0","result":"SUCCESS","data":{"tonvaleTaskTimeDtoList":[)"
                         R"({"taskResourceDtoList":[)"
               + many + "]}]}}" }
        << 1 << QStringList { "RegisterErr" } << "getTaskTimeList answer refused, 10001 resources,more than 10000";
    // The attempt is counted although nothing reaches the server, which is why this row expects 0
    // requests but the test 1 attempt.
    QTest::newRow("day unreachable today")
        << d << 0 << false << 1 << QStringList {} << 0 << QStringList { "RegisterErr" }
        << "getTaskTimeList failed,httplib err code: 2 err message: Connection";

    // This query reads the code as a number and the name from codename, where the day schedule
    // reads a text and result.
    QTest::newRow("info success")
        << i << 0 << true << 3
        << QStringList { R"(200|{"isError":false,"code":0,"codename":"SUCCESS","data":{"k":1}})" } << 1
        << QStringList { R"(Register:{"k":1})" } << "CheckPermission http success";
    // The day schedule fails on status 500; here the code in the body decides and the status plays
    // no part.
    QTest::newRow("info status is not checked")
        << i << 0 << true << 3 << QStringList { R"(500|{"isError":false,"code":113143,"codename":"X","data":2})" } << 1
        << QStringList { "Register:2" } << "";
    // A real number equal to an accepted code counts as that code.
    QTest::newRow("info real code") << i << 0 << true << 3
                                    << QStringList { R"(200|{"isError":false,"code":113115.0,"codename":"X"})" } << 1
                                    << QStringList { "Register:null" } << "";
    QTest::newRow("info code as text") << i << 0 << true << 3
                                       << QStringList { R"(200|{"isError":false,"code":"0","codename":"SUCCESS"})" }
                                       << 1 << QStringList { "RegisterErr" } << "CheckPermission failed,json catch :";
    // A boolean passes the type check and is read as 1, which is not a success code, so this is a
    // wrong code and not a parse error.
    QTest::newRow("info boolean code") << i << 0 << true << 3
                                       << QStringList { R"(200|{"isError":false,"code":true,"codename":"X"})" } << 1
                                       << QStringList { "RegisterErr" }
                                       << "CheckPermission request code err,code: 1 ,codename: X";
    // One request despite a retry count of 3, and the failure is reported: an array is retried
    // only by the day schedule.
    QTest::newRow("info array") << i << 0 << true << 3 << QStringList { "200|[]" } << 1 << QStringList { "RegisterErr" }
                                << "CheckPermission request is not json data";
    QTest::newRow("info naming 10 001 resources")
        << i << 0 << true << 3
        << QStringList { R"(200|{"isError":false,"code":0,"codename":"SUCCESS","data":{"customTask":[{"resources":[)"
               + many + "]}]}}" }
        << 1 << QStringList { "RegisterErr" } << "CheckPermission answer refused, 10001 resources,more than 10000";
    QTest::newRow("info unreachable") << i << 0 << false << 1 << QStringList {} << 0 << QStringList { "RegisterErr" }
                                      << "CheckPermission failed,httplib err code: 2";
}

void TestHttpInterface::taskQueryOutcome()
{
    QFETCH(Endpoint, endpoint);
    QFETCH(int, dayOffset);
    QFETCH(bool, reachable);
    QFETCH(int, retryCount);
    QFETCH(QStringList, answers);
    QFETCH(int, requests);
    QFETCH(QStringList, expectedSignals);
    QFETCH(QString, log);

    Device device(reachable ? _server->url() : QString::fromLatin1(kUnreachable), retryCount);
    Network network;
    _server->setAnswers(answersFrom(answers));
    Probe probe(endpoint, *device.settings, network);
    // The offset is turned into a date at run time because today's failures are reported and other
    // days' are not. The task information query ignores the argument.
    probe.trigger(QDate::currentDate().addDays(dayOffset));
    QVERIFY(waitFinished(1));

    QCOMPARE(_server->count(), requests);
    // A request that reached nobody still made one attempt, hence at least 1.
    QCOMPARE(g_observed.read(&Observed::attempts), QList<int> { qMax(requests, 1) });
    QCOMPARE(probe.emitted, expectedSignals);
    // The expected text may have been logged as debug output or as a warning; either is accepted.
    if (!log.isEmpty())
        QVERIFY2(g_log.count(QtDebugMsg, log) + g_log.count(QtWarningMsg, log) > 0, qPrintable(log));
}

void TestHttpInterface::switchIdentifier_data()
{
    QTest::addColumn<Endpoint>("endpoint");
    QTest::addColumn<bool>("alreadyNew");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("identifiers"); // "old" / "new", one per request
    QTest::addColumn<QStringList>("expectedSignals");

    // The code, a text for the day schedule and a number for the task information, asks for the
    // switch whatever the name says.
    const QString daySwitch = R"(200|{"isError":false,"code":"113139","result":"X"})";
    // Here the name asks for the switch and the code is another one.
    const QString dayByName = R"(200|{"isError":false,"code":"1","result":"NEW_TONVALE"})";
    const QString infoSwitch = R"(200|{"isError":false,"code":113139,"codename":"X"})";
    // The first answer makes the query repeat itself with the new identifier. The same answer
    // again ends it with noRegister rather than a third request.
    QTest::newRow("day: switch, then the same again") << Endpoint::Day << false << QStringList { daySwitch, daySwitch }
                                                      << QStringList { "old", "new" } << QStringList { "noRegister" };
    // Adding an empty QString turns the character array into a QString, as the list needs.
    QTest::newRow("day: switch by name, then success")
        << Endpoint::Day << false << QStringList { dayByName, kSuccessAnswer + QString() }
        << QStringList { "old", "new" } << QStringList { "Register:{}" };
    // With the new identifier already in use there is nothing to switch to, so a single request
    // leads to noRegister.
    QTest::newRow("day: already in the new scheme")
        << Endpoint::Day << true << QStringList { daySwitch } << QStringList { "new" } << QStringList { "noRegister" };
    QTest::newRow("info: switch, then the same again")
        << Endpoint::Info << false << QStringList { infoSwitch, infoSwitch } << QStringList { "old", "new" }
        << QStringList { "noRegister" };
}

void TestHttpInterface::switchIdentifier()
{
    QFETCH(Endpoint, endpoint);
    QFETCH(bool, alreadyNew);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, identifiers);
    QFETCH(QStringList, expectedSignals);

    // kSuccessAnswer comes without a status, which answersFrom needs, so 200 is put in front of
    // it.
    for (QString &answer : answers) {
        if (!answer.contains(QLatin1Char('|')))
            answer.prepend(QStringLiteral("200|"));
    }
    Device device(_server->url(), 3);
    if (alreadyNew)
        device.settings->setUseNewMac();
    Network network;
    _server->setAnswers(answersFrom(answers));
    Probe probe(endpoint, *device.settings, network);
    probe.trigger(QDate::currentDate());
    QVERIFY(waitFinished(1));

    const auto requests = _server->requests();
    QCOMPARE(int(requests.size()), identifiers.size());
    for (int n = 0; n < identifiers.size(); ++n) {
        // The day schedule has the identifier at the end of its target, the task information at
        // the end of its body. Joined, the text ends with the identifier in both cases.
        const QString sent = QString::fromStdString(requests[n].target + requests[n].body);
        const QString expected = identifiers[n] == QLatin1String("old") ? device.oldMac : QLatin1String(kNewMac);
        QVERIFY2(sent.endsWith(expected), qPrintable(sent));
    }
    QCOMPARE(probe.emitted, expectedSignals);
}

void TestHttpInterface::successClearsQueue()
{
    Device device(_server->url());
    Network network;
    Probe probe(Endpoint::Day, *device.settings, network);
    _server->setAnswers({ { 200, kSuccessAnswer } });
    // The hold keeps the first request on the wire, so that the next two dates have to queue
    // behind it.
    _server->holdNext();
    probe.trigger(QDate(2024, 1, 1));
    // Only once the server holds the first request is it certain that the following dates find it
    // under way.
    QTRY_VERIFY(_server->isHolding());
    probe.trigger(QDate(2024, 1, 2));
    probe.trigger(QDate(2024, 1, 3));
    _server->release();
    QVERIFY(waitFinished(1));
    QCOMPARE(probe.emitted, QStringList { "Register:{}" });

    // Had the two dates stayed queued, they would be sent before this one;
    // the success set the request delay back to its start (no delay).
    probe.trigger(QDate(2024, 1, 4));
    QVERIFY(waitFinished(2));
    const auto requests = _server->requests();
    QCOMPARE(int(requests.size()), 2);
    QVERIFY(QString::fromStdString(requests[1].target).contains(QStringLiteral("dateStr=2024-01-04")));
    // One delay for the held request and one for the last date. The two dropped dates added none,
    // so they were not even prepared for sending.
    QCOMPARE(g_observed.read(&Observed::delays), (QList<int> { 0, 0 }));
}

void TestHttpInterface::delaySequence_data()
{
    QTest::addColumn<QStringList>("steps"); // endpoint ("day"/"info") ':' outcome ("fail"/"ok")
    QTest::addColumn<QList<int>>("delays");

    QStringList eightFailures;
    for (int n = 0; n < 8; ++n)
        eightFailures << QStringLiteral("day:fail");
    // Each wait comes before its request and the position moves on with a failure. The first
    // request waits 0 and the ninth, the successful one, still waits 300000; only the tenth is
    // back at 0.
    QTest::newRow("table, then the last entry again, success resets")
        << (eightFailures + QStringList { "day:ok", "day:fail" })
        << QList<int> { 0, 60000, 60000, 60000, 6000, 6000, 300000, 300000, 300000, 0 };
    // The delays run on although the interfaces alternate, and the success of the task information
    // also sets the day schedule back to 0.
    QTest::newRow("one position for both task queries") << QStringList { "day:fail", "info:fail", "day:fail", "info:ok",
        "day:fail" } << QList<int> { 0, 60000, 60000, 60000, 0 };
}

void TestHttpInterface::delaySequence()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, delays);

    Device device(_server->url());
    Network network;
    // Both probes use the same settings and the same network, and so share one position in the
    // delay table.
    Probe day(Endpoint::Day, *device.settings, network);
    Probe info(Endpoint::Info, *device.settings, network);
    int finished = 0;
    for (const QString &step : steps) {
        const bool ok = step.endsWith(QLatin1String(":ok"));
        if (step.startsWith(QLatin1String("day"))) {
            // Set for each step: the day schedule fails by status. The task information ignores
            // the status and therefore needs a body with an unknown code to fail.
            _server->setAnswers({ ok ? Answer { 200, kSuccessAnswer } : Answer { 500, "" } });
            day.trigger(QDate(2024, 1, 1)); // not today: a failure emits nothing
        } else {
            _server->setAnswers({ { 200,
                ok ? R"({"isError":false,"code":0,"codename":"SUCCESS"})"
                   : R"({"isError":false,"code":5,"codename":"X"})" } });
            info.trigger();
        }
        // Waiting after each step keeps the requests in order, so the recorded delays match the
        // steps one by one. The number passed is the running total.
        QVERIFY(waitFinished(++finished));
    }
    QCOMPARE(g_observed.read(&Observed::delays), delays);
}

void TestHttpInterface::retryPolicy_data()
{
    QTest::addColumn<Endpoint>("endpoint");
    QTest::addColumn<int>("retryCount");
    QTest::addColumn<int>("retryTime");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("answer"); // "status|body"
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<int>>("pauses");

    const QString array = QStringLiteral("200|[]");
    // A pause follows the last attempt too: 3 attempts give 3 pauses, each as long as the retry
    // time of 2 s.
    QTest::newRow("config unreachable, 3 attempts")
        << Endpoint::Config << 3 << 2 << false << "" << 3 << 0 << QList<int> { 2000, 2000, 2000 };
    QTest::newRow("config unreachable, 5 attempts")
        << Endpoint::Config << 5 << 1 << false << "" << 5 << 0 << QList<int> { 1000, 1000, 1000, 1000, 1000 };
    // Any response ends the configuration request, even an error status; only a missing one is
    // retried.
    QTest::newRow("config status 500 is done")
        << Endpoint::Config << 5 << 1 << true << "500|x" << 1 << 1 << QList<int> {};
    // With a count of 0 or less no attempt is made, but the request still ends and is recorded
    // with 0 attempts.
    QTest::newRow("config count 0") << Endpoint::Config << 0 << 1 << true << "" << 0 << 0 << QList<int> {};
    QTest::newRow("config count negative") << Endpoint::Config << -2 << 1 << true << "" << 0 << 0 << QList<int> {};
    QTest::newRow("day array, 4 attempts")
        << Endpoint::Day << 4 << 3 << true << array << 4 << 4 << QList<int> { 3000, 3000, 3000, 3000 };
    QTest::newRow("day count 0") << Endpoint::Day << 0 << 1 << true << "" << 0 << 0 << QList<int> {};
    QTest::newRow("info count 0") << Endpoint::Info << 0 << 1 << true << "" << 0 << 0 << QList<int> {};
    QTest::newRow("report unreachable, 3 attempts")
        << Endpoint::Report << 3 << 1 << false << "" << 3 << 0 << QList<int> { 1000, 1000, 1000 };
    QTest::newRow("report count 0") << Endpoint::Report << 0 << 1 << true << "" << 0 << 0 << QList<int> {};
    // The retry count of 5 is not used as a number of attempts here; the rows with count 0 show
    // that it only decides whether anything is sent.
    QTest::newRow("unbind unreachable: once, no pause")
        << Endpoint::Unbind << 5 << 1 << false << "" << 1 << 0 << QList<int> {};
    QTest::newRow("unbind count 0") << Endpoint::Unbind << 0 << 1 << true << "" << 0 << 0 << QList<int> {};
}

void TestHttpInterface::retryPolicy()
{
    QFETCH(Endpoint, endpoint);
    QFETCH(int, retryCount);
    QFETCH(int, retryTime);
    QFETCH(bool, reachable);
    QFETCH(QString, answer);
    QFETCH(int, attempts);
    QFETCH(int, requests);
    QFETCH(QList<int>, pauses);

    Device device(reachable ? _server->url() : QString::fromLatin1(kUnreachable), retryCount, retryTime);
    Network network;
    // Rows without an answer keep the default set by init(); the unreachable ones and those with
    // count 0 do not get to it.
    if (!answer.isEmpty())
        _server->setDefaultAnswer(answersFrom({ answer }).front());
    Probe probe(endpoint, *device.settings, network);
    // One date serves all endpoints: the day schedule sees a day that is not today, while the
    // report takes it as its error text and the unbinding as its password.
    probe.trigger(QDate(2024, 1, 1));
    QVERIFY(waitFinished(1));
    QCOMPARE(g_observed.read(&Observed::attempts), QList<int> { attempts });
    QCOMPARE(_server->count(), requests);
    QCOMPARE(g_observed.read(&Observed::pauses), pauses);
    if (endpoint == Endpoint::Config) {
        // One line per failed attempt, so the log count equals the attempts when the platform
        // cannot be reached.
        QCOMPARE(g_log.count(QtDebugMsg, QStringLiteral("Querytonvaleconfig failed,httplib err code: 2")),
            reachable ? 0 : attempts);
        // This line is logged for any response, a status of 500 included.
        QCOMPARE(g_log.count(QtDebugMsg, QStringLiteral("Querytonvaleconfig http success")), requests);
    }
    if (endpoint == Endpoint::Report)
        QTRY_COMPARE(probe.emitted, QStringList { "finished:false" }); // no response in any attempt
}

void TestHttpInterface::oversizedAnswer_data()
{
    QTest::addColumn<Endpoint>("endpoint");
    QTest::addColumn<bool>("chunked"); // else announced by its Content-Length
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("requests"); // with a retry count of 2
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<QString>("path");

    // 1610612736 bytes, far more than the peak memory check leaves room for.
    const qint64 huge = 1536LL * 1024 * 1024;
    // Method and path as the warning names them, without a query string.
    const QString day = QStringLiteral("GET /malvero-marketing/marketingFeign/getTaskTimeList");
    const QString info = QStringLiteral("POST /api/boss/marketing/equipmentpush/v2/queryTonValeTaskInfoNew");
    const QString config = QStringLiteral("POST /api/boss/marketing/equipmentpush/v2/querytonvaleconfig");
    const QString report = QStringLiteral("POST /malvero-marketing/marketingFeign/sendMsgCallback");
    const QString unbind = QStringLiteral("POST /malvero-marketing/marketingNoToken/clientDeleteTonvale");
    // A refused answer is a failed request: what an unreachable platform
    // gives, with the same retries.
    for (const bool chunked : { false, true }) {
        const char *form = chunked ? "chunked" : "Content-Length";
        QTest::addRow("day document, 1.5 GiB, %s", form)
            << Endpoint::Day << chunked << huge << true << 1 << QStringList { "RegisterErr" } << day;
        QTest::addRow("legacy document, 1.5 GiB, %s", form)
            << Endpoint::Info << chunked << huge << true << 1 << QStringList { "RegisterErr" } << info;
        // The configuration and the report repeat a refused request until the count of 2 is used
        // up; the other three interfaces send it once.
        QTest::addRow("configuration, 1.5 GiB, %s", form)
            << Endpoint::Config << chunked << huge << true << 2 << QStringList {} << config;
        QTest::addRow("play report, 1.5 GiB, %s", form)
            << Endpoint::Report << chunked << huge << true << 2 << QStringList { "finished:false" } << report;
        QTest::addRow("unbinding, 1.5 GiB, %s", form)
            << Endpoint::Unbind << chunked << huge << true << 1 << QStringList { "ret:4" } << unbind;
        // At the bound the answer is read (and then found not to be JSON);
        // one byte more is not.
        QTest::addRow("day document at the bound, %s", form)
            << Endpoint::Day << chunked << Util::kMaxAnswerBytes << false << 1 << QStringList { "RegisterErr" } << day;
        QTest::addRow("day document one byte over the bound, %s", form)
            << Endpoint::Day << chunked << Util::kMaxAnswerBytes + 1 << true << 1 << QStringList { "RegisterErr" }
            << day;
    }
}

// An answer of any size costs the player no more than the bound: it is cut
// off as it arrives, logged, and the request counts as failed.
void TestHttpInterface::oversizedAnswer()
{
    QFETCH(Endpoint, endpoint);
    QFETCH(bool, chunked);
    QFETCH(qint64, bytes);
    QFETCH(bool, refused);
    QFETCH(int, requests);
    QFETCH(QStringList, expectedSignals);
    QFETCH(QString, path);

    Device device(_server->url(), 2);
    Network network;
    Answer answer;
    // The text opens a JSON string that the filler never closes. Read in full, the answer is
    // therefore no valid JSON, which the rows at the bound rely on.
    answer.body = R"({"isError":false,"code":"0","result":"SUCCESS","data":{"pad":")";
    answer.streamBytes = static_cast<uint64_t>(bytes);
    answer.chunked = chunked;
    // Set as the default and not queued, since a refused request may be repeated and has to meet
    // the same answer again.
    _server->setDefaultAnswer(answer);
    // Done right before the request, so that the peak read below belongs to this row.
    QVERIFY(resetPeakMemory());
    const qint64 before = peakMemoryKb();
    Probe probe(endpoint, *device.settings, network);
    // Today's date, because only then does a failed day query emit RegisterErr.
    probe.trigger(QDate::currentDate());
    QVERIFY(waitFinished(1));
    QTRY_COMPARE(probe.emitted, expectedSignals);

    QCOMPARE(_server->count(), requests);
    QCOMPARE(g_observed.read(&Observed::attempts), QList<int> { requests });
    const QString warning
        = QStringLiteral("http answer refused,more than %1 bytes: %2").arg(Util::kMaxAnswerBytes).arg(path);
    // One warning for each refused request: two for the configuration, which tries twice, and none
    // for an answer exactly at the bound.
    QCOMPARE(g_log.count(QtWarningMsg, warning), refused ? requests : 0);
    if (!refused)
        QCOMPARE(g_log.count(QtWarningMsg, QStringLiteral("getTaskTimeList failed,json catch :")), 1);
    // The client went away at the bound and the server noticed: far less
    // than the answer went over the wire (what the socket buffers took
    // beyond the bound aside).
    const uint64_t sent = _server->streamed();
    qInfo().noquote() << QStringLiteral("sent %1 bytes of %2 x %3; peak memory %4 kB, %5 kB before")
                             .arg(sent)
                             .arg(requests)
                             .arg(bytes)
                             .arg(peakMemoryKb())
                             .arg(before);
    // Each request may send the bound plus 64 MiB for what the buffers took before the server
    // noticed the closed connection.
    QVERIFY2(sent <= static_cast<uint64_t>(requests) * (Util::kMaxAnswerBytes + 64 * 1024 * 1024),
        qPrintable(QString::number(sent)));
    // The peak covers the whole process, including what it held before the request and the server
    // running in it.
    QVERIFY2(peakMemoryKb() < kPeakAllowanceKb, qPrintable(QString::number(peakMemoryKb())));
}

void TestHttpInterface::reportOutcome_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("warning"); // start of the one warning expected, "" none

    QTest::newRow("accepted") << R"(200|{"isError":false})"
                              << "";
    QTest::newRow("platform error") << R"(200|{"isError":true,"result":"boom"})"
                                    << "post err: boom";
    // The status plays no part in a report; the platform's own error text is logged all the same.
    QTest::newRow("platform error, any status") << R"(503|{"isError":true,"result":"busy"})"
                                                << "post err: busy";
    QTest::newRow("not JSON") << "200|<html>"
                              << "sendMsgCallback json parse error:";
    // The text "true" is not taken for a boolean and counts as a parse error, not as a platform
    // error.
    QTest::newRow("isError not a boolean") << R"(200|{"isError":"true"})"
                                           << "sendMsgCallback json parse error:";
    QTest::newRow("result not a text") << R"(200|{"isError":true,"result":1})"
                                       << "sendMsgCallback json parse error:";
}

void TestHttpInterface::reportOutcome()
{
    QFETCH(QString, answer);
    QFETCH(QString, warning);

    // A retry count of 5 gives room for repeats, so the single request checked below is down to
    // the answer.
    Device device(_server->url(), 5);
    Network network;
    _server->setDefaultAnswer(answersFrom({ answer }).front());
    Probe probe(Endpoint::Report, *device.settings, network);
    probe.trigger(QString());
    QVERIFY(waitFinished(1));
    QCOMPARE(_server->count(), 1); // an answer of any kind ends the report
    // The empty text counts all warnings, so an unexpected second one fails the test too.
    QCOMPARE(g_log.count(QtWarningMsg, QString()), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QCOMPARE(g_log.count(QtWarningMsg, warning), 1);
    QTRY_COMPARE(probe.emitted, QStringList { "finished:true" }); // answered, whatever it said
}

void TestHttpInterface::unbindOutcome_data()
{
    QTest::addColumn<QString>("server"); // "ok", "unreachable", "path"
    QTest::addColumn<int>("retryCount");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("retCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("success") << "ok" << 1 << R"(200|{"code":"0"})" << 1 << 0 << "删除成功";
    QTest::newRow("parameter error") << "ok" << 1 << R"(200|{"code":"-1"})" << 1 << 1 << "参数错误";
    QTest::newRow("wrong account") << "ok" << 1 << R"(200|{"code":"1000008"})" << 1 << 2 << "账号密码错误";
    QTest::newRow("device not found") << "ok" << 1 << R"(200|{"code":"1000009"})" << 1 << 3 << "此账号下不存在当前设备";
    // A code outside the four known ones gives 4, the same outcome as a failed request.
    QTest::newRow("other code") << "ok" << 1 << R"(200|{"code":"77"})" << 1 << 4 << "接口异常";
    QTest::newRow("any status") << "ok" << 1 << R"(500|{"code":"0"})" << 1 << 0 << "删除成功";
    // The code has to be a text: the number 0 is not the success that "0" is.
    QTest::newRow("code is a number") << "ok" << 1 << R"(200|{"code":0})" << 1 << 4 << "接口异常";
    QTest::newRow("code text not a number") << "ok" << 1 << R"(200|{"code":"abc"})" << 1 << 4 << "接口异常";
    QTest::newRow("code text empty") << "ok" << 1 << R"(200|{"code":""})" << 1 << 4 << "接口异常";
    QTest::newRow("code missing") << "ok" << 1 << R"(200|{"result":"0"})" << 1 << 4 << "接口异常";
    QTest::newRow("not JSON") << "ok" << 1 << "200|<html>" << 1 << 4 << "接口异常";
    QTest::newRow("sent once whatever the count") << "ok" << 5 << "200|<html>" << 1 << 4 << "接口异常";
    // Nothing is sent, yet the outcome is still reported, so whoever waits for the signal gets
    // one.
    QTest::newRow("count 0: no request") << "ok" << 0 << R"(200|{"code":"0"})" << 0 << 4 << "接口异常";
    QTest::newRow("unreachable") << "unreachable" << 1 << "" << 0 << 4 << "接口异常";
    // With a path in the base URL no request arrives at the server and the outcome is the general
    // error.
    QTest::newRow("base URL with a path") << "path" << 1 << R"(200|{"code":"0"})" << 0 << 4 << "接口异常";
}

void TestHttpInterface::unbindOutcome()
{
    QFETCH(QString, server);
    QFETCH(int, retryCount);
    QFETCH(QString, answer);
    QFETCH(int, requests);
    QFETCH(int, retCode);
    QFETCH(QString, message);

    const QString url = server == QLatin1String("unreachable") ? QString::fromLatin1(kUnreachable)
        : server == QLatin1String("path")                      ? _server->url() + QStringLiteral("/api")
                                                               : _server->url();
    Device device(url, retryCount);
    // Set before the unbinding, so that the check below can tell a device that was unregistered
    // from one that was not registered to begin with.
    device.settings->setRegistered(true);
    Network network;
    if (!answer.isEmpty())
        _server->setDefaultAnswer(answersFrom({ answer }).front());
    Probe probe(Endpoint::Unbind, *device.settings, network);
    probe.trigger(QStringLiteral("Pa55w0rd!"));
    // Waits for the signal itself instead of the end of the attempts, because each row expects
    // exactly one, even the one that sends nothing.
    QTRY_COMPARE(probe.emitted.size(), 1);
    QCOMPARE(probe.emitted, QStringList { QStringLiteral("ret:%1").arg(retCode) });
    // Unbound, the device is no longer registered; any other outcome leaves
    // it as it was.
    QCOMPARE(device.settings->getRegistered(), retCode != 0);
    QCOMPARE(_server->count(), requests);
    QCOMPARE(ClientDeleteTonvale::retCodeMessage(static_cast<RETCODE>(retCode)), message);
    // Neither the password nor its digest is written to the log.
    QVERIFY(!g_log.mentions(QStringLiteral("Pa55w0rd!")));
    QVERIFY(!g_log.mentions(QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("Pa55w0rd!"), QCryptographicHash::Md5).toHex())));
    // Leaves a moment for a second signal to arrive before the count is checked again.
    QTest::qWait(20);
    QCOMPARE(probe.emitted.size(), 1); // exactly once
}

void TestHttpInterface::retCodeMessages()
{
    // 9 lies outside the known codes 0 to 4. This first call runs before the translator below is
    // installed, so the text is still the untranslated one.
    QCOMPARE(ClientDeleteTonvale::retCodeMessage(static_cast<RETCODE>(9)), QStringLiteral("未知错误"));
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
    QCoreApplication::installTranslator(&translator);
    // The five texts were taken before any translation was installed.
    QCOMPARE(ClientDeleteTonvale::retCodeMessage(RETCODE::RET_SUCCESS), QStringLiteral("删除成功"));
    QCOMPARE(ClientDeleteTonvale::retCodeMessage(RETCODE::RET_INTERFACE_ERROR), QStringLiteral("接口异常"));
    // The text for an unknown code is looked up at each call and so follows the translator, unlike
    // the five known ones.
    QCOMPARE(ClientDeleteTonvale::retCodeMessage(static_cast<RETCODE>(9)), QStringLiteral("Unknown error"));
    // Shows that the catalogue does hold a translation of one of the five, so their unchanged
    // texts are not due to a missing entry.
    QCOMPARE(ClientDeleteTonvale::tr("账号密码错误"), QStringLiteral("Incorrect username or password"));
    // Later tests compare untranslated texts, so the translator must not stay installed.
    QCoreApplication::removeTranslator(&translator);
}

void TestHttpInterface::restoreTwiceAtOnce()
{
    Device device(_server->url());
    Network network;
    Probe probe(Endpoint::Day, *device.settings, network);
    auto *query = static_cast<GetTaskTimeList *>(probe.object());
    _server->setAnswers({ { 200, kSuccessAnswer } });
    // Keeps the first restore under way, so that the second one meets it.
    _server->holdNext();
    query->restore(QDate::currentDate());
    QTRY_VERIFY(_server->isHolding());
    query->restore(QDate::currentDate());
    // The second call is turned away with a log line instead of being queued, as the single
    // request and single signal below confirm.
    QTRY_COMPARE(g_log.count(QtInfoMsg, QStringLiteral("restore getTaskTimeList failed,mutex is busy")), 1);
    _server->release();
    QVERIFY(waitFinished(1));
    QCOMPARE(probe.emitted, QStringList { "Register:{}" });
    QCOMPARE(_server->count(), 1);
    QCOMPARE(g_observed.read(&Observed::delays), QList<int> {}); // outside the delay table
}

// A coming day fetched ahead: its outcome comes with its date through the
// day signals only. It neither empties the queue, nor moves the delay table,
// nor switches the identifier, nor reports the device unknown: the query for
// today does all that.
void TestHttpInterface::fetchDayReportsOnlyItsDay_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("success") << 200 << QString::fromLatin1(kSuccessAnswer) << "fetched:{}";
    // An answer that names no play task is a success for a day fetched ahead, and its data is
    // passed on.
    QTest::newRow("no play task") << 200 << R"({"isError":false,"code":"113143","result":"NO_PLAYTASK","data":{"a":1}})"
                                  << R"(fetched:{"a":1})";
    QTest::newRow("server error") << 500 << "oops"
                                  << "failed";
    QTest::newRow("other code") << 200 << R"({"isError":true,"code":"500","result":"ERR"})"
                                << "failed";
    // An answer that would switch the identifier in a query for today is just a failed day here.
    QTest::newRow("switch identifier") << 200 << R"({"isError":true,"code":"113139","result":"NEW_TONVALE"})"
                                       << "failed";
}

void TestHttpInterface::fetchDayReportsOnlyItsDay()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, outcome);
    Device device(_server->url());
    Network network;
    Probe probe(Endpoint::Day, *device.settings, network);
    auto *query = static_cast<GetTaskTimeList *>(probe.object());
    QStringList days;
    // Both day signals are written to one list with their date, so the test also sees if more than
    // one outcome is reported.
    connect(query, &GetTaskTimeList::dayFetched,
        [&days](QDate date, QString json) { days << date.toString(Qt::ISODate) + " fetched:" + json; });
    connect(query, &GetTaskTimeList::dayFetchFailed,
        [&days](QDate date) { days << date.toString(Qt::ISODate) + " failed"; });
    // A queued date held up behind a request on the wire.
    _server->setAnswers({ { 500, "busy" }, { status, body.toStdString() } });
    // The first date is held on the wire, the second queues behind it, and the day fetched ahead
    // is asked for last.
    _server->holdNext();
    probe.trigger(QDate(2024, 1, 1));
    QTRY_VERIFY(_server->isHolding());
    probe.trigger(QDate(2024, 1, 2));
    // Kept for the check that the answer asking for a switch has left the identifier alone.
    const QString mac = device.settings->getMac();
    query->fetchDay(QDate::currentDate().addDays(1));
    _server->release();
    QTRY_COMPARE(days, QStringList { QDate::currentDate().addDays(1).toString(Qt::ISODate) + " " + outcome });
    // The held request fails with 500, but its date is not today, so it emits nothing either.
    QCOMPARE(probe.emitted, QStringList());
    QCOMPARE(device.settings->getMac(), mac);
    // The queued date is still sent.
    QTRY_COMPARE(_server->count(), 3);
    // The day fetched ahead is sent second, before the date that was queued earlier.
    QVERIFY(QString::fromStdString(_server->requests()[1].target)
                .contains(QStringLiteral("dateStr=") + QDate::currentDate().addDays(1).toString(Qt::ISODate)));
    QVERIFY(QString::fromStdString(_server->requests()[2].target).contains(QStringLiteral("dateStr=2024-01-02")));
}

// A date posted while a restore is on its way is queued once the restore
// has ended: its success does not drop it.
void TestHttpInterface::postDuringRestoreFollowsIt()
{
    Device device(_server->url());
    Network network;
    Probe probe(Endpoint::Day, *device.settings, network);
    auto *query = static_cast<GetTaskTimeList *>(probe.object());
    // Only the restore gets this answer. The later date gets the default one, which has no code
    // and fails without a signal because that day is not today.
    _server->setAnswers({ { 200, kSuccessAnswer } });
    _server->holdNext();
    query->restore(QDate(2024, 1, 1));
    QTRY_VERIFY(_server->isHolding());
    // Posted while the server holds the restore. If it were queued at once, the success of the
    // restore would empty the queue and drop it.
    probe.trigger(QDate(2024, 1, 2));
    _server->release();
    QVERIFY(waitFinished(2));
    const auto requests = _server->requests();
    QCOMPARE(int(requests.size()), 2);
    QVERIFY(QString::fromStdString(requests[0].target).contains(QStringLiteral("dateStr=2024-01-01")));
    QVERIFY(QString::fromStdString(requests[1].target).contains(QStringLiteral("dateStr=2024-01-02")));
    QCOMPARE(probe.emitted, QStringList { "Register:{}" });
    QCOMPARE(g_observed.read(&Observed::delays), QList<int> { 0 }); // only the queued date
}

void TestHttpInterface::destructionDoesNotWait_data()
{
    QTest::addColumn<Endpoint>("endpoint");

    QTest::newRow("day schedule") << Endpoint::Day;
    QTest::newRow("task information") << Endpoint::Info;
    QTest::newRow("configuration") << Endpoint::Config;
    QTest::newRow("unbinding") << Endpoint::Unbind;
    QTest::newRow("play report") << Endpoint::Report;
}

void TestHttpInterface::destructionDoesNotWait()
{
    QFETCH(Endpoint, endpoint);

    // The retry count of 3 leaves room for two more attempts, so the single request at the end
    // shows that none followed the destruction.
    Device device(_server->url(), 3);
    Network network;
    {
        Probe probe(endpoint, *device.settings, network);
        _server->setDefaultAnswer({ 200, kSuccessAnswer });
        // The server holds for up to 10 s, longer than the 5 s that the QTRY macros wait by
        // default. A worker that waited for its answer would fail the checks below.
        _server->holdNext();
        probe.trigger(QDate::currentDate());
        QTRY_VERIFY(_server->isHolding());
        probe.destroy();
        QVERIFY(!probe.object());
        // Back here while the platform still holds the answer.
        QVERIFY(_server->isHolding());
        // The worker ends on its own, the request on the wire abandoned.
        QTRY_COMPARE(network.thread.liveCount(), 0);
        // The abandoned request still reports the end of its attempts, exactly once.
        QCOMPARE(g_observed.finished(), 1);
        _server->release();
        QTRY_COMPARE(network.thread.liveCount(), 0);
        QCoreApplication::processEvents();
        // The answer was released after the object had gone, and no signal came of it.
        QCOMPARE(probe.emitted, QStringList {});
    }
    QCOMPARE(_server->count(), 1);
}

void TestHttpInterface::longPauseHoldsUpNoOther_data()
{
    QTest::addColumn<Endpoint>("pausing");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<QString>("answer"); // to the pausing request, "status|body"; "" none

    QTest::newRow("configuration, platform unreachable") << Endpoint::Config << false << "";
    QTest::newRow("day schedule answered with an array") << Endpoint::Day << true << "200|[]";
}

void TestHttpInterface::longPauseHoldsUpNoOther()
{
    QFETCH(Endpoint, pausing);
    QFETCH(bool, reachable);
    QFETCH(QString, answer);

    // Waits at their real lengths: the retry pause lasts 300 s.
    Device paused(reachable ? _server->url() : QString::fromLatin1(kUnreachable), 2, 300);
    // A device of its own, since the unbinding needs a reachable platform and must not use the
    // long retry time of the other.
    Device other(_server->url());
    Network network(1.0);
    if (!answer.isEmpty())
        _server->setAnswers(answersFrom({ answer }));
    // The unbinding takes this as success; the array, if the row has one, is queued and goes to
    // the pausing request that is sent first.
    _server->setDefaultAnswer({ 200, R"({"code":"0"})" });
    Probe slow(pausing, *paused.settings, network);
    Probe unbind(Endpoint::Unbind, *other.settings, network);

    slow.trigger(QDate(2024, 1, 1)); // not today: a failure emits nothing
    // From here on the first request is known to be in its pause, so the unbinding really runs
    // beside it.
    QTRY_COMPARE(g_observed.read(&Observed::pauses), QList<int> { 300000 });
    unbind.trigger(QStringLiteral("secret"));
    QTRY_COMPARE(unbind.emitted, QStringList { "ret:0" });
    // The unbinding has ended; the pausing request has not.
    QCOMPARE(g_observed.read(&Observed::attempts), QList<int> { 1 });
    // The array answer and the unbinding make 2; when the platform cannot be reached, only the
    // unbinding arrives.
    QCOMPARE(_server->count(), reachable ? 2 : 1);
    // Both interfaces waited and sent on the one network thread.
    const QList<QThread *> threads = g_observed.read(&Observed::threads);
    QVERIFY(threads.size() >= 2);
    for (QThread *thread : threads)
        QCOMPARE(thread, network.thread.thread());
    QVERIFY(network.thread.thread() != QThread::currentThread());

    // Destroying the pausing interface ends its pause at once: its attempts
    // end without another request, and its worker goes (checked by Network).
    slow.destroy();
    // The second entry is that of the pausing request, which had made one attempt before its pause
    // was cut short.
    QTRY_COMPARE(g_observed.read(&Observed::attempts), (QList<int> { 1, 1 }));
    // The worker that is left belongs to the unbinding, whose Probe still exists.
    QTRY_COMPARE(network.thread.liveCount(), 1);
    QCOMPARE(_server->count(), reachable ? 2 : 1);
    QCOMPARE(slow.emitted, QStringList {});
}

void TestHttpInterface::networkThreadEndsPromptly_data()
{
    QTest::addColumn<bool>("onTheWire"); // else in a retry pause

    QTest::newRow("request on the wire") << true;
    QTest::newRow("in a retry pause") << false;
}

void TestHttpInterface::networkThreadEndsPromptly()
{
    QFETCH(bool, onTheWire);

    Device device(onTheWire ? _server->url() : QString::fromLatin1(kUnreachable), 3, 300);
    // Held by pointer so that the test can end the thread at a chosen moment and time it. The
    // waits keep their real length, so a pause that is not cut short shows.
    auto network = std::make_unique<Network>(1.0);
    // The abandoned report's worker may still be ending when the thread ends.
    network->drain = false;
    {
        // In a scope of its own, so the report is destroyed before the thread ends while its
        // request or pause is still going on.
        Probe probe(Endpoint::Report, *device.settings, *network);
        if (onTheWire)
            _server->holdNext();
        probe.trigger(QString());
        if (onTheWire)
            QTRY_VERIFY(_server->isHolding());
        else
            QTRY_COMPARE(g_observed.read(&Observed::pauses), QList<int> { 300000 });
    } // the owner goes first, as at shutdown; the thread ends right after

    // Atomic because the lambda has no context object and is run by the ending thread, not by this
    // one.
    std::atomic<bool> ended { false };
    QObject::connect(network->thread.thread(), &QThread::finished, [&ended] { ended = true; });
    QElapsedTimer timer;
    timer.start();
    // Without the drain this destroys the NetworkThread right away. The flag checked below is set
    // only if its destructor waited for the thread to finish.
    network.reset();
    qInfo() << "the network thread ended" << timer.elapsed() << "ms after its owner";
    QVERIFY(ended.load());
    if (onTheWire) {
        // Ended while the platform still holds its answer (until released,
        // or for 10 s at most): the end did not wait for it.
        QVERIFY(_server->isHolding());
        _server->release();
    } else {
        // The pause lasts 300 s; a guard far below it.
        QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
    }
    QCOMPARE(_server->count(), onTheWire ? 1 : 0);
    if (onTheWire)
        QCOMPARE(g_observed.read(&Observed::attempts), QList<int> { 1 });
    else // ended by the abandonment, or dropped with the thread first
        QVERIFY(g_observed.read(&Observed::attempts).size() <= 1);
    // Beginnings of Qt's own warnings about a thread destroyed while running and about timers
    // handled from the wrong thread, either of which would mean an unclean end.
    for (const char *warning : { "Destroyed while thread", "Timers cannot", "QBasicTimer" })
        QVERIFY2(!g_log.mentions(QLatin1String(warning)), warning);
}

void TestHttpInterface::tlsVerification()
{
    QTemporaryDir dir;
    const QString path = dir.path();
    writeFile(dir.filePath(QStringLiteral("server.ext")),
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Shared by both key pairs. The last option leaves the key files without a passphrase, so that
    // nothing has to be entered when they are loaded.
    const QStringList ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    // Three steps that build on each other: a self-signed test CA, a key and signing request for
    // the server, and the server certificate signed by that CA.
    QVERIFY(runOpenssl(path,
        QStringList { "req", "-x509" } + ec
            + QStringList { "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tonvale Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" }));
    QVERIFY(runOpenssl(path,
        QStringList { "req" } + ec
            + QStringList { "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1" }));
    QVERIFY(runOpenssl(path,
        { "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "server.ext" }));

    // Kept in variables because the server is given plain pointers into these arrays.
    const QByteArray certPath = dir.filePath(QStringLiteral("server.pem")).toLocal8Bit();
    const QByteArray keyPath = dir.filePath(QStringLiteral("server.key")).toLocal8Bit();
    RecordingServer tlsServer(std::make_unique<httplib::SSLServer>(certPath.constData(), keyPath.constData()));
    tlsServer.setDefaultAnswer({ 200, R"({"code":"0"})" });

    const QByteArray savedCertFile = qgetenv("SSL_CERT_FILE");
    const bool hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    // Puts the variable back even when a failed check leaves the test early. Declared before the
    // Device and the Network, it acts after both have gone, when no worker is left that might read
    // the environment.
    struct Restore
    {
        QByteArray value;
        bool set;
        ~Restore() { set ? qputenv("SSL_CERT_FILE", value) : qunsetenv("SSL_CERT_FILE"); }
    } restore { savedCertFile, hadCertFile };

    Device device(tlsServer.url("https"));
    Network network;
    {
        // The system's trusted roots do not know the test CA.
        qunsetenv("SSL_CERT_FILE");
        Probe probe(Endpoint::Unbind, *device.settings, network);
        probe.trigger(QStringLiteral("secret"));
        QTRY_COMPARE(probe.emitted, QStringList { "ret:4" });
        // The handshake fails before any HTTP is sent, so the password has not left the client.
        QCOMPARE(tlsServer.count(), 0);
        QVERIFY(g_log.mentions(QStringLiteral("err message: SSLServerVerification")));
    }
    {
        // Trusted through the system store's own override.
        qputenv("SSL_CERT_FILE", dir.filePath(QStringLiteral("ca.pem")).toLocal8Bit());
        // A new interface object on the same network, so the changed trust has to take effect
        // without restarting the thread.
        Probe probe(Endpoint::Unbind, *device.settings, network);
        probe.trigger(QStringLiteral("secret"));
        QTRY_COMPARE(probe.emitted, QStringList { "ret:0" });
        // Still 1 in total: the attempt refused above has not been repeated.
        QCOMPARE(tlsServer.count(), 1);
    }
}

QTEST_GUILESS_MAIN(TestHttpInterface)
#include "tst_httpinterface.moc"
