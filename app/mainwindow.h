#pragma once

#include <QMainWindow>
#include <QRect>
#include <QString>
#include <QStringList>

class ConnectionStatusWidget;
class NotifDockWidget;
class QAction;
class QCloseEvent;
class QMdiArea;
class QMenu;
class PacketsForm;
class WindowsMenu;

// The program's window: the menus and their commands, the device windows in its MDI area, the
// notification dock and the status field of the active device window.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // Each file in a file window of its own, in order, as "Открыть..." opens one.
    void openLogFiles(const QStringList &fileNames);

    // Where the window opens when no geometry is stored, on a screen whose work area is
    // `available`: four fifths of it, in its middle.
    static QRect firstRunGeometry(const QRect &available);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void updateMenus();
    void showConncetionDialog();
    void openFiltersForm();
    void open();
    void save();
    void saveAs();
    void printToNotifDockWidget(QString messasge, QString tilte);

private:
    // Not slots, so that the slots above keep their indexes in the meta-object.
    void openRecording();
    void exportRows();
    void buildMenus();
    void restoreWindowGeometry();
    void storeWindowGeometry();
    bool openLogWindow(const QString &fileName);
    PacketsForm *activePacketsForm() const;
    // The status field follows the current device window, also while another program is active.
    void followCurrentWindow();

    QMdiArea *subWindowArea;
    NotifDockWidget *notifDockWidget;
    QMenu *logFileMenu;
    QAction *openAction;
    QAction *saveAction;
    QAction *saveAsAction;
    QAction *exportAction;
    QAction *exitAction;
    QAction *filtersAction;
    ConnectionStatusWidget *connectionStatus;
    WindowsMenu *windowsMenu;
};
