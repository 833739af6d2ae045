/*
 * Feeds a PacketStream blocks of bytes cut at chosen places and compares what each feed reports
 * with a table row or with the uncut whole. The tests pass their blocks through feedAll(), which
 * keeps its own model of the unread tail, checks the byte accounting after each feed and gathers
 * packets and logged bytes in a Run. A run's fault is looked at before its records, and some tests
 * then decode the gathered log afresh. The bytes are MessagePack values written as hex. The stream
 * carries state between feeds, so the order of the blocks matters.
 */
#include "fixtures.h"
#include "packetsqueue.h"
#include "packetstream.h"

#include <QtTest>

#include <memory>

namespace {

// What one feed gave, in the terms a table row states it.
struct Fed {
    // The defaults make Fed() the record of a feed that gave nothing. The setters return the
    // object itself, so a row can chain them: Fed({tt}, ts).keeps(5) is one packet, ts logged
    // bytes and a tail of 5.
    Fed(const QStringList &packets = {}, int logged = 0) : packets(packets), logged(logged) {}

    Fed &keeps(int n)
    {
        kept = n;
        return *this;
    }
    Fed &dropsTail(int n)
    {
        droppedTail = n;
        return *this;
    }
    Fed &dropsOversized(int n)
    {
        droppedOversized = n;
        return *this;
    }
    Fed &dropsNotArray(int n)
    {
        droppedNotArray = n;
        return *this;
    }
    // The count runs from the failing value to the end of the block: with C1 and ts more bytes
    // after the good packets, a row says 1 + ts.
    Fed &fails(const char *text, int n)
    {
        error = text;
        droppedAtError = n;
        return *this;
    }

    // A field left out here would be recorded but not compared, so a new one has to go into this
    // list and into text(), which prints both sides of a mismatch.
    bool operator==(const Fed &other) const
    {
        return packets == other.packets && logged == other.logged && kept == other.kept
               && droppedTail == other.droppedTail && droppedOversized == other.droppedOversized
               && droppedNotArray == other.droppedNotArray && droppedAtError == other.droppedAtError
               && error == other.error;
    }

    QString text() const
    {
        return QString("packets [%1] logged %2 kept %3 tail %4 oversized %5 notArray %6 "
                       "atError %7 error \"%8\"")
            .arg(packets.join(" | "))
            .arg(logged)
            .arg(kept)
            .arg(droppedTail)
            .arg(droppedOversized)
            .arg(droppedNotArray)
            .arg(droppedAtError)
            .arg(error);
    }

