#include "tonvale.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <mutex>

QSharedPointer<Tonvale> Tonvale::instance()
{
    static QSharedPointer<Tonvale> controller;
    static std::once_flag once;
    std::call_once(once, []() { controller.reset(new Tonvale()); });
    return controller;
}

Tonvale::Tonvale(QWidget *parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Tonvale"));
    resize(1000, 680);
}

Tonvale::~Tonvale() = default;

void Tonvale::handleMessage(const QString &msg)
{
    qInfo() << "SingleApplication msg:" << msg;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(msg.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "json catch:" << error.errorString();
        return;
    }
    if (document.object().value(QStringLiteral("message")).toString() == QLatin1String("show")) {
        if (isMinimized())
            showNormal();
        show();
        raise();
        activateWindow();
    }
}
