// The link state of a live window, against a device on a real socket that drops the line and
// answers again.
#include "connectedthread.h"
#include "fakedevice.h"
#include "logfixtures.h"

#include "connectionstate.h"
#include "packetsform.h"
#include "zvbcommunicationthread.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

using namespace fixtures;

namespace {

const QString restored = QStringLiteral("Соединение с прибором 127.0.0.1 восстановлено");

} // namespace

class TestConnectionState : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fileWindowHasNone();
    void goodRepliesAnnounceNothing();
    void recoveryAnnouncedOnce_data();
    void recoveryAnnouncedOnce();
};

void TestConnectionState::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestConnectionState::fileWindowHasNone()
{
    PacketsForm file;
    QVERIFY(!file.connectionState());
}

void TestConnectionState::goodRepliesAnnounceNothing()
{
    FakeDevice server;
    server.queueReply(traffic(2, 1));
    server.queueReply(response(1, 0)); // no row, yet a good reply
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    ConnectionState *state = form.connectionState();
    QVERIFY(state);
    QCOMPARE(state->parent(), &form);
    QSignalSpy messages(&form, &PacketsForm::messageUp);
    QSignalSpy changed(state, &ConnectionState::changed);

    QVERIFY(state->isSocketConnected());
    QVERIFY(!state->isFailing());
    QCOMPARE(state->replyAgeMs(), qint64(-1));

    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 10000);
    QCOMPARE(tableOf(&form)->rowCount(), 1);
    QVERIFY(state->replyAgeMs() >= 0 && state->replyAgeMs() < 2000);
    QVERIFY(!state->isFailing());
    QCOMPARE(state->errorsSinceReply(), 0);
    QCOMPARE(texts(messages), QStringList());
    server.dropClients();
}

void TestConnectionState::recoveryAnnouncedOnce_data()
{
    QTest::addColumn<QList<QByteArray>>("replies"); // after the break, in order
    QTest::addColumn<int>("good");                  // index of the first good one

    QTest::newRow("first reply good") << QList<QByteArray>{traffic(2, 5), traffic(2, 6)} << 0;
    // 0xc1 is no MessagePack value: a reply that fails to decode is no recovery.
    QTest::newRow("undecodable reply first")
        << QList<QByteArray>{QByteArray("\xc1", 1), traffic(2, 5), traffic(2, 6)} << 1;
}

void TestConnectionState::recoveryAnnouncedOnce()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, good);

    FakeDevice server;
    server.queueReply(traffic(2, 1));
    ZVBCommunicationThread *thread = connectedThread(server.port());
    QVERIFY(thread);
    PacketsForm form(thread);
    ConnectionState *state = form.connectionState();
    QSignalSpy messages(&form, &PacketsForm::messageUp);
    QTableWidget *table = tableOf(&form);
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, 10000);
    const qint64 firstReplyAge = state->replyAgeMs();
    QVERIFY(firstReplyAge >= 0);

    // The device hangs up on the next poll; the thread reports it and connects again.
    const QDateTime beforeBreak = QDateTime::currentDateTime().addMSecs(-1000);
    server.closeOnNextRequest();
    QTRY_VERIFY_WITH_TIMEOUT(state->errorsSinceReply() >= 1, 10000);
    QVERIFY(state->isFailing());
    const QDateTime since = state->failureStart();
    QVERIFY(since >= beforeBreak && since <= QDateTime::currentDateTime());
    QCOMPARE(texts(messages).filter(restored), QStringList());

    for (const QByteArray &reply : replies)
        server.queueReply(reply);
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1 + replies.size() - good, 15000);
    QVERIFY(!state->isFailing());
    QVERIFY(state->isSocketConnected());
    QCOMPARE(state->errorsSinceReply(), 0);
    QVERIFY(state->replyAgeMs() < 2000);

    // One line, in the window's tab, right after the failures and any decoding error.
    const QStringList sent = texts(messages);
    QCOMPARE(sent.filter(restored).size(), 1);
    const int at = sent.indexOf(restored);
    QVERIFY2(at > 0 && sent.at(at - 1).startsWith(good > 0 ? "parse error" : "Error: "),
             qPrintable(sent.join('\n')));
    QCOMPARE(messages.at(at).at(1).toString(), QStringLiteral("127.0.0.1.zvb"));
    server.dropClients();
}

QTEST_MAIN(TestConnectionState)
#include "tst_connectionstate.moc"