    QStringList packets;
    int logged = 0;
    int kept = 0;
    int droppedTail = 0;
    int droppedOversized = 0;
    int droppedNotArray = 0;
    int droppedAtError = 0;
    QString error;
};

// feedAll() stops at the first fault, so feds can be shorter than the list of blocks. Check fault
// before indexing feds.
struct Run {
    QVector<Fed> feds;
    QStringList packets; // of all feeds, in order
    QByteArray log;      // the logged ranges of all feeds, back to back
    QString fault;       // a broken promise of the stream, empty when none
};

// Feeds each block from a heap copy of exactly its bytes, freed before the next feed, into a
// list that already holds a packet of the caller's. Checks what every feed must hold: the
// logged range is the start of the kept tail and the block (of the block alone when the tail
// was dropped), and every byte is logged, dropped or kept.
// When the stream skips values that are not packets, the logged bytes are the packets
// without them: they must decode to exactly the packets of the feed.
Run feedAll(PacketStream &stream, const QList<QByteArray> &blocks, bool skipping = false)
{
    Run run;
    // The test's own copy of the tail the stream should be holding, worked out from the blocks and
    // the reported counts. It lets each feed be checked against bytes that came earlier.
    QByteArray keptBytes;
    DiagnosticCapture capture;
    for (int i = 0; i < blocks.size() && run.fault.isEmpty(); ++i) {
        const QByteArray &block = blocks[i];
        std::unique_ptr<char[]> copy(new char[std::size_t(block.size()) + 1]);
        std::memcpy(copy.get(), block.constData(), std::size_t(block.size()));

        PacketList packets;
        PacketListGuard guard{packets};
        auto earlier = new ResponseGeneric;
        earlier->value501 = 77;
        packets.push_back(earlier);
        const PacketStream::Result result = stream.feed(copy.get(), block.size(), packets);

        // Describes from index 1 on, so the caller's own packet does not show up among those of
        // the feed.
        Fed fed(describe(packets, 1), int(result.logSize));
        fed.kept = int(result.kept);
        fed.droppedTail = int(result.droppedTail);
        fed.droppedOversized = int(result.droppedOversized);
        fed.droppedNotArray = int(result.droppedNotArray);
        fed.droppedAtError = int(result.droppedAtError);
        fed.error = QString::fromStdString(result.error);
        run.feds << fed;

        const QString at = QString("feed %1: ").arg(i);
        // The pointer is compared before value501 is read, since an entry that was taken out of
        // the list may already be deleted.
        if (packets.empty() || packets[0] != earlier || earlier->value501 != 77)
            run.fault = at + "an earlier entry changed";
        // A tail is dropped whole or not at all: with 5 bytes held, droppedTail is 0 or 5.
        if (result.droppedTail && result.droppedTail != std::size_t(keptBytes.size()))
            run.fault = at + "dropped a tail of another size than the one kept";
        // With 5 bytes held and a block of 10, decoding began at the first of 15 joined bytes, or
        // at the first of the 10 if the tail was given up.
        const QByteArray joined = result.droppedTail ? block : keptBytes + block;
        // Takes a deep copy, because the block's heap copy goes away at the end of this pass while
        // run.log lives on.
        const QByteArray logged(result.logData, int(result.logSize));
        if (!skipping && !joined.startsWith(logged))
            run.fault = at + "the logged bytes are not where decoding began";
        // Feeds that report an error are left out of this check. An exception from the second
        // decode is no fault in itself: what it appended before is still compared, so lost packets
        // show.
        if (skipping && result.error.empty()) {
            PacketList again;
            PacketListGuard againGuard{again};
            try {
                PacketsQueue().parse(logged.constData(), logged.size(), again);
            } catch (const std::exception &) {
            }
            if (describe(again) != fed.packets)
                run.fault = at + "the logged bytes decode to other packets";
        }
        // With 5 bytes held and a block of ts bytes that is read alone, the sum is 5 + ts = ts
        // logged + 5 dropped + 0 kept.
        if (std::size_t(keptBytes.size() + block.size())
            != result.logSize + result.dropped() + result.kept)
            run.fault = at + "bytes neither logged, dropped nor kept";
        if (result.kept != stream.kept())
            run.fault = at + "kept() differs from the result";
        // The new tail is the end of the decoded bytes and may reach back into the old one: 3
        // bytes held and 5 more, none of them used, give 8.
        keptBytes = joined.right(int(result.kept));
        run.packets += fed.packets;
        run.log += logged;
    }
    return run;
}

// The logged ranges of all feeds, decoded at once, give exactly the packets the feeds did.
QString logDecodesToThePackets(const Run &run)
{
    DiagnosticCapture capture;
    PacketList packets;
    PacketListGuard guard{packets};
    // Starts at -1 so that a count the decoder did not write cannot pass for the size of an empty
    // log.
    std::int32_t consumed = -1;
    try {
        PacketsQueue().parse(run.log.constData(), run.log.size(), packets, &consumed);
    } catch (const std::exception &e) {
        return QString("the log fails to decode: ") + e.what();
    }
    // Needs its own check, since a value cut by the end makes parse() return normally with fewer
    // bytes consumed.
    if (consumed != run.log.size())
        return "the log ends in a cut value";
    if (describe(packets) != run.packets)
        return "the log decodes to other packets: " + describe(packets).join(" | ");
    return QString();
}

// A value of unknown type 7 (skipped by the decoder) of `size` bytes in all.
QByteArray skipped(int size)
{
    // 11 bytes are not payload: 3 for 81 65 07, 3 for 81 01 C6, 4 for the length and 1 that
    // packet() adds. So skipped(31) carries 20 bytes of x, and size must be at least 11.
    const int n = size - 11;
    QByteArray length(4, '\0');
    qToBigEndian(quint32(n), length.data());
    return packet("81 65 07", hex("81 01 C6") + length + QByteArray(n, 'x'));
}

using Joining = PacketStream::Joining;

} // namespace

