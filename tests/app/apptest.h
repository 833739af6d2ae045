#pragma once

// Fixtures shared by the shell's tests: a private settings store, answering modal dialogs
// from the event loop, simulator replies, and a count of live objects of a class.

#include "simulator.h"
#include "zvbidentity.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMdiArea>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <set>

// QtCore's object hooks (exported, but declared only in a private header).
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace apptest {

// Settings, identity and dialogs as the program has them, but in a folder of the test's own.
inline void setUpApplication(const QTemporaryDir &settingsDir)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setApplicationName(ZVB_APPLICATION_NAME);
    QCoreApplication::setOrganizationName(ZVB_ORGANIZATION_NAME);
    QCoreApplication::setApplicationVersion(ZVB_VERSION);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
}

inline void clearSettings()
{
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    settings.clear();
}

inline QVariant setting(const QString &key)
{
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    return settings.value(key);
}

// Calls `answer` once with the next modal widget other than `notThis`, from the event loop of
// whatever exec() is running then. Failsafes, so that a fault shows as a failed check instead
// of a hang or a stray answer: when no such widget shows within `failsafeMs` the wait ends
// (and cannot answer a later test's dialog), and a dialog the answer left open is closed
// `failsafeMs` later.
inline void whenModal(std::function<void(QWidget *)> answer, QWidget *notThis = nullptr,
                      int failsafeMs = 10000)
{
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    const bool skipOne = notThis != nullptr;
    QPointer<QWidget> ignored = notThis;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QWidget *modal = QApplication::activeModalWidget();
        const bool waiting = !modal || !modal->isVisible() || (skipOne && modal == ignored);
        if (waiting && clock->elapsed() < failsafeMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (waiting) {
            qWarning("whenModal: no dialog came within %d ms", failsafeMs);
            return;
        }
        QPointer<QWidget> answered = modal;
        answer(modal);
        // Closed from the top: a box the dialog opened in its turn blocks it. The check goes
        // with the dialog.
        auto *closer = new QTimer(modal);
        QObject::connect(closer, &QTimer::timeout, closer, [closer, answered, failsafeMs] {
            if (!answered || !answered->isVisible()) {
                closer->deleteLater();
                return;
            }
            qWarning("whenModal: a dialog was still open %d ms after its answer; closed",
                     failsafeMs);
            QWidget *top = QApplication::activeModalWidget();
            (top ? top : answered.data())->close();
            closer->setInterval(100);
        });
        closer->start(failsafeMs);
    });
    timer->start(5);
}

// Runs `action` as soon as `condition` holds, from the event loop; after `failsafeMs` it runs
// it anyway, so that a fault shows as a failed check instead of a dialog left open.
inline void when(std::function<bool()> condition, std::function<void()> action,
                 int failsafeMs = 10000)
{
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, condition, action, failsafeMs] {
        if (!condition() && clock->elapsed() < failsafeMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        action();
    });
    timer->start(5);
}

// Answers a file dialog with `path`; anything else is closed, so the caller's check fails.
inline void chooseFile(QWidget *dialog, const QString &path)
{
    auto *files = qobject_cast<QFileDialog *>(dialog);
    if (!files) {
        dialog->close();
        return;
    }
    files->selectFile(path);
    static_cast<QDialog *>(files)->accept(); // protected in QFileDialog
}

// Answers a file dialog with `path`, then the message box it leads to, noting the box's title
// and text.
inline void chooseFileThenNoteBox(const QString &path, QString &title, QString &text)
{
    whenModal([path, &title, &text](QWidget *dialog) {
        chooseFile(dialog, path);
        whenModal(
            [&title, &text](QWidget *box) {
                title = box->windowTitle();
                if (auto *message = qobject_cast<QMessageBox *>(box)) {
                    text = message->text();
                    message->accept();
                } else {
                    box->close();
                }
            },
            dialog);
    });
}

// Shows `window` and waits until it is the active one, as a window manager makes it.
inline void showActive(QWidget *window)
{
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        qWarning("window not active");
}

inline QAbstractButton *buttonWithText(QWidget *parent, const QString &text)
{
    for (QAbstractButton *button : parent->findChildren<QAbstractButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// The messages of one dock tab, without their time stamps.
template <typename Dock>
QStringList dockLines(QWidget *window, const QString &tab)
{
    auto *tabs = window->findChild<Dock *>()->template findChild<QTabWidget *>();
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == tab) {
            QStringList lines;
            for (const QString &line :
                 qobject_cast<QTextEdit *>(tabs->widget(i))->toPlainText().split('\n'))
                lines << line.section(":  ", 1);
            return lines;
        }
    }
    return {};
}

inline QAction *actionWithText(QWidget *window, const QString &text)
{
    for (QAction *action : window->findChildren<QAction *>()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Closes every sub-window, answering each save prompt "Не сохранять"; the closed windows are
// destroyed before it returns, so none outlives the main window's dock.
inline bool closeAllSubWindows(QMdiArea *area)
{
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (QAbstractButton *button = buttonWithText(box, "Не сохранять"))
                button->click();
            else
                box->reject();
        }
    });
    answerer.start(5);
    area->closeAllSubWindows();
    answerer.stop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return area->subWindowList().isEmpty();
}

// One reply of the bundled simulator.
inline QByteArray simulatorReply(int seed)
{
    return Simulator::once({"--seed", QString::number(seed)});
}

// Every QObject alive at this moment that was created while a tracker existed.
class ObjectTracker {
public:
    ObjectTracker()
    {
        live().clear();
        qtHookData[3] = reinterpret_cast<quintptr>(&added);   // QHooks::AddQObject
        qtHookData[4] = reinterpret_cast<quintptr>(&removed); // QHooks::RemoveQObject
    }
    ~ObjectTracker()
    {
        qtHookData[3] = 0;
        qtHookData[4] = 0;
        live().clear();
    }

    template <typename T>
    int count() const
    {
        int n = 0;
        for (QObject *object : live()) {
            if (qobject_cast<T *>(object))
                ++n;
        }
        return n;
    }

private:
    static std::set<QObject *> &live()
    {
        static std::set<QObject *> objects;
        return objects;
    }
    static void added(QObject *object) { live().insert(object); }
    static void removed(QObject *object) { live().erase(object); }
};

} // namespace apptest
