// The anchor of the recorder's CPU time: the same polling thread, appending every answer to
// a file as it comes, and nothing else (no decoding, no whole-packet rule, no messages).
// raw_sink HOST PORT FILE; ends on SIGTERM.

#include "zvbcommunicationthread.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 2;
    ZVBCommunicationThread thread;
    QObject::connect(
        &thread, &ZVBCommunicationThread::newData, &app,
        [fd](const QByteArray &data) {
            qint64 done = 0;
            while (done < data.size()) {
                const ssize_t n =
                    ::write(fd, data.constData() + done, std::size_t(data.size() - done));
                if (n <= 0)
                    return;
                done += n;
            }
        },
        Qt::QueuedConnection);
    thread.enablePolling();
    thread.startConnection(QString::fromLocal8Bit(argv[1]), quint16(QByteArray(argv[2]).toUInt()));
    return app.exec();
}
