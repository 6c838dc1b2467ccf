#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <vector>

namespace rill {

// Buffers that the datagram sockets of one thread read into (DatagramSocket keeps one set per
// thread), shared by them all rather than one (or more) each: the sockets of a thread read one
// after another, so a socket costs no buffer of its own while it is idle, and a thousand of them
// cost what one does. Used from one thread only.
//
// A buffer is handed out for a read only while no one holds a slice of it (QByteArray's shared
// data: the slices that a socket hands to its reader keep it alive). One that is still held, by
// a reader that keeps datagrams or a socket whose reader holds back, is not read into again:
// the next read takes another of the few kept here, or a fresh one where every one kept is held
// (the held one it replaces then lives as long as its slices do, and no longer).
//
// Bounds: at most MaxKept buffers of BufferSize kept per thread, of which only the pages that
// datagrams filled are resident; what readers hold beyond that is theirs.
class ReceiveBuffers
{
public:
    static constexpr int MaxKept = 4;

    explicit ReceiveBuffers(qsizetype bufferSize) : m_bufferSize(bufferSize) {}
    ReceiveBuffers(const ReceiveBuffers &) = delete;
    ReceiveBuffers &operator=(const ReceiveBuffers &) = delete;

    // A buffer of bufferSize bytes that no one else holds now. It stays this pool's: a reader
    // reads into it and hands out slices of it before anything else asks for one (a later call,
    // even from a handler, may hand out the same buffer once those slices are let go).
    QByteArray &freeBuffer();

    // Buffers kept now (at most MaxKept).
    int kept() const { return int(m_buffers.size()); }

private:
    qsizetype m_bufferSize;
    std::vector<QByteArray> m_buffers;
    size_t m_last = 0; // the one handed out last: the one most likely free again
    size_t m_replace = 0; // the next held one to let go where all are held
};

} // namespace rill