// Test columns are stored as QVariant, so the program's own types have to be declared before
// addColumn() and QFETCH use them. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Joining)
Q_DECLARE_METATYPE(QVector<Fed>)

class TestPacketStream : public QObject {
    Q_OBJECT

private slots:
    void feed_data();
    void feed();
    void splitAnywhereJoinsWhole_data();
    void splitAnywhereJoinsWhole();
    void filePiecesGiveTheWholeLog_data();
    void filePiecesGiveTheWholeLog();
    void resetDropsTheTail_data();
    void resetDropsTheTail();
    void skipsValuesThatAreNotPackets_data();
    void skipsValuesThatAreNotPackets();
};

void TestPacketStream::feed_data()
{
    QTest::addColumn<Joining>("joining");
    QTest::addColumn<int>("maxKept"); // 0: the joining's own
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::addColumn<QVector<Fed>>("feds");

    const QByteArray t = tcpRequestPacket();
    const QByteArray r = responsePacket(); // 15 bytes
    const int ts = t.size();
    const QString tt = tcpRequestText();
    const QString rt = responseText();
    const int cap = int(PacketStream::maxReplyTail);
    // Sized from the stream's own limit, so that the rows below can cut it exactly at the limit
    // and one byte past it.
    const QByteArray big = skipped(cap + 100);
    const Joining replies = Joining::Replies;
    const Joining file = Joining::File;

    QTest::newRow("whole packets")
        << replies << 0 << QList<QByteArray>{t + r} << QVector<Fed>{Fed({tt, rt}, ts + 15)};
    QTest::newRow("empty block") << replies << 0 << QList<QByteArray>{QByteArray()}
                                 << QVector<Fed>{Fed()};
    // A cut value is logged by the feed that completes it: the first logs ts bytes and holds 5,
    // the second logs those 5 with the 10 that end r.
    QTest::newRow("reply cut inside a value, joined to the next")
        << replies << 0 << QList<QByteArray>{t + r.left(5), r.mid(5) + t}
        << QVector<Fed>{Fed({tt}, ts).keeps(5), Fed({rt, tt}, 15 + ts)};
    QTest::newRow("cut before the last byte")
        << replies << 0 << QList<QByteArray>{r.left(14), r.mid(14)}
        << QVector<Fed>{Fed().keeps(14), Fed({rt}, 15)};
    // The value of unknown type gives no packet but is logged all the same: 31 + 15 = 46 bytes.
    QTest::newRow("a skipped value completes the tail")
        << replies << 0 << QList<QByteArray>{skipped(31).left(10), skipped(31).mid(10) + r}
        << QVector<Fed>{Fed().keeps(10), Fed({rt}, 46)};
    // the joined block ends inside the tail's value: the block alone holds a whole packet
    QTest::newRow("tail not completed by the next block, which is read alone")
        << replies << 0 << QList<QByteArray>{t + r.left(5), t}
        << QVector<Fed>{Fed({tt}, ts).keeps(5), Fed({tt}, ts).dropsTail(5)};
    // Replies get one chance to join. 3 + 4 bytes are still short of 15, so the 3 are dropped, and
    // the 4 read alone do not begin with an array.
    QTest::newRow("tail still cut after the next block")
        << replies << 0 << QList<QByteArray>{r.left(3), r.mid(3, 4)}
        << QVector<Fed>{Fed().keeps(3), Fed().dropsTail(3).dropsNotArray(4)};
    QTest::newRow("three pieces of one value")
        << replies << 0 << QList<QByteArray>{r.left(3), r.mid(3, 5), r.mid(8) + r}
        << QVector<Fed>{Fed().keeps(3), Fed().dropsTail(3).dropsNotArray(5),
                        Fed().dropsNotArray(22)};
    // The joined bytes hold r and then C1, which starts no value. The failure undoes the join, so
    // r is not reported, and the block read alone, 11 + 1 bytes, begins in the middle of r.
    QTest::newRow("joined block fails to decode: tail dropped, block read alone")
        << replies << 0 << QList<QByteArray>{r.left(4), r.mid(4) + hex("C1")}
        << QVector<Fed>{Fed().keeps(4), Fed().dropsTail(4).dropsNotArray(12)};
    // 93 opens an array of three, which the next block completes with empty maps. That fails as a
    // packet, so the 2 held bytes go, and then the block's 2 + 15.
    QTest::newRow("tail's value is no packet")
        << replies << 0 << QList<QByteArray>{hex("93 80"), hex("80 80") + r}
        << QVector<Fed>{Fed().keeps(2), Fed().dropsTail(2).dropsNotArray(17)};
    QTest::newRow("empty block drops the tail")
        << replies << 0 << QList<QByteArray>{r.left(5), QByteArray(), r}
        << QVector<Fed>{Fed().keeps(5), Fed().dropsTail(5), Fed({rt}, 15)};
    QTest::newRow("cut value that is not an array dropped at once")
        << replies << 0 << QList<QByteArray>{r + hex("A3 41"), r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(2), Fed({rt}, 15)};
    QTest::newRow("integer between packets")
        << replies << 0 << QList<QByteArray>{t + hex("05") + r + t, r}
        << QVector<Fed>{Fed({tt}, ts).dropsNotArray(1 + 15 + ts), Fed({rt}, 15)};
    QTest::newRow("nil first") << replies << 0 << QList<QByteArray>{hex("C0") + t}
                               << QVector<Fed>{Fed().dropsNotArray(1 + ts)};
    // A map ends the reading without an error, so the join stands: r is logged, and 3 + ts bytes
    // are dropped.
    QTest::newRow("map after a joined tail")
        << replies << 0 << QList<QByteArray>{r.left(4), r.mid(4) + hex("81 01 02") + t}
        << QVector<Fed>{Fed().keeps(4), Fed({rt}, 15).dropsNotArray(3 + ts)};
    QTest::newRow("parse error after packets")
        << replies << 0 << QList<QByteArray>{t + r + hex("C1") + t}
        << QVector<Fed>{Fed({tt, rt}, ts + 15).fails("parse error", 1 + ts)};
    // any failure of the joined block counts against the tail, even after the tail's packet
    QTest::newRow("bad cast after a joined tail")
        << replies << 0 << QList<QByteArray>{r.left(4), r.mid(4) + r + hex("93 80 80 80") + r}
        << QVector<Fed>{Fed().keeps(4), Fed().dropsTail(4).dropsNotArray(45)};
    // 92 alone would open an array and be kept as a tail, but behind C1 it is dropped with the
    // error: 1 + 1 = 2 bytes.
    QTest::newRow("error keeps no tail")
        << replies << 0 << QList<QByteArray>{r + hex("C1 92"), r}
        << QVector<Fed>{Fed({rt}, 15).fails("parse error", 2), Fed({rt}, 15)};
    // 12 bytes are over the limit of 10 and go at once. The next block is then read alone and
    // begins with the last 3 bytes of r: 3 + 15 = 18.
    QTest::newRow("tail over the cap dropped")
        << replies << 10 << QList<QByteArray>{t + r.left(12), r.mid(12) + r}
        << QVector<Fed>{Fed({tt}, ts).dropsOversized(12), Fed().dropsNotArray(18)};
    // The limit is inclusive: 12 bytes are kept under a limit of 12, and the next feed logs 12 + 3
    // + 15 = 30.
    QTest::newRow("tail at the cap kept")
        << replies << 12 << QList<QByteArray>{t + r.left(12), r.mid(12) + r}
        << QVector<Fed>{Fed({tt}, ts).keeps(12), Fed({rt, rt}, 30)};
    QTest::newRow("4 MiB tail kept")
        << replies << 0 << QList<QByteArray>{r + big.left(cap), big.mid(cap)}
        << QVector<Fed>{Fed({rt}, 15).keeps(cap), Fed({}, big.size())};
    // Of cap + 100 bytes, 99 are left after the cut. They are x characters, which read as integers
    // and not as an array.
    QTest::newRow("tail over 4 MiB dropped")
        << replies << 0 << QList<QByteArray>{r + big.left(cap + 1), big.mid(cap + 1)}
        << QVector<Fed>{Fed({rt}, 15).dropsOversized(cap + 1), Fed().dropsNotArray(99)};

    // Unlike that of replies, a file's tail may grow over several feeds: 3, then 3 + 5 = 8, then
    // the whole 15.
    QTest::newRow("file: a value across three pieces")
        << file << 0 << QList<QByteArray>{r.left(3), r.mid(3, 5), r.mid(8) + t}
        << QVector<Fed>{Fed().keeps(3), Fed().keeps(8), Fed({rt, tt}, 15 + ts)};
    QTest::newRow("file: empty block keeps the tail")
        << file << 0 << QList<QByteArray>{r.left(5), QByteArray(), r.mid(5)}
        << QVector<Fed>{Fed().keeps(5), Fed().keeps(5), Fed({rt}, 15)};
    // A failed join is not undone for a file: instead of a dropped tail there is one error over 2
    // + 2 + 15 = 19 bytes.
    QTest::newRow("file: tail's value is no packet")
        << file << 0 << QList<QByteArray>{hex("93 80"), hex("80 80") + r}
        << QVector<Fed>{Fed().keeps(2), Fed().fails("bad cast", 19)};
    QTest::newRow("file: parse error after the tail's packet")
        << file << 0 << QList<QByteArray>{r.left(4), r.mid(4) + hex("C1")}
        << QVector<Fed>{Fed().keeps(4), Fed({rt}, 15).fails("parse error", 1)};
    // Packets ahead of the failure stay: r twice is 30 bytes, and the bad array's 4 with the last
    // r's 15 make 19. Replies report no packet for the same blocks.
    QTest::newRow("file: bad cast after a joined tail")
        << file << 0 << QList<QByteArray>{r.left(4), r.mid(4) + r + hex("93 80 80 80") + r}
        << QVector<Fed>{Fed().keeps(4), Fed({rt, rt}, 30).fails("bad cast", 19)};
    QTest::newRow("file: nil after the tail's packet")
        << file << 0 << QList<QByteArray>{r.left(4), r.mid(4) + hex("C0") + t}
        << QVector<Fed>{Fed().keeps(4), Fed({rt}, 15).dropsNotArray(1 + ts)};
    // DA opens a string with a two-byte length, of which one byte is there. It cannot become a
    // packet, so a file does not hold it either, and the next block loses 6 + 15 = 21 bytes.
    QTest::newRow("file: cut value that is not an array dropped at once")
        << file << 0 << QList<QByteArray>{r + hex("DA 00"), hex("05 41 41 41 41 41") + r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(2), Fed().dropsNotArray(21)};
    // The limit applies to the grown tail and not to each piece: 6 fits in 10, 6 + 5 = 11 does
    // not, and the last 4 bytes of r are then read alone.
    QTest::newRow("file: value growing over the cap dropped")
        << file << 10 << QList<QByteArray>{r.left(6), r.mid(6, 5), r.mid(11)}
        << QVector<Fed>{Fed().keeps(6), Fed().dropsOversized(11), Fed().dropsNotArray(4)};
    QTest::newRow("file: value growing to the cap kept")
        << file << 11 << QList<QByteArray>{r.left(6), r.mid(6, 5), r.mid(11)}
        << QVector<Fed>{Fed().keeps(6), Fed().keeps(11), Fed({rt}, 15)};
}

