#include "mainwindow.h"
#include "qttranslations.h"
#include "zvbidentity.h"

#include <QApplication>

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(resources);
    // Both are read when the application object is made.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    QApplication app(argc, argv);
    QApplication::setApplicationName(ZVB_APPLICATION_NAME);
    QApplication::setOrganizationName(ZVB_ORGANIZATION_NAME);
    QApplication::setApplicationVersion(ZVB_VERSION);
    // The Wayland app id, by which docks find the desktop entry.
    QApplication::setDesktopFileName(ZVB_APP_ID);
    installQtTranslations();

    MainWindow mainWindow;
    mainWindow.show();
    // The file manager and the desktop entry's %F hand over files to open.
    mainWindow.openLogFiles(QApplication::arguments().mid(1));
    return app.exec();
}
