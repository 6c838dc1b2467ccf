#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

namespace rill {

// The payload of a run without a window, read from a descriptor (a file, or standard input) in
// chunks as they are wanted, never the whole of it ahead: each chunk goes to take(), and pause()
// and resume() let the taker hold the reading back (a send queue that is full enough), so what
// is held is one chunk however large the input. The reading never holds up the event loop: a
// regular file is read a chunk per pass of the loop, anything else (a pipe, a terminal, a
// socket) only when the system says it is readable; the descriptor is never switched to
// non-blocking (the shell shares it). finished() comes once at the end of input, failed() on a
// read error (with the system's words).
class PayloadReader : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype ChunkSize = 256 * 1024;
    using Take = std::function<void(QByteArray chunk)>;

    // ownsFd: the descriptor is closed with the reader.
    PayloadReader(int fd, bool ownsFd, Take take, QObject *parent = nullptr);
    ~PayloadReader() override;

    void start();
    void pause();
    void resume();
    // Reads no more.
    void stop();
    qint64 bytesRead() const { return m_bytesRead; }
    bool atEnd() const { return m_ended; }

    // Opens a file to read as a payload: a regular file only. Returns the descriptor, or -1 with
    // why ("No such file or directory", "not a regular file"); empty tells whether it holds
    // nothing.
    static int openFile(const QByteArray &path, QString *why, bool *empty);

Q_SIGNALS:
    void finished();
    void failed(const QString &why);

private:
    void readChunk();
    void schedule();

    int m_fd;
    bool m_ownsFd;
    bool m_regular = false;
    Take m_take;
    QSocketNotifier *m_notifier = nullptr;
    qint64 m_bytesRead = 0;
    bool m_paused = false;
    bool m_scheduled = false;
    bool m_ended = false;
    bool m_stopped = false;
};

} // namespace rill
