#pragma once

#include "zvbcommunicationthread.h"

#include <QSignalSpy>
#include <QString>

// A polling thread connected to 127.0.0.1:`port`, as the connection dialog hands it over;
// null (and nothing left behind) when no connection comes within `timeoutMs`.
inline ZVBCommunicationThread *connectedThread(quint16 port, int timeoutMs = 5000)
{
    auto *thread = new ZVBCommunicationThread;
    QSignalSpy connected(thread, &ZVBCommunicationThread::connected);
    thread->startConnection(QStringLiteral("127.0.0.1"), port);
    if (!connected.wait(timeoutMs)) {
        delete thread;
        return nullptr;
    }
    return thread;
}