void TestPacketStream::feed()
{
    QFETCH(Joining, joining);
    QFETCH(int, maxKept);
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(QVector<Fed>, feds);

    // 0 picks the constructor without a limit, so a row cannot ask for a limit of 0.
    PacketStream stream =
        maxKept ? PacketStream(joining, std::size_t(maxKept)) : PacketStream(joining);
    const Run run = feedAll(stream, blocks);
    QVERIFY2(run.fault.isEmpty(), qPrintable(run.fault));
    QCOMPARE(run.feds.size(), feds.size());
    // Both texts go into one arg() call, so a percent sign with digits in the first is not taken
    // for the marker of the second.
    for (int i = 0; i < feds.size(); ++i)
        QVERIFY2(run.feds[i] == feds[i], qPrintable(QString("feed %1: got %2\n   want %3")
                                                        .arg(i)
                                                        .arg(run.feds[i].text(), feds[i].text())));
    const QString decoded = logDecodesToThePackets(run);
    QVERIFY2(decoded.isEmpty(), qPrintable(decoded));
}

void TestPacketStream::splitAnywhereJoinsWhole_data()
{
    QTest::addColumn<Joining>("joining");
    QTest::newRow("replies") << Joining::Replies;
    QTest::newRow("file") << Joining::File;
}

