// Drives the real main window the way a user would, for the README's screenshot:
//   zvb-screenshot <port> <output.png> [seconds of traffic]
// Connects two device windows to the device at 127.0.0.1:<port> (as "127.0.0.1" and as
// "localhost"), lets the traffic run, stacks the two windows, looks for the Modbus function
// "Read Holding" in the lower one and saves the main window.
// Settings go to a temporary folder, never to the user's store.
#include "application.h"
#include "findbar.h"
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

QAction *actionWithText(QWidget *window, const QString &text)
{
    for (QAction *action : window->findChildren<QAction *>()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Answers the connection dialog as soon as it is up.
void answerConnectionDialog(const QString &host, quint16 port)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, host, port] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->findChild<QLineEdit *>("hostNameLineEdit"))
            return;
        timer->deleteLater();
        timer->stop();
        dialog->findChild<QLineEdit *>("hostNameLineEdit")->setText(host);
        dialog->findChild<QLineEdit *>("portLineEdit")->setText(QString::number(port));
        dialog->findChild<QPushButton *>("connectionBtn")->click();
        // A dialog that never connects must not hold the run forever.
        QTimer::singleShot(15000, dialog, &QDialog::reject);
    });
    timer->start(20);
}

} // namespace

int main(int argc, char **argv)
{
    // As the program itself makes it.
    const std::unique_ptr<QApplication> appObject = makeApplication(argc, argv);
    QApplication &app = *appObject;

    const QStringList args = QApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <port> <output.png> [seconds]\n", argv[0]);
        return 2;
    }
    const quint16 port = quint16(args.at(1).toUInt());
    const QString output = args.at(2);
    const int seconds = args.size() > 3 ? args.at(3).toInt() : 6;

    QTemporaryDir settingsDir;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    MainWindow window;
    window.show();
    window.setGeometry(0, 0, 1400, 980);

    int result = 1;
    QTimer::singleShot(300, &window, [&] {
        QAction *connectAction = actionWithText(&window, "Подключиться");
        for (const QString host : {"127.0.0.1", "localhost"}) {
            answerConnectionDialog(host, port);
            connectAction->trigger();
        }
        auto *area = window.findChild<QMdiArea *>();
        if (area->subWindowList().size() != 2) {
            std::fprintf(stderr, "expected two device windows, got %d\n",
                         int(area->subWindowList().size()));
            app.exit(1);
            return;
        }
        // One above the other, full width, so that every column of the table shows.
        auto arrange = [area] {
            const QList<QMdiSubWindow *> subWindows = area->subWindowList();
            const int half = area->viewport()->height() / 2;
            for (int i = 0; i < subWindows.size(); ++i)
                subWindows[i]->setGeometry(0, i * half, area->viewport()->width(), half);
        };
        arrange();
        QTimer::singleShot(seconds * 1000, &window, [&, area, arrange] {
            arrange();
            // The lower window with its find bar in use; the upper one keeps every row, with
            // the exceptions coloured.
            QMdiSubWindow *lower = area->subWindowList().last();
            if (auto *bar = lower->widget()->findChild<FindBar *>()) {
                area->setActiveSubWindow(lower);
                bar->open();
                if (auto *text = bar->findChild<QLineEdit *>(QStringLiteral("findLineEdit")))
                    text->setText(QStringLiteral("Read Holding"));
            }
            area->setActiveSubWindow(area->subWindowList().first());
            // The layouts take the new texts' sizes only once their posted requests are done.
            QCoreApplication::processEvents();
            const QPixmap shot = window.grab();
            if (shot.save(output, "PNG")) {
                result = 0;
                std::fprintf(stderr, "saved %s (%dx%d)\n", qPrintable(output), shot.width(),
                             shot.height());
            } else {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
            }
            // The live windows would ask whether to save; this run keeps nothing.
            auto *answerer = new QTimer(&app);
            QObject::connect(answerer, &QTimer::timeout, [] {
                if (QWidget *modal = QApplication::activeModalWidget()) {
                    for (QPushButton *button : modal->findChildren<QPushButton *>()) {
                        if (button->text() == "Не сохранять")
                            button->click();
                    }
                }
            });
            answerer->start(20);
            window.close();
        });
    });
    app.exec();
    return result;
}
