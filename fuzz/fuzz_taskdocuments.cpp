// Feeds arbitrary bytes to both task document parsers and to the cache-file
// read path. The first byte chooses the entry point, the rest is the input:
//   0 parsePlayTask, 1 parseNewPlayTask,
//   2 the bytes as the content of task.json, 3 as the content of task_new.json
//   (read, unscrambled, decoded and parsed as the player does after a failed
//   query; the text is also written back and must read back unchanged).
#include "PlayContorller/stru_task.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "Util/clock.h"
#include "fakeservices.h"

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

// Touches everything the parser handed on to the fakes.
void consumeAll(const FakePlayTasks &tasks, const FakeDevice &device)
{
    for (const auto &list : tasks.updates) {
        for (const auto &task : list)
            consume(task);
    }
    for (const auto &task : tasks.appended)
        consume(task);
    volatile unsigned sink = 0;
    for (const QStringList &names : { device.storeNames, device.deviceNames }) {
        for (const QString &name : names)
            sink = sink + unsigned(name.size());
    }
    (void)sink;
}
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
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));

    QStringList calls;
    FakePlayTasks tasks(calls);
    tasks.folder = g_dir->filePath(QStringLiteral("music"));
    FakeDevice device(calls);
    TaskDocumentParser parser(tasks, device, QString());
    switch (mode) {
    case 0:
        parser.parsePlayTask(input.constData());
        break;
    case 1: {
        const int result = parser.parseNewPlayTask(input.constData());
        if (result != TaskDocumentParser::kApplied && result != TaskDocumentParser::kNoTask
            && result != TaskDocumentParser::kInvalid)
            std::abort();
        break;
    }
    default: {
        const QString path = g_dir->filePath(mode == 2 ? QStringLiteral("task.json") : QStringLiteral("task_new.json"));
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                std::abort();
            file.write(input);
        }
        const auto text = TaskCacheFile::read(path);
        if (!text)
            std::abort();
        parser.parseCachedDocument(path, *text);
        if (!TaskCacheFile::write(path, *text))
            std::abort();
        const auto back = TaskCacheFile::read(path);
        if (!back || *back != *text)
            std::abort();
        break;
    }
    }
    consumeAll(tasks, device);
    return 0;
}
