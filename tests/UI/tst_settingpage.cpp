/*
 * Exercises the settings page together with the folder move and the song export behind it, on real
 * files in temporary folders. A test that needs the page builds a Fixture with private settings,
 * its own play controller, a folder dialog that answers from a list and a player without sound. It
 * then clicks a row by object name and checks the settings, the files and the hub messages.
 * Exports run on a worker thread, so tests wait for what HubRecorder has noted before looking at
 * the files.
 */
#include "App/downloadfoldermove.h"
#include "PlayContorller/Player/player.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "UI/settingPage/settingpageui.h"
#include "UI/settingPage/songexporter.h"
#include "UI/uifonts.h"
#include "UI/widgets/titilebutton.h"
#include "Util/clock.h"
#include "playtick.h"
#include "testservices.h"
#include "uitestdata.h"

#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>

#include <mutex>
#include <thread>

namespace {

// What the message hub carried, from any thread.
class HubRecorder : public QObject
{
public:
    // Direct connections run the lambdas in the emitting thread at the moment of the signal. The
    // record therefore keeps the order of emission and needs no event loop, and the lists need the
    // mutex because the export emits from its worker.
    explicit HubRecorder(MessageSingalSender &hub)
    {
        connect(
            &hub, &MessageSingalSender::message, this,
            [this](const QString &text, ToolTipStatus::Status status) {
                std::lock_guard<std::mutex> lock(_mutex);
                _messages << qMakePair(text, int(status));
            },
            Qt::DirectConnection);
        connect(
            &hub, &MessageSingalSender::progress, this,
            [this](float value) {
                std::lock_guard<std::mutex> lock(_mutex);
                _progress << value;
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, so the caller can go through it while a worker adds
    // more.
    QList<QPair<QString, int>> messages()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }
    QList<float> progress()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _progress;
    }
    // Does not lock by itself: messages() does, and std::mutex cannot be locked twice by one
    // thread.
    bool has(const QString &text)
    {
        for (const auto &m : messages())
            if (m.first == text)
                return true;
        return false;
    }

private:
    std::mutex _mutex;
    QList<QPair<QString, int>> _messages;
    QList<float> _progress;
};

// Lists fixed device names and remembers the device the playing song was
// moved to.
struct DeviceWorld
{
    // Guards the two fields below, which players reach from the play thread as well as from the
    // GUI thread.
    std::mutex mutex;
    QStringList devices;
    QString lastDevice;
};

// Stands in for audio output. Its state about devices lives outside in DeviceWorld, because the
// factories create players that the test never gets to see.
class StandInPlayer final : public Player
{
public:
    explicit StandInPlayer(DeviceWorld *world)
        : _world(world)
    {
    }
    // Succeeds for any path without reading the file. From then on isPlaying() is true, so a song
    // once opened does not end by itself during a test.
    bool open(const QString &, QString &) override { return _opened = true; }
    bool play() override { return _opened; }
    bool stop() override { return true; }
    bool isPlaying() override { return _opened; }
    void setDevice(const QString &name) override
    {
        Player::setDevice(name);
        std::lock_guard<std::mutex> lock(_world->mutex);
        _world->lastDevice = name;
    }
    QStringList playbackDevices() override
    {
        std::lock_guard<std::mutex> lock(_world->mutex);
        return _world->devices;
    }

private:
    // Not owned; the factories in Fixture hand over the address of its devices member.
    DeviceWorld *_world;
    bool _opened = false;
};

// Builds one task whose songs have the map's keys as resource ids. The tests name the files in the
// music folder after these ids, so { 1, "One" } belongs to music/1.
QSharedPointer<stru_Task> songsTask(const QMap<int, QString> &names)
{
    auto task = UiTestData::task(1, QStringLiteral("00:00"), QStringLiteral("23:59"), 0, 0);
    // Together with the times 00:00 to 23:59 this makes the task current on any day the tests run,
    // and also at the fixed time in 2024 that one of them sets.
    task->startDate = QDate(2000, 1, 1);
    task->endDate = QDate(2100, 1, 1);
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        task->resources << UiTestData::song(it.key(), it.value());
    return task;
}

// Creates missing parent folders and replaces an existing file. QVERIFY returns from this function
// only: a failed open is recorded for the running test, but the caller goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Gives paths relative to folder, such as "inner/11", sorted because a directory walk has no fixed
// order. Folders themselves are not listed, so an empty folder and a missing one both give an
// empty list.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden files are included, so that a leftover with a dot name would show up in the
    // comparisons.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class TestSettingPage : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServices> _services;

private:
    // The type defaults to the row button, which most rows are; other widget types are named in
    // the template argument.
    template<typename T = TonvaleUI::TitileButton>
    T *child(QWidget &page, const char *name)
    {
        T *found = page.findChild<T *>(QLatin1String(name));
        // Stops the whole program with the missing name. The callers chain calls on the result, so
        // a null pointer would crash without saying which child was asked for.
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    // A page on private settings and its own play controller, with a folder
    // dialog that answers from a list.
    struct Fixture
    {
        // The page refers to the controller and the settings, and the controller to the settings.
        // Declared in this order, they are destroyed page first.
        QTemporaryDir dir;
        QScopedPointer<Settings> settings;
        QScopedPointer<PlayContorller> controller;
        QScopedPointer<SettingPageUI> page;
        // Taken from the front, one for each opening of the folder dialog; an empty list counts as
        // cancelled.
        QStringList answers;
        // Gets two entries for each opening, the title and the start folder, so a size of 2 means
        // that the dialog opened once.
        QStringList asked;
        DeviceWorld devices;

        explicit Fixture(Application &services)
        {
            auto store = QSharedPointer<QSettings>::create(dir.filePath("device.ini"), QSettings::IniFormat);
            settings.reset(new Settings(dir.filePath("system.ini"), store));
            // Set before the page is built, because the page shows the path from its construction
            // on.
            settings->setDownloadFilePath(dir.filePath("music"));
            QDir().mkpath(dir.filePath("music"));
            controller.reset(new PlayContorller(*settings, services.messages()));
            DeviceWorld *world = &devices;
            // Set before any task arrives, so the controller does not open a real audio device.
            controller->setPlayerFactory([world] { return QSharedPointer<Player>(new StandInPlayer(world)); });
            page.reset(new SettingPageUI(nullptr, *settings, *controller, services.messages(), services.network()));
            // The page asks a player of its own for the list of devices. Both factories lead to
            // the same DeviceWorld, so the menu and the playing song see the same devices.
            page->setPlayerFactory([world] { return QSharedPointer<Player>(new StandInPlayer(world)); });
            page->setFolderDialog([this](QWidget *, const QString &title, const QString &start) {
                asked << title << start;
                // A null string is what QFileDialog also returns for a cancelled choice.
                return answers.isEmpty() ? QString() : answers.takeFirst();
            });
            // A short wait for each file keeps the export tests quick. The two tests that act
            // during a running export raise it.
            page->setExportFileDelay(5);
        }
    };

    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Must come before TestServices is created: that class puts the device store in its own
        // folder only when this variable is empty.
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath(QStringLiteral("device.ini")).toLocal8Bit());
        _services = std::make_unique<TestServices>();
        TonvaleUI::installFontSubstitutes();
    }