void TestPacketStream::splitAnywhereJoinsWhole()
{
    QFETCH(Joining, joining);
    const QByteArray stream = tcpRequestPacket() + skipped(40) + responsePacket()
                              + connectionPacket() + tcpRequestPacket();
    const QStringList whole = {tcpRequestText(), responseText(), connectionText(),
                               tcpRequestText()};

    // Runs up to and including the size, so one of the blocks is empty at either end. No tail is
    // held there, so the empty block costs replies nothing.
    for (int split = 0; split <= stream.size(); ++split) {
        PacketStream packetStream(joining);
        const Run run = feedAll(packetStream, {stream.left(split), stream.mid(split)});
        const QString at = QString("split %1: ").arg(split);
        QVERIFY2(run.fault.isEmpty(), qPrintable(at + run.fault));
        QVERIFY2(run.packets == whole, qPrintable(at + run.packets.join(" | ")));
        QVERIFY2(run.log == stream, qPrintable(at + "not every byte logged"));
        QCOMPARE(run.feds[1].kept, 0);
        const QString decoded = logDecodesToThePackets(run);
        QVERIFY2(decoded.isEmpty(), qPrintable(at + decoded));
    }
}

void TestPacketStream::filePiecesGiveTheWholeLog_data()
{
    QTest::addColumn<int>("piece");
    for (int piece : {1, 2, 3, 7, 16, 56, 57, 58, 1000, 5000})
        QTest::newRow(qPrintable(QString("pieces of %1").arg(piece))) << piece;
}

