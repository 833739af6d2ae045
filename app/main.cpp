#include "mainwindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(resources);

    QApplication app(argc, argv);
    QApplication::setApplicationName("ZVB Tool");
    QApplication::setOrganizationName("nd falka");
    QApplication::setApplicationVersion("5.12.10");

    MainWindow mainWindow;
    mainWindow.show();
    return app.exec();
}
