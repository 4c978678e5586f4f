// One executable for the updater's tests, made of several QtTest objects.
// Test functions named on the command line run in the object that has them.
#include <QApplication>
#include <QMetaMethod>
#include <QScopedPointer>
#include <QtTest>

#include <functional>
#include <vector>

QObject *createUpdateUnitsTest();
QObject *createUpdateWidgetTest();
QObject *createUpdateProcessTest();

namespace {

bool hasTestFunction(const QObject *test, const QByteArray &name)
{
    const QMetaObject *meta = test->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).name() == name)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Options come first; the first argument without a dash starts the list
    // of test functions (options that take a value are not used here).
    int firstFunction = 1;
    while (firstFunction < argc && argv[firstFunction][0] == '-')
        ++firstFunction;

    const std::vector<std::function<QObject *()>> factories
        = { createUpdateUnitsTest, createUpdateWidgetTest, createUpdateProcessTest };
    int failures = 0;
    for (const auto &factory : factories) {
        QScopedPointer<QObject> test(factory());
        std::vector<char *> arguments(argv, argv + firstFunction);
        for (int i = firstFunction; i < argc; ++i) {
            const QByteArray function = QByteArray(argv[i]).split(':').first();
            if (hasTestFunction(test.data(), function))
                arguments.push_back(argv[i]);
        }
        if (firstFunction < argc && arguments.size() == static_cast<size_t>(firstFunction))
            continue;
        failures += QTest::qExec(test.data(), static_cast<int>(arguments.size()), arguments.data());
    }
    return failures;
}