void TestPacketStream::filePiecesGiveTheWholeLog()
{
    QFETCH(int, piece);
    QByteArray log;
    QStringList whole;
    for (int i = 0; i < 20; ++i) {
        // The sizes run from 11, an empty payload, to 11 + 97 * 19 = 1854 bytes, so even pieces of
        // 1000 cut some of these values.
        log += tcpRequestPacket() + skipped(11 + 97 * i) + responsePacket();
        whole << tcpRequestText() << responseText();
    }
    QList<QByteArray> pieces;
    for (int at = 0; at < log.size(); at += piece)
        pieces << log.mid(at, piece);

    PacketStream stream(Joining::File);
    const Run run = feedAll(stream, pieces);
    QVERIFY2(run.fault.isEmpty(), qPrintable(run.fault));
    QCOMPARE(run.packets, whole);
    QCOMPARE(run.log, log);
    QCOMPARE(stream.kept(), std::size_t(0));
    for (const Fed &fed : run.feds)
        QCOMPARE(fed.droppedTail + fed.droppedOversized + fed.droppedNotArray + fed.droppedAtError,
                 0);
}

void TestPacketStream::resetDropsTheTail_data()
{
    QTest::addColumn<Joining>("joining");
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::addColumn<int>("dropped");
    const QByteArray r = responsePacket();
    QTest::newRow("replies, a tail") << Joining::Replies << QList<QByteArray>{r + r.left(5)} << 5;
    QTest::newRow("replies, no tail") << Joining::Replies << QList<QByteArray>{r} << 0;
    QTest::newRow("replies, nothing fed") << Joining::Replies << QList<QByteArray>{} << 0;
    QTest::newRow("file, a grown tail")
        << Joining::File << QList<QByteArray>{r.left(3), r.mid(3, 4)} << 7;
    // 6 + 8 = 14 bytes exceed the limit of 12 set by the test, so feed() has already dropped the
    // tail and reset() has nothing to count.
    QTest::newRow("file, tail over the cap already dropped")
        << Joining::File << QList<QByteArray>{r.left(6), r.mid(6, 8)} << 0;
}

void TestPacketStream::resetDropsTheTail()
{
    QFETCH(Joining, joining);
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(int, dropped);
    PacketStream stream(joining, 12);
    QVERIFY(feedAll(stream, blocks).fault.isEmpty());
    QCOMPARE(stream.reset(), std::size_t(dropped));
    QCOMPARE(stream.kept(), std::size_t(0));
    QCOMPARE(stream.reset(), std::size_t(0));

    // the next block is read on its own, not joined to the old tail
    const Run run = feedAll(stream, {responsePacket()});
    QVERIFY2(run.fault.isEmpty(), qPrintable(run.fault));
    QVERIFY2(run.feds[0] == Fed({responseText()}, 15), qPrintable(run.feds[0].text()));
}

