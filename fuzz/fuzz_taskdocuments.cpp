// Feeds arbitrary bytes to both task document parsers and to the cache-file
// read path. The first byte chooses the entry point, the rest is the input:
//   0 parsePlayTask, 1 parseNewPlayTask,
//   2 the bytes as the content of task.json, 3 as the content of task_new.json
//   (read, unscrambled, decoded and parsed as the player does after a failed
//   query; the text is also written back and must read back unchanged).
#include "PlayContorller/stru_task.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "TaskDocuments/taskservices.h"
#include "Util/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {
// Both are made once in LLVMFuzzerInitialize and are not deleted, so the runs share one
// application object and one temporary folder.
QCoreApplication *g_app = nullptr;
QTemporaryDir *g_dir = nullptr;

// Installed as Qt's message handler, so that warnings about malformed input neither flood the
// fuzzer's output nor slow it down.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// Touches every field so that a record with broken contents is noticed.
void consume(const QSharedPointer<stru_Task> &task)
{
    // Each task handed on must exist and carry exactly 7 weekday entries. Aborting turns a breach
    // into a crash, which the fuzzer reports together with the input.
    if (!task || task->weekdays.size() != 7)
        std::abort();
    // Volatile keeps the compiler from dropping the reads, so a sanitizer gets to see each of
    // them. The sum is unsigned because it may wrap, while a signed overflow would be undefined
    // behaviour and a false alarm.
    volatile unsigned sink = unsigned(task->id) + unsigned(task->name.size()) + unsigned(task->taskTypeName.size());
    for (const auto &slot : task->timeSlots)
        sink = sink + unsigned(slot->start.msecsSinceStartOfDay()) + unsigned(slot->end.msecsSinceStartOfDay());
    // The joined list is a temporary that the loop keeps alive until it ends.
    for (const auto &resource : task->resources + task->loopResources)
        sink = sink + unsigned(resource->id) + unsigned(resource->duration) + unsigned(resource->name.size())
            + unsigned(resource->url.size());
    (void)sink;
}

// Takes what the parser hands on and touches it; asks nobody anything.
class Sink final : public TaskServices
{
public:
    void setStoreName(const QString &name) override { (void)name.size(); }
    void setDeviceName(const QString &name) override { (void)name.size(); }
    void setDepId(int) override { }
    void setEnterpriseId(int) override { }
    void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool) override
    {
        for (const auto &task : tasks)
            consume(task);
    }
    void appendDownload(const QSharedPointer<stru_Task> &task) override { consume(task); }
    QSet<int> keepDownloadsOf(const QSet<int> &) override { return {}; }
    // Lies inside the temporary folder, so that file work based on it stays away from real data.
    QString musicFolder() const override { return g_dir->filePath(QStringLiteral("music")); }
    // Runs the work at once on the calling thread, as runFileWork does: a crash in it then belongs
    // to the input being tried, and nothing is left over for the next one.
    void runAfterDownloadScans(std::function<void()> fn) override { fn(); }
    QSet<int> resourceIdsInUse() const override { return {}; }
    void runFileWork(std::function<void()> fn) override { fn(); }
    void postTaskQuery(const QDate &) override { }
    void restoreTaskQuery(const QDate &) override { }
    void fetchDay(const QDate &) override { }
    void createLegacyQuery() override { }
    void releaseLegacyQuery() override { }
    bool hasLegacyQuery() const override { return false; }
    void postLegacyQuery() override { }
    void restoreLegacyQuery() override { }
    void queryConfiguration() override { }
    void startPushChannel() override { }
    void startBindingChannel() override { }
    void stopBindingChannel() override { }
    void sendTaskInfo(const QString &, const QString &, bool, int, const QString &) override { }
    void removeTask(int) override { }
    void addInsertTask(const QSharedPointer<stru_Task> &) override { }
    QSharedPointer<stru_Task> currentTask() const override { return {}; }
    QString currentMusicName() const override { return {}; }
    void insertResource(const QSharedPointer<stru_Resources> &) override { }
    void insertTask(const QSharedPointer<stru_Task> &) override { }
    void notify(const QString &, ToolTipStatus::Status) override { }
    void startUpdate(const QString &, const QString &) override { }
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so these
    // must be static and not locals.
    static int qtArgc = 1;
    static char name[] = "fuzz_taskdocuments";
    static char *qtArgv[] = { name, nullptr };
    (void)argc;
    (void)argv;
    g_app = new QCoreApplication(qtArgc, qtArgv);
    g_dir = new QTemporaryDir();
    QDir().mkpath(g_dir->filePath(QStringLiteral("music")));
    qInstallMessageHandler(quiet);
    // A fixed time makes an input take the same path on any day, so a crash found once can be
    // replayed.
    const QDateTime now(QDate(2024, 5, 10), QTime(12, 0));
    Clock::setSource([now]() { return now; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty input has no byte to choose the entry point, and size - 1 would wrap around.
    if (size < 1)
        return 0;
    // A first byte of 7 gives 7 % 4 = 3, the task_new.json path.
    const int mode = data[0] % 4;
    // The copy puts a zero byte after the input, so constData() below is a terminated string; the
    // fuzzer's own buffer promises no such end.
    const QByteArray input(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    // Made anew for each input, so that no parser state carries over from one to the next.
    Sink sink;
    TaskDocumentParser parser(sink, QString());
    switch (mode) {
    case 0:
        parser.parsePlayTask(input.constData());
        break;
    case 1: {
        // A malformed document may be refused, but only with one of the three known results; any
        // other value counts as a failure.
        const int result = parser.parseNewPlayTask(input.constData());
        if (result != TaskDocumentParser::kApplied && result != TaskDocumentParser::kNoTask
            && result != TaskDocumentParser::kInvalid)
            std::abort();
        break;
    }
    default: {
        const QString path = g_dir->filePath(mode == 2 ? QStringLiteral("task.json") : QStringLiteral("task_new.json"));
        {
            // The inner block closes the file, and so flushes it, before it is read back. Truncate
            // removes what an earlier, longer input left there.
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                std::abort();
            file.write(input);
        }
        const auto text = TaskCacheFile::read(path);
        // The file has just been written, so a read without a result is a failure whatever the
        // bytes are, even none.
        if (!text)
            std::abort();
        parser.parseCachedDocument(path, *text);
        // Writes the decoded text and not the raw input: the two may differ, and only the text has
        // to survive the round trip.
        if (!TaskCacheFile::write(path, *text))
            std::abort();
        const auto back = TaskCacheFile::read(path);
        if (!back || *back != *text)
            std::abort();
        break;
    }
    }
    return 0;
}