    void rowsAtConstruction()
    {
        Fixture f(_services->app());
        QWidget &page = *f.page;
        QCOMPARE(child(page, "btn_mac")->text(), f.settings->getMac());
        QCOMPARE(child(page, "btn_mac")->title(), QStringLiteral("注册ID"));
        QCOMPARE(child(page, "btn_mac")->hint(), QStringLiteral("点击复制"));
        QCOMPARE(child(page, "btn_downloadPath")->text(), f.dir.filePath("music"));
        QCOMPARE(child(page, "btn_output")->text(), QStringLiteral("default"));
        // isHidden() asks whether the button itself was hidden. isVisible() would be false for all
        // rows here, as the page is not shown.
        QVERIFY(child(page, "btn_clear")->isHidden());
        QCOMPARE(child(page, "btn_output")->menu(), f.page->outputMenu());
        QCOMPARE(child(page, "btn_mac")->iconSize(), QSize(20, 20));
        f.page->setStoreName(QStringLiteral("静安店"));
        f.page->setDeviceName(QStringLiteral("收银台"));
        QCOMPARE(child(page, "btn_store")->text(), QStringLiteral("静安店"));
        QCOMPARE(child(page, "btn_device")->text(), QStringLiteral("收银台"));

        // A new identifier shows at once.
        emit f.settings->macChanged(QStringLiteral("ABCDEF0123456789ABCDEF0123456789"));
        // The signal was emitted by hand and the stored identifier is unchanged, so this text can
        // only have come from the signal's argument.
        QCOMPARE(child(page, "btn_mac")->text(), QStringLiteral("ABCDEF0123456789ABCDEF0123456789"));
    }

