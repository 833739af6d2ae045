#pragma once

#include "basicpacket.h"
#include "packetstream.h"

#include <QString>

#include <cstddef>
#include <vector>

// Reads one log (a file, a FIFO, standard input) a piece at a time through a stream of its
// own: a value cut by a piece's end is joined with the next piece, one cut by the log's end
// goes no further. Memory stays at a piece and the longest value.
class LogReader {
public:
    enum class Outcome {
        More,        // read on
        End,         // read to its end; `cut` bytes at the end made no whole packet
        NotPacket,   // a top-level value that is not a packet, at byte `stop`, ends the log
        Damaged,     // a value that has not ended after PacketStream::maxFileValue bytes
        DecodeError, // `error` is the decoder's text ("parse error", "bad cast", ...)
        ReadError,   // `error` is the system's reason
    };

    struct Piece {
        Outcome outcome = Outcome::More;
        // The bytes that held this piece's packets, valid until the next read.
        const char *logData = nullptr;
        std::size_t logSize = 0;
        std::size_t cut = 0;
        qulonglong stop = 0;
        // NotPacket: the bytes from `stop` to the end of the file when `toEnd`, else the bytes
        // read from there (a stream's end is not known).
        qulonglong ignored = 0;
        bool toEnd = false;
        QString error;
    };

    explicit LogReader(std::size_t pieceSize = std::size_t(1) << 20);
    ~LogReader();
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;

    // `regularOnly`: anything but a regular file is refused, without waiting on a FIFO.
    // False with the system's reason.
    bool open(const QString &path, bool regularOnly, QString &reason);
    void openStandardInput();
    // Reads and decodes the next piece, appending its packets to `packets` (the caller's,
    // also after a failure). Every outcome but More ends the log; read no further then.
    Piece read(PacketList &packets);

    qulonglong bytesRead() const { return readBytes; }

private:
    void close();

    int fd = -1;
    bool ownFd = false;
    std::size_t pieceSize;
    PacketStream stream{PacketStream::Joining::File};
    std::vector<char> buffer;
    qulonglong readBytes = 0;
};
