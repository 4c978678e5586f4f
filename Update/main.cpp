#include "UpdateWidget/updatewidget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    UpdateWidget widget;
    widget.show();
    return app.exec();
}