    void englishTexts()
    {
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/Tonvale/translations/tonvale_en.qm")));
        // Installed before the page is built, so that the rows take their titles and hints from
        // it.
        QCoreApplication::installTranslator(&translator);
        Fixture f(_services->app());
        QWidget &page = *f.page;
        QCOMPARE(child(page, "btn_mac")->title(), QStringLiteral("Register MAC"));
        QCOMPARE(child(page, "btn_mac")->hint(), QStringLiteral("Click to copy"));
        QCOMPARE(child(page, "btn_store")->title(), QStringLiteral("Store"));
        QCOMPARE(child(page, "btn_device")->title(), QStringLiteral("Client Name"));
        QCOMPARE(child(page, "btn_downloadPath")->title(), QStringLiteral("Song Storage Directory"));
        QCOMPARE(child(page, "btn_downloadPath")->hint(), QStringLiteral("Click to Modify"));
        QCOMPARE(child(page, "btn_export")->text(), QStringLiteral("Export Songs"));
        QCOMPARE(child(page, "btn_output")->title(), QStringLiteral("Output Device"));
        QCOMPARE(child(page, "btn_crossfade")->title(), QStringLiteral("Crossfade Between Songs"));
        QCOMPARE(child(page, "btn_crossfade")->text(), QStringLiteral("Off (gapless)"));
        // A static function that looks up its text at the moment of the call, so it too has to run
        // while the translator is installed.
        QCOMPARE(SettingPageUI::crossfadeText(3000), QStringLiteral("3 s"));
        QCOMPARE(child(page, "btn_offline")->text(), QStringLiteral("Device Unbinding"));
        // The tests that follow expect the Chinese texts again.
        QCoreApplication::removeTranslator(&translator);
    }

