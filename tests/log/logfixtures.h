#pragma once

// Device windows in tests: answering message boxes, reaching into a window, feeding it the
// device's replies (built by packetbytes.h).

#include "packetbytes.h"
#include "packetsform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace fixtures {

// Runs `answer` on the next modal widget other than `notThis` once it is up; the returned
// pointer lets a test see whether it came at all.
inline QPointer<QTimer> answerNextModal(std::function<void(QWidget *)> answer,
                                        QWidget *notThis = nullptr)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(5);
    QPointer<QWidget> ignored = notThis;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, ignored, notThis] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || (notThis && modal == ignored))
            return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
    return timer;
}

// Clicks the button with `text` (any button when empty) of the next modal message box; the
// box's title and text go to `seenTitle` and `seenText`.
inline QPointer<QTimer> clickInNextBox(const QString &text, QString *seenTitle = nullptr,
                                       QString *seenText = nullptr)
{
    return answerNextModal([text, seenTitle, seenText](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            return;
        }
        if (seenTitle)
            *seenTitle = box->windowTitle();
        if (seenText)
            *seenText = box->text();
        for (QAbstractButton *button : box->buttons()) {
            if (text.isEmpty() || button->text() == text) {
                button->click();
                return;
            }
        }
        box->close();
    });
}

// The device window's table.
inline QTableWidget *tableOf(PacketsForm *form)
{
    return form->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
}

// One reply of the device, as the polling thread hands it over.
inline void feed(PacketsForm *form, const QByteArray &reply)
{
    QVERIFY(
        QMetaObject::invokeMethod(form, "newData", Qt::DirectConnection, Q_ARG(QByteArray, reply)));
}

// The messages a window sent.
inline QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &signal : spy)
        result << signal.at(0).toString();
    return result;
}

} // namespace fixtures
