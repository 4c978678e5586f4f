// The player and the launcher each keep their own copy of the segment's
// layout (the programs share no code). A field added, moved or resized on one
// side only would have each read the other's words as something else: this
// test fails first.
#include "Util/launchersegment.h"
#include "launchercontract.h"
#include "playersegment.h"

#include <QTest>

#include <cstddef>

namespace {
using PlayerSide = LauncherSegment::Layout;
using LauncherSide = PlayerSegment::Layout;

#define FIELD(name)                                                                                                    \
    Field                                                                                                              \
    {                                                                                                                  \
#name, offsetof(PlayerSide, name), sizeof(PlayerSide::name), offsetof(LauncherSide, name),                     \
            sizeof(LauncherSide::name)                                                                                 \
    }

struct Field
{
    const char *name;
    size_t playerOffset;
    size_t playerSize;
    size_t launcherOffset;
    size_t launcherSize;
};
} // namespace

class TestLauncherContract : public QObject
{
    Q_OBJECT

private slots:
    void layoutsAreTheSame_data()
    {
        QTest::addColumn<int>("playerOffset");
        QTest::addColumn<int>("playerSize");
        QTest::addColumn<int>("launcherOffset");
        QTest::addColumn<int>("launcherSize");
        for (const Field &f :
            { FIELD(magic), FIELD(size), FIELD(pid), FIELD(beats), FIELD(healthy), FIELD(reserved), FIELD(version) }) {
            QTest::newRow(f.name) << int(f.playerOffset) << int(f.playerSize) << int(f.launcherOffset)
                                  << int(f.launcherSize);
        }
    }

    void layoutsAreTheSame()
    {
        QFETCH(int, playerOffset);
        QFETCH(int, playerSize);
        QFETCH(int, launcherOffset);
        QFETCH(int, launcherSize);
        QCOMPARE(playerOffset, launcherOffset);
        QCOMPARE(playerSize, launcherSize);
    }

    void wholeSegmentIsTheSame()
    {
        QCOMPARE(sizeof(PlayerSide), sizeof(LauncherSide));
        QCOMPARE(alignof(PlayerSide), alignof(LauncherSide));
        QCOMPARE(LauncherSegment::kSize, PlayerSegment::kSize);
        QCOMPARE(LauncherSegment::kMagic, PlayerSegment::kMagic);
    }

    // The codes and names are the launcher's and the player's alike only if
    // no one changes them in the header: what the installed programs of an
    // older version expect.
    void namesStayAsInstalledProgramsKnowThem()
    {
        QCOMPARE(LauncherContract::kSegmentName, "TonvaleLauncher");
        QCOMPARE(LauncherContract::kFolderKeyPrefix, "Tonvale-");
        QCOMPARE(LauncherContract::kPlayerLockSuffix, ".lock");
        QCOMPARE(LauncherContract::kLauncherLockSuffix, ".launcher.lock");
        QCOMPARE(LauncherContract::kExitRecordSuffix, ".exit");
        QCOMPARE(LauncherContract::kExitDone, 0);
        QCOMPARE(LauncherContract::kExitAnotherInstance, 3);
        QCOMPARE(LauncherContract::kExitNoRuntimeFolder, 4);
        QCOMPARE(LauncherContract::kExitProgramReplaced, 10);
    }
};

QTEST_GUILESS_MAIN(TestLauncherContract)
#include "tst_launchercontract.moc"
