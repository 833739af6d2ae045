#include "application.h"

#include "qttranslations.h"
#include "zvbidentity.h"

std::unique_ptr<QApplication> makeApplication(int &argc, char **argv)
{
    Q_INIT_RESOURCE(resources);
    // Both are read when the application object is made.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(ZVB_APPLICATION_NAME);
    QApplication::setOrganizationName(ZVB_ORGANIZATION_NAME);
    QApplication::setApplicationVersion(ZVB_VERSION);
    // The Wayland app id, by which docks find the desktop entry.
    QApplication::setDesktopFileName(ZVB_APP_ID);
    installQtTranslations();
    return app;
}
