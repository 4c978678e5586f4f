// One executable for the updater's tests; each part runs its own QtTest object.
#include <QApplication>

int runUpdateUnitsTest(int argc, char **argv);
int runUpdateWidgetTest(int argc, char **argv);
int runUpdateProcessTest(int argc, char **argv);

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int failures = 0;
    failures += runUpdateUnitsTest(argc, argv);
    failures += runUpdateWidgetTest(argc, argv);
    failures += runUpdateProcessTest(argc, argv);
    return failures;
}
