#include "application.h"
#include "mainwindow.h"

int main(int argc, char **argv)
{
    const std::unique_ptr<QApplication> app = makeApplication(argc, argv);

    MainWindow mainWindow;
    mainWindow.show();
    // The file manager and the desktop entry's %F hand over files to open.
    mainWindow.openLogFiles(QApplication::arguments().mid(1));
    return app->exec();
}
