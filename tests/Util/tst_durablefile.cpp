// The one way state files are written: whole or not at all, under their own
// name, never a leftover beside them.
#include "Util/durablefile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The marker lets a test tell a missing file from an empty one, which the "empty contents" row
// depends on.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

bool make(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

class TestDurableFile : public QObject
{
    Q_OBJECT

private slots:
    void writes_data()
    {
        QTest::addColumn<QByteArray>("before"); // "<none>": no file yet
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("new file") << QByteArray("<none>") << QByteArray("{\"a\":1}");
        QTest::newRow("replaces a file") << QByteArray("old contents, longer") << QByteArray("new");
        QTest::newRow("empty contents") << QByteArray("old") << QByteArray();
        // This row starts without a state.json: only state.json.tmp exists, half written, as after
        // an interrupted write. The new write has to get past it and leave nothing of it.
        QTest::newRow("a stale temporary file") << QByteArray("<stale tmp>") << QByteArray("whole");
    }

    void writes()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath("state.json");
        if (before == "<stale tmp>")
            QVERIFY(make(path + ".tmp", "half a docu"));
        else if (before != "<none>")
            QVERIFY(make(path, before));

        QString error;
        QVERIFY2(DurableFile::write(path, bytes, &error), qPrintable(error));
        QCOMPARE(contents(path), bytes);
        // The exact list proves two things at once: the file is there, and no ".tmp" remains,
        // neither the stale one nor the write's own.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList { "state.json" });
    }

    // Until the rename the old contents stand under the name, the new ones
    // are whole beside them: a power cut there loses only the new write.
    void renamesLast()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("state.json");
        QVERIFY(make(path, "old"));
        QByteArray seenAtPath;
        QByteArray seenAside;
        QStringList temporaries;
        QVERIFY(DurableFile::write(path, "new", nullptr, [&] {
            seenAtPath = contents(path);
            // Beside it under a name nobody could guess in advance.
            temporaries = QDir(dir.path()).entryList({ "state.json.tmp.*" }, QDir::Files);
            if (temporaries.size() == 1)
                seenAside = contents(dir.filePath(temporaries.first()));
        }));
        QCOMPARE(temporaries.size(), 1);
        QVERIFY(temporaries.first().size() >= QString("state.json.tmp.").size() + 8);
        QCOMPARE(seenAtPath, QByteArray("old"));
        QCOMPARE(seenAside, QByteArray("new"));
        QCOMPARE(contents(path), QByteArray("new"));
    }

    void failsWithoutTrace_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("missing folder") << QString("missing/state.json");
        // The folder "taken" holds a file, so a rename cannot put state.json's replacement in its
        // place. This failure comes late, when the temporary file may already exist, whereas the
        // missing folder fails at the start.
        QTest::newRow("a folder of that name") << QString("taken");
    }

    void failsWithoutTrace()
    {
        QFETCH(QString, where);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("taken"));
        QVERIFY(make(dir.filePath("taken/inside"), "kept"));
        const QString path = dir.filePath(where);
        QString error;
        if (where == "taken" && QSysInfo::kernelType() == QLatin1String("winnt")) {
            // Windows' folder seam sets aside whatever stands at a file's name
            // in any folder (it reads no access list to tell a private folder
            // from the shared one): the folder goes aside whole, the file is
            // written in its place.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^not ours in the state folder: .*/taken: "));
            QVERIFY(DurableFile::write(path, "new", &error));
            QCOMPARE(contents(path), QByteArray("new"));
            const QStringList aside = QDir(dir.path()).entryList({ "taken.planted-*" }, QDir::Dirs);
            QCOMPARE(aside.size(), 1);
            QCOMPARE(contents(dir.filePath(aside.first() + "/inside")), QByteArray("kept"));
            return;
        }
        QVERIFY(!DurableFile::write(path, "new", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(path + ".tmp"));
        QCOMPARE(contents(dir.filePath("taken/inside")), QByteArray("kept"));
    }

    void removes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("state.json");
        QVERIFY(make(path, "old"));
        QVERIFY(DurableFile::remove(path));
        QVERIFY(!QFile::exists(path));
        // Removing is about the end state, so a missing file counts as success.
        QVERIFY(DurableFile::remove(path)); // already gone
    }
};

QTEST_GUILESS_MAIN(TestDurableFile)
#include "tst_durablefile.moc"