    void copyIdentifier()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        child(*f.page, "btn_mac")->click();
        QCOMPARE(QApplication::clipboard()->text(), f.settings->getMac());
        // value(0) gives an empty pair when nothing was recorded, so a missing message fails the
        // comparison instead of ending the program.
        QCOMPARE(hub.messages().value(0), qMakePair(QStringLiteral("复制成功"), 0));
    }

    void chooseMusicFolder_data()
    {
        QTest::addColumn<QString>("answer"); // relative to the fixture folder; "-" = cancelled
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stored");
        QTest::newRow("same folder again") << "music"
                                           << "目标目录为空或者未修改目录" << 2 << false;
        // As text, "music/" differs from the stored "music". The row passes only if the page
        // compares folders and not strings.
        QTest::newRow("same folder, trailing slash") << "music/"
                                                     << "目标目录为空或者未修改目录" << 2 << false;
        QTest::newRow("cancelled") << "-"
                                   << "目标目录为空或者未修改目录" << 2 << false;
        QTest::newRow("new folder") << "songs"
                                    << "修改歌曲存储成功\n下次重启生效" << 0 << true;
    }
    void chooseMusicFolder()
    {
        QFETCH(QString, answer);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(bool, stored);
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        // Joined by hand so that a trailing slash in the row reaches the page unchanged.
        const QString chosen = answer == "-" ? QString() : f.dir.path() + "/" + answer;
        f.answers << chosen;
        child(*f.page, "btn_downloadPath")->click();
        // The dialog starts in the current music folder.
        QCOMPARE(f.asked, (QStringList { "选择歌曲存储目录", f.dir.filePath("music") }));
        QCOMPARE(hub.messages(), (QList<QPair<QString, int>> { qMakePair(message, status) }));
        // A new choice is kept in the temporary path only; a refused one leaves that path empty.
        QCOMPARE(f.settings->getDownloadTempPath(), stored ? chosen : QString());
        // The folder itself changes only at the next start.
        QCOMPARE(f.settings->getDownloadFilePath(), f.dir.filePath("music"));
        QCOMPARE(child(*f.page, "btn_downloadPath")->text(), f.dir.filePath("music"));
    }

    // Choosing a folder on the page, then what the next start does.
    void pendingMoveAppliedAtNextStart()
    {
        Fixture f(_services->app());
        writeFile(f.dir.filePath("music/11"), "song 11");
        writeFile(f.dir.filePath("music/12"), "song 12");
        // Neither "new" nor "new/place" exists yet, so the move has to create both levels.
        f.answers << f.dir.filePath("new/place");
        child(*f.page, "btn_downloadPath")->click();
        QCOMPARE(f.settings->getDownloadTempPath(), f.dir.filePath("new/place"));

        // Called directly in place of a restart. It returns true only when the folder really
        // moved.
        QVERIFY(DownloadFolderMove::applyPending(*f.settings));
        QCOMPARE(f.settings->getDownloadFilePath(), f.dir.filePath("new/place"));
        // The pending path is cleared, and this is what makes the second call at the end return
        // false.
        QCOMPARE(f.settings->getDownloadTempPath(), QString());
        QCOMPARE(filesBelow(f.dir.filePath("new/place")), (QStringList { "11", "12" }));
        QCOMPARE(filesBelow(f.dir.filePath("music")), QStringList());
        // Names alone would also match empty files, so the content of one song is compared too.
        QFile moved(f.dir.filePath("new/place/12"));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("song 12"));
        // The page of the next start shows the new folder.
        SettingPageUI next(
            nullptr, *f.settings, *f.controller, _services->app().messages(), _services->app().network());
        QCOMPARE(child(next, "btn_downloadPath")->text(), f.dir.filePath("new/place"));
        // Nothing pending any more.
        QVERIFY(!DownloadFolderMove::applyPending(*f.settings));
    }

    void pendingMove_data()
    {
        // moved is the expected return value. oldFiles and pendingFiles are what lies below music
        // and below the pending folder afterwards.
        QTest::addColumn<QString>("pending"); // relative; may be empty
        QTest::addColumn<bool>("moved");
        QTest::addColumn<QStringList>("oldFiles");
        QTest::addColumn<QStringList>("pendingFiles");
        // The pending folder lies below a plain file: it cannot be created.
        QTest::newRow("copy fails") << "blocker/new" << false << QStringList { "11", "12" } << QStringList();
        QTest::newRow("nothing pending") << "" << false << QStringList { "11", "12" } << QStringList();
        // No move takes place, and both lists describe the same folder, so they are equal.
        QTest::newRow("pending is the folder")
            << "music" << false << QStringList { "11", "12" } << QStringList { "11", "12" };
        // The songs join the files already there: notes.txt stays beside 11 and 12.
        QTest::newRow("into an existing folder")
            << "mine" << true << QStringList() << QStringList { "11", "12", "notes.txt" };
        // Emptying the old tree would take the copies with it.
        QTest::newRow("inside the old folder")
            << "music/inner" << true << QStringList { "inner/11", "inner/12" } << QStringList { "11", "12" };
        // Only the songs move; what else the old folder holds stays there.
        QTest::newRow("old folder holds staff's files")
            << "new" << true << QStringList { "photos/a.jpg", "readme.txt" } << QStringList { "11", "12" };
    }
    void pendingMove()
    {
        QFETCH(QString, pending);
        QFETCH(bool, moved);
        QFETCH(QStringList, oldFiles);
        QFETCH(QStringList, pendingFiles);
        Fixture f(_services->app());
        // The same start for all rows: two songs, a folder with a file of its own, and a plain
        // file named blocker below which no folder can be created.
        writeFile(f.dir.filePath("music/11"), "song 11");
        writeFile(f.dir.filePath("music/12"), "song 12");
        writeFile(f.dir.filePath("mine/notes.txt"), "the user's own file");
        writeFile(f.dir.filePath("blocker"), "a file, not a folder");
        // Only for this row, since the extra files would otherwise appear in the old folder's list
        // in the other rows as well.
        if (QTest::currentDataTag() == QLatin1String("old folder holds staff's files")) {
            writeFile(f.dir.filePath("music/readme.txt"), "staff's own file");
            writeFile(f.dir.filePath("music/photos/a.jpg"), "staff's own photo");
        }
        const QString pendingPath = pending.isEmpty() ? QString() : f.dir.filePath(pending);
        f.settings->setDownloadTempPath(pendingPath);

        QCOMPARE(DownloadFolderMove::applyPending(*f.settings), moved);
        QCOMPARE(f.settings->getDownloadFilePath(), moved ? pendingPath : f.dir.filePath("music"));
        // Cleared after a failure too, so a folder that cannot be used is not tried again at each
        // start.
        QCOMPARE(f.settings->getDownloadTempPath(), QString());
        QCOMPARE(filesBelow(f.dir.filePath("music")), oldFiles);
        if (!pendingPath.isEmpty())
            QCOMPARE(filesBelow(pendingPath), pendingFiles);
    }

    // A failed copy into a folder that holds files of its own removes only
    // what the copy wrote.
    void failedCopyKeepsTheFoldersOwnFiles()
    {
        Fixture f(_services->app());
        writeFile(f.dir.filePath("music/11"), "song 11");
        writeFile(f.dir.filePath("music/12"), "song 12");
        writeFile(f.dir.filePath("mine/notes.txt"), "the user's own file");
        // "12" cannot be replaced by a file: a folder of that name is in the way.
        QDir().mkpath(f.dir.filePath("mine/12/x"));
        // filesBelow() lists files only, so the folder in the way needs a file inside to be seen
        // by the last check.
        writeFile(f.dir.filePath("mine/12/x/keep"), "keep");
        f.settings->setDownloadTempPath(f.dir.filePath("mine"));
        QVERIFY(!DownloadFolderMove::applyPending(*f.settings));
        QCOMPARE(f.settings->getDownloadFilePath(), f.dir.filePath("music"));
        QCOMPARE(f.settings->getDownloadTempPath(), QString());
        QCOMPARE(filesBelow(f.dir.filePath("music")), (QStringList { "11", "12" }));
        // There is no "11" in the list: whatever was copied before the failure is gone again,
        // while the files that were there before remain.
        QCOMPARE(filesBelow(f.dir.filePath("mine")), (QStringList { "12/x/keep", "notes.txt" }));
    }

    void safeFileNames_data()
    {
        // The rows fix the rule: separators, the drive colon and control characters each become
        // "_", and a run of two or more dots becomes a single "_". Thus "../../evil" turns into
        // "_", "_", "_", "_" and "evil", while the single dot in "Vol. 1" stays.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "夏日微风"
                               << "夏日微风";
        QTest::newRow("one dot") << "Vol. 1"
                                 << "Vol. 1";
        QTest::newRow("parent") << "../../evil"
                                << "____evil";
        QTest::newRow("dots only") << ".."
                                   << "_";
        QTest::newRow("three dots") << "a...b"
                                    << "a_b";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "_etc_passwd";
        QTest::newRow("backslash") << "..\\..\\Windows\\evil"
                                   << "____Windows_evil";
        QTest::newRow("drive") << "C:evil"
                               << "C_evil";
        QTest::newRow("newline") << QString("a\nb") << "a_b";
        // The length 5 is needed because the text contains a NUL; without it fromUtf16() would
        // stop after the "a".
        QTest::newRow("nul and del") << QString::fromUtf16(u"a\u0000b\u007Fc", 5) << "a_b_c";
        QTest::newRow("c1 control") << QString::fromUtf16(u"a\u0085b") << "a_b";
    }
    void safeFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        // The name comes without its extension; the export adds ".mp3" afterwards.
        QCOMPARE(SongExporter::safeFileName(name), safe);
    }

    // 10 files, 8 of them known: the progress passes 1 before the final 1.0,
    // and names from the platform never leave the chosen folder.
    void exportSongs()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        // Ids 2, 3, 4 and 6 carry path parts, separators, a line break and a drive colon, which
        // must not act as such when the name becomes a file name.
        const QMap<int, QString> names { { 1, "One" }, { 2, "../../outside" }, { 3, "a/b\\c" }, { 4, "x\ny" },
            { 5, "Five" }, { 6, "C:six" }, { 7, "Seven" }, { 8, "Eight" } };
        f.controller->updateTask({ songsTask(names) });
        for (int id = 1; id <= 8; ++id)
            writeFile(f.dir.filePath(QString("music/%1").arg(id)), QByteArray("song ") + QByteArray::number(id));
        // A numeric file without a known name and one that is not a number. Both count as files
        // gone through, which makes ten with the eight songs, but neither is copied.
        writeFile(f.dir.filePath("music/99"), "not a known resource");
        writeFile(f.dir.filePath("music/readme"), "not a number");
        QDir().mkpath(f.dir.filePath("music/sub"));
        writeFile(f.dir.filePath("music/sub/5"), "in a sub-folder: not walked");
        // Deep enough that a name taken literally would still land inside the fixture's folder:
        // "../../outside" from here leads to deep/a, where the listing of the whole folder below
        // would find it.
        const QString target = f.dir.filePath("deep/a/b/export");
        QDir().mkpath(target);
        f.answers << target;

        child(*f.page, "btn_export")->click();
        // The export dialog starts on the desktop, not in the music folder.
        QCOMPARE(f.asked, (QStringList { "选择歌曲导出目录", QDir::homePath() + "/Desktop" }));
        QTRY_VERIFY(hub.has("导出成功"));

        // In the order of QString's sort, which goes by character code: capitals come before "_",
        // and "_" before small letters.
        QCOMPARE(filesBelow(target),
            (QStringList { "C_six.mp3", "Eight.mp3", "Five.mp3", "One.mp3", "Seven.mp3", "____outside.mp3", "a_b_c.mp3",
                "x_y.mp3" }));
        // Nothing was written next to or above the chosen folder.
        const QStringList everything = filesBelow(f.dir.path());
        QCOMPARE(everything.filter(".mp3").size(), 8);
        QCOMPARE(everything.filter("outside"), QStringList { "deep/a/b/export/____outside.mp3" });
        QFile copy(target + "/____outside.mp3");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("song 2"));

        const QList<float> progress = hub.progress();
        // One value for each of the ten files and the closing 1.0.
        QCOMPARE(progress.size(), 11);
        // The count of files gone through is divided by the eight known names, so the tenth file
        // gives 10/8 = 1.25 and the ninth 9/8 = 1.125.
        QCOMPARE(progress.at(9), 10.0f / 8.0f);
        QVERIFY(progress.at(8) > 1.0f);
        QCOMPARE(progress.last(), 1.0f);
        // Stops before the last entry, because the closing 1.0 is lower than the 1.25 before it.
        for (int i = 1; i < 10; ++i)
            QVERIFY(progress.at(i) > progress.at(i - 1));
        // A single message: the skipped files are not reported as failures.
        QCOMPARE(hub.messages(), (QList<QPair<QString, int>> { qMakePair(QStringLiteral("导出成功"), 0) }));
    }

    // Two resources of the same name: the second copy fails and says so; the
    // export goes on.
    void sameNameTwice()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        // Ids 1 and 2 both lead to Twin.mp3, which brings about the collision.
        f.controller->updateTask({ songsTask({ { 1, "Twin" }, { 2, "Twin" }, { 3, "Other" } }) });
        for (int id = 1; id <= 3; ++id)
            writeFile(f.dir.filePath(QString("music/%1").arg(id)), QByteArray::number(id));
        const QString target = f.dir.filePath("export");
        QDir().mkpath(target);
        f.answers << target;
        child(*f.page, "btn_export")->click();
        QTRY_VERIFY(hub.has("导出成功"));
        const auto messages = hub.messages();
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages.at(0).first.startsWith("Twin.mp3\n导出失败,"), qPrintable(messages.at(0).first));
        // Something must follow the comma, namely the reason for the failure.
        QVERIFY(messages.at(0).first.size() > QString("Twin.mp3\n导出失败,").size());
        QCOMPARE(messages.at(0).second, 2);
        QCOMPARE(filesBelow(target), (QStringList { "Other.mp3", "Twin.mp3" }));
        QFile first(target + "/Twin.mp3");
        QVERIFY(first.open(QIODevice::ReadOnly));
        // The content is that of id 1: the first copy stays and the second does not overwrite it.
        QCOMPARE(first.readAll(), QByteArray("1"));
    }

    void cancelledExportDialog()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        // No answer was put in the list, so the folder dialog returns a null string.
        child(*f.page, "btn_export")->click();
        QTRY_COMPARE(hub.messages(), (QList<QPair<QString, int>> { qMakePair(QStringLiteral("目标目录为空"), 2) }));
        QVERIFY(hub.progress().isEmpty());
        // The lock was released: the next export runs.
        f.answers << f.dir.filePath("music");
        // The music folder is empty in this test, so the second export copies nothing. It only has
        // to show that a run can start and finish after the cancelled one.
        f.controller->updateTask({ songsTask({ { 1, "One" } }) });
        child(*f.page, "btn_export")->click();
        QTRY_VERIFY(hub.has("导出成功"));
    }

    // Without any known name the progress stays 0 until the final 1.
    void exportWithoutNames()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        for (int id = 1; id <= 3; ++id)
            writeFile(f.dir.filePath(QString("music/%1").arg(id)), "x");
        f.answers << f.dir.filePath("export");
        QDir().mkpath(f.dir.filePath("export"));
        child(*f.page, "btn_export")->click();
        QTRY_VERIFY(hub.has("导出成功"));
        // With no known names there is nothing to divide by, so each of the three files reports 0.
        // Only the closing value is 1.
        QCOMPARE(hub.progress(), (QList<float> { 0.0f, 0.0f, 0.0f, 1.0f }));
        // A file without a known name is not exported, not even under its number.
        QCOMPARE(filesBelow(f.dir.filePath("export")), QStringList());
    }

    void exportWhileOneRuns()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        QMap<int, QString> names;
        for (int id = 1; id <= 10; ++id) {
            names.insert(id, QString("Song %1").arg(id));
            writeFile(f.dir.filePath(QString("music/%1").arg(id)), "x");
        }
        f.controller->updateTask({ songsTask(names) });
        // Long enough for the checks below to happen while the first export is still at work.
        f.page->setExportFileDelay(100);
        f.answers << f.dir.filePath("export");
        QDir().mkpath(f.dir.filePath("export"));
        child(*f.page, "btn_export")->click();
        // The first progress value shows that the worker is running, so the next click meets an
        // export in progress.
        QTRY_VERIFY(!hub.progress().isEmpty());

        // The click is refused at once, without a dialog.
        child(*f.page, "btn_export")->click();
        // Still the two entries of the first click: the second one did not open the dialog.
        QCOMPARE(f.asked.size(), 2);
        QVERIFY(hub.has("正在导出"));

        // A second worker started regardless finds the lock held.
        auto mutexHeld = std::make_shared<std::mutex>();
        mutexHeld->lock();
        SongExporter second(
            mutexHeld, *f.settings, _services->app().messages(), [] { return QMap<int, QString>(); },
            f.dir.filePath("x"));
        second.run();
        mutexHeld->unlock();
        const auto refusals = hub.messages();
        // One refusal comes from the second click and one from the second worker, both with the
        // status for failure.
        QCOMPARE(std::count(refusals.cbegin(), refusals.cend(), qMakePair(QStringLiteral("正在导出"), 2)), 2);

        // The running export goes on to the end.
        QTRY_VERIFY_WITH_TIMEOUT(hub.has("导出成功"), 5000);
        // The refused attempts did not disturb the first export; all ten songs arrived.
        QCOMPARE(filesBelow(f.dir.filePath("export")).size(), 10);
        QCOMPARE(hub.progress().last(), 1.0f);
    }

    // A page that goes away during an export stops it after the file in hand
    // and waits for its thread: nothing more is copied or reported.
    void pageGoingAwayStopsTheExport()
    {
        Fixture f(_services->app());
        HubRecorder hub(_services->app().messages());
        QMap<int, QString> names;
        for (int id = 1; id <= 50; ++id) {
            names.insert(id, QString("Song %1").arg(id));
            writeFile(f.dir.filePath(QString("music/%1").arg(id)), "x");
        }
        f.controller->updateTask({ songsTask(names) });
        // With fifty files and this wait the export is far from its end when the page is
        // destroyed.
        f.page->setExportFileDelay(200);
        f.answers << f.dir.filePath("export");
        QDir().mkpath(f.dir.filePath("export"));
        child(*f.page, "btn_export")->click();
        // Destroying the page before the worker has begun would not test stopping it.
        QTRY_VERIFY(!hub.progress().isEmpty());
        f.page.reset();
        // Counted right after the destructor has returned; the same count at the end shows that no
        // thread goes on copying.
        const int copied = filesBelow(f.dir.filePath("export")).size();
        QVERIFY2(copied > 0 && copied < 50, qPrintable(QString::number(copied)));
        // Delivers whatever the worker may have left in the event queue, so that a late report
        // would be noticed here.
        QCoreApplication::processEvents();
        QVERIFY(!hub.has("导出成功"));
        QCOMPARE(filesBelow(f.dir.filePath("export")).size(), copied);
    }

    void crossfadeSetting_data()
    {
        // A stored value of -1 stands for no entry in the settings. choices is the length of the
        // menu, six fixed entries and one more for a stored length that is not among them.
        QTest::addColumn<int>("stored"); // in system.ini before the page opens
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("choices");
        QTest::newRow("default: off") << -1 << QStringLiteral("关闭（无缝衔接）") << 6;
        QTest::newRow("three seconds") << 3000 << QStringLiteral("3 秒") << 6;
        QTest::newRow("a length set by hand is offered") << 4500 << QStringLiteral("4.5 秒") << 7;
    }

    void crossfadeSetting()
    {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        QFETCH(int, choices);
        Fixture f(_services->app());
        // The page of the Fixture was built before the value was stored. A new one is needed,
        // because the row is filled when the page is built.
        if (stored >= 0) {
            f.settings->setCrossfadeMs(stored);
            f.page.reset(new SettingPageUI(
                nullptr, *f.settings, *f.controller, _services->app().messages(), _services->app().network()));
        }
        auto *button = child(*f.page, "btn_crossfade");
        QCOMPARE(button->title(), QStringLiteral("歌曲淡入淡出"));
        QCOMPARE(button->text(), shown);
        QMenu *menu = f.page->crossfadeMenu();
        QCOMPARE(button->menu(), menu);
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), choices);
        QAction *checked = nullptr;
        QAction *three = nullptr;
        for (QAction *action : actions) {
            if (action->isChecked())
                checked = action;
            if (action->data().toInt() == 3000)
                three = action;
        }
        QVERIFY(checked);
        // For the row without an entry max(0, -1) gives 0, so "off" has to be the checked choice.
        QCOMPARE(checked->data().toInt(), std::max(0, stored));
        QCOMPARE(checked->text(), shown);

        // Picking a length stores it and shows it.
        QVERIFY(three);
        // In the row that already has 3000 stored this picks the checked entry again, which must
        // not change anything.
        three->trigger();
        QCOMPARE(f.settings->getCrossfadeMs(), 3000);
        QCOMPARE(button->text(), QStringLiteral("3 秒"));
        // Read through a separate QSettings, which also fixes the key and the unit: CrossfadeMs in
        // group System, in milliseconds.
        QSettings ini(f.dir.filePath("system.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value("System/CrossfadeMs").toInt(), 3000);
        QAction *off = actions.first();
        // "Off" is the first entry and is stored as a real 0; the entry is not removed from the
        // settings.
        QCOMPARE(off->data().toInt(), 0);
        off->trigger();
        QCOMPARE(f.settings->getCrossfadeMs(), 0);
        QCOMPARE(button->text(), QStringLiteral("关闭（无缝衔接）"));
    }

    void deviceMenu()
    {
        Fixture f(_services->app());
        // Two devices with the same name, as two equal sound cards would give.
        f.devices.devices = QStringList { "Speakers", "HDMI", "Speakers" };
        f.settings->setOutputDevice("Speakers");
        auto *button = child(*f.page, "btn_output");
        f.page->resize(600, 700);
        f.page->show();
        // The menu takes its place and its width from the button, whose geometry is settled only
        // once the page has been laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(f.page.data()));
        QMenu *menu = f.page->outputMenu();
        // popup() returns at once, unlike exec(), so the test can look at the open menu.
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        QListWidget *list = f.page->outputList();
        // "default" and the three devices; equal names are not merged.
        QCOMPARE(list->count(), 4);
        QCOMPARE(list->item(0)->text(), QStringLiteral("default"));
        // Of two equal names the last one is current.
        QCOMPARE(list->currentRow(), 3);
        // Four rows of 48 pixels and 16 more for the menu's edges give a height of 208.
        QCOMPARE(menu->size(), QSize(button->width(), 4 * 48 + 16));
        QCOMPARE(list->item(1)->sizeHint().height(), 48);

        // The stored device is not listed: no current item; reopening rebuilds.
        f.settings->setOutputDevice("gone");
        // Closed and opened again because the list is filled when the menu opens; the changed
        // setting alone does not alter an open list.
        menu->hide();
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        QCOMPARE(list->currentRow(), -1);
        // Still four, not eight: the old rows are removed before the new ones are added.
        QCOMPARE(list->count(), 4);
        menu->hide();
    }

    void deviceSelectionMovesThePlayingSong()
    {
        Fixture f(_services->app());
        f.devices.devices = QStringList { "Speakers", "HDMI" };
        // A song plays on the stand-in player.
        f.controller->updateTask({ songsTask({ { 1, "One" } }) });
        writeFile(f.dir.filePath("music/1"), "x");
        // A fixed time inside the task's hours, so that the song plays whatever the time of the
        // test run is.
        Clock::setSource([] { return QDateTime(QDate(2024, 5, 6), QTime(10, 0)); });
        tickOnPlayThread(*f.controller);
        UiTestData::settle();
        // Makes sure that a song is really playing; otherwise there would be no player to move to
        // the other device.
        QCOMPARE(f.controller->currentMusicName(), QStringLiteral("One"));

        auto *button = child(*f.page, "btn_output");
        f.page->show();
        QMenu *menu = f.page->outputMenu();
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        QVERIFY(menu->isVisible());
        QListWidget *list = f.page->outputList();
        // Row 0 is "default" and row 1 "Speakers", so HDMI is row 2.
        QListWidgetItem *hdmi = list->item(2);
        QCOMPARE(hdmi->text(), QStringLiteral("HDMI"));
        // An item view receives mouse events on its viewport, and visualItemRect() is given in the
        // viewport's coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(hdmi).center());
        QCOMPARE(f.settings->getOutputDevice(), QStringLiteral("HDMI"));
        QCOMPARE(button->text(), QStringLiteral("HDMI"));
        QVERIFY(!menu->isVisible());
        // The player may be given its device on another thread, so the name is read under the
        // lock.
        std::lock_guard<std::mutex> lock(f.devices.mutex);
        QCOMPARE(f.devices.lastDevice, QStringLiteral("HDMI"));
        // The source is static, so the real clock is put back for the tests that follow.
        Clock::setSource({});
    }

    // The unbind row opens the dialog over the whole window, disables the
    // main window while it is open and enables it again after a cancel.
    void unbindOpensTheDialog()
    {
        Fixture f(_services->app());
        // Rebuilds the nesting the page expects: a top window, the main window as its child, and
        // the page inside that. The dialog becomes a child of top and so a sibling of the main
        // window.
        QWidget top;
        top.resize(916, 616);
        auto *layout = new QVBoxLayout(&top);
        auto *mainWindow = new QWidget(&top);
        layout->addWidget(mainWindow);
        auto *inner = new QVBoxLayout(mainWindow);
        f.page->setParent(mainWindow);
        inner->addWidget(f.page.data());
        top.show();

        bool seen = false;
        // The click on the unbind row returns only after the dialog has closed, so the checks on
        // the open dialog have to run from a timer inside that call.
        QTimer::singleShot(50, &top, [&] {
            auto *dialog = top.findChild<OfflineDlg *>();
            QVERIFY(dialog);
            QCOMPARE(dialog->parentWidget(), &top);
            QVERIFY(dialog->isVisible());
            // Centred across the window and 8 pixels from its top. With the dialog's width of 364
            // the left edge is at (916 - 364) / 2 = 276.
            QCOMPARE(dialog->pos(), QPoint((916 - dialog->width()) / 2, 8));
            QVERIFY(!mainWindow->isEnabled());
            // Disabling a widget disables its children too, so the top window has to stay enabled
            // or the dialog could not be used.
            QVERIFY(top.isEnabled());
            seen = true;
            dialog->findChild<QPushButton *>("btn_cancel")->click();
        });
        child(*f.page, "btn_offline")->click();
        // Shows that the checks in the timer ran through to the end; without it the test would
        // pass even if no dialog had opened.
        QVERIFY(seen);
        QVERIFY(mainWindow->isEnabled());
        // The dialog may be deleted only when the event loop runs again, so wait for it instead of
        // checking at once.
        QTRY_VERIFY(!top.findChild<OfflineDlg *>());
        // Both top and the Fixture would delete the page, and top is destroyed first. Taking the
        // page out of its parent leaves the Fixture as its only owner.
        f.page->setParent(nullptr);
    }
};

QTEST_MAIN(TestSettingPage)
#include "tst_settingpage.moc"