void TestPacketStream::skipsValuesThatAreNotPackets_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::addColumn<QVector<Fed>>("feds");

    const QByteArray t = tcpRequestPacket();
    const QByteArray r = responsePacket(); // 15 bytes
    const int ts = t.size();
    const QString tt = tcpRequestText();
    const QString rt = responseText();

    // Costs the one byte of 05, and r and t behind it are still read. A stream that stops there
    // loses 1 + 15 + ts bytes, as in feed_data().
    QTest::newRow("integer between packets")
        << QList<QByteArray>{t + hex("05") + r + t}
        << QVector<Fed>{Fed({tt, rt, tt}, ts + 15 + ts).dropsNotArray(1)};
    QTest::newRow("nil first") << QList<QByteArray>{hex("C0") + t}
                               << QVector<Fed>{Fed({tt}, ts).dropsNotArray(1)};
    QTest::newRow("trailing nil") << QList<QByteArray>{r + hex("C0")}
                                  << QVector<Fed>{Fed({rt}, 15).dropsNotArray(1)};
    QTest::newRow("a map and a string between packets")
        << QList<QByteArray>{t + hex("81 01 02 A3 41 42 43") + r}
        << QVector<Fed>{Fed({tt, rt}, ts + 15).dropsNotArray(7)};
    QTest::newRow("a run of nils") << QList<QByteArray>{QByteArray(1000, char(0xC0)) + r}
                                   << QVector<Fed>{Fed({rt}, 15).dropsNotArray(1000)};
    QTest::newRow("nothing but nils") << QList<QByteArray>{QByteArray(5000, char(0xC0))}
                                      << QVector<Fed>{Fed().dropsNotArray(5000)};
    QTest::newRow("a string cut by the end: never a packet")
        << QList<QByteArray>{r + hex("A3 41"), r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(2), Fed({rt}, 15)};
    // DB claims a string of 4294967295 bytes, which swallows the r behind it. Nothing tells where
    // a next value would start, so 6 + 15 = 21 bytes are dropped.
    QTest::newRow("a length claiming more than the block")
        << QList<QByteArray>{r + hex("DB FF FF FF FF 41") + r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(21)};
    QTest::newRow("a value after a joined tail")
        << QList<QByteArray>{r.left(5), r.mid(5) + hex("05") + t}
        << QVector<Fed>{Fed().keeps(5), Fed({rt, tt}, 15 + ts).dropsNotArray(1)};
    // Skipping does not change what is held: the first 9 bytes of t open an array and are kept,
    // while the 05 before them is dropped.
    QTest::newRow("a cut packet after a skipped value is kept")
        << QList<QByteArray>{r + hex("05") + t.left(9), t.mid(9)}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(1).keeps(9), Fed({tt}, ts)};
    // C1 starts no value, so there is no length to skip by. The error takes 1 + 15 = 16 bytes,
    // counted apart from the 1 already skipped.
    QTest::newRow("C1 after a skipped value")
        << QList<QByteArray>{r + hex("05 C1") + r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(1).fails("parse error", 16)};
    // An array that fails as a packet is not skipped but ends the feed with an error: 4 + 15 = 19
    // bytes.
    QTest::newRow("bad cast after a skipped value")
        << QList<QByteArray>{r + hex("05 93 80 80 80") + r}
        << QVector<Fed>{Fed({rt}, 15).dropsNotArray(1).fails("bad cast", 19)};
}

// The one intake's way: a value that is not a packet costs its own bytes only.
void TestPacketStream::skipsValuesThatAreNotPackets()
{
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(QVector<Fed>, feds);

    PacketStream stream(Joining::Replies, PacketStream::NotPackets::Skip);
    const Run run = feedAll(stream, blocks, true);
    QVERIFY2(run.fault.isEmpty(), qPrintable(run.fault));
    QCOMPARE(run.feds.size(), feds.size());
    for (int i = 0; i < feds.size(); ++i)
        QVERIFY2(run.feds[i] == feds[i], qPrintable(QString("feed %1: got %2\n   want %3")
                                                        .arg(i)
                                                        .arg(run.feds[i].text(), feds[i].text())));
}

QTEST_APPLESS_MAIN(TestPacketStream)
#include "tst_packetstream.moc"
