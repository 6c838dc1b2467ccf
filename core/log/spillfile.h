#pragma once

#include "blockwriter.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <deque>

namespace rill {

// The bytes of a SpillFile up to the moment it was taken, readable from any thread while the
// SpillFile goes on growing, is cleared or closed: a descriptor of its own for the part already in
// the file (the file and its space stay while the snapshot lives), and a copy of the part still
// in memory (a few blocks at most).
class SpillSnapshot
{
public:
    SpillSnapshot() = default;
    ~SpillSnapshot();
    SpillSnapshot(SpillSnapshot &&other) noexcept;
    SpillSnapshot &operator=(SpillSnapshot &&other) noexcept;
    SpillSnapshot(const SpillSnapshot &) = delete;
    SpillSnapshot &operator=(const SpillSnapshot &) = delete;

    qint64 size() const { return m_size; }
    qint64 bytesInFile() const { return m_inFile; } // [0, bytesInFile()) are read from the file
    // errno where the file's part could not be kept (no descriptor to spare), else 0.
    int error() const { return m_error; }

    // Reads size bytes at offset; 0, or the errno of the failure (EIO where the file ends early).
    int read(qint64 offset, qsizetype size, char *out) const;
    // Appends bytes [offset, offset + size) to the file outFd at its position, the part in the
    // file without passing through this process where the kernel can (copy_file_range, else
    // sendfile); 0, or the errno of the failure.
    int copyTo(int outFd, qint64 offset, qint64 size) const;
    // Tells the kernel that bytes [offset, offset + size) will not be read again soon, so a pass
    // over gigabytes does not crowd out the page cache.
    void dropCached(qint64 offset, qint64 size) const;

private:
    friend class SpillFile;
    int m_fd = -1;
    qint64 m_inFile = 0;
    qint64 m_size = 0;
    QByteArray m_tail; // bytes [m_inFile, m_size)
    int m_error = 0;
};

// A stream of bytes that only grows, held in a few blocks of memory while a file takes the rest:
// each block is handed to a BlockWriter as soon as it is full, and reused once the file has it.
// The blocks in memory always hold the newest bytes; everything before them is in the file.
// Without a file, the blocks are the storage and their number is the limit.
class SpillFile
{
public:
    SpillFile(qsizetype blockSize, int maxBlocks);
    ~SpillFile(); // closes the file: stop its writer first
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // Sends full blocks to the file fd (taken over) through writer, from now on. Blocks whose
    // size is a multiple of the disk's block are written with O_DIRECT where the file system
    // allows: past the page cache, which a flood would fill with log at a fraction of the pace.
    void attach(int fd, BlockWriter *writer);
    bool writesDirect() const { return m_target.directFd >= 0; }
    bool hasFile() const { return m_writer != nullptr; }

    // Whether size more bytes can be taken: within the block limit without a file, or while the
    // file has had no write error.
    bool hasRoomFor(qsizetype size) const;
    void append(const char *data, qsizetype size); // hasRoomFor(size) first
    // How many bytes append() takes now without waiting for the file: the room in the blocks
    // not yet full or not yet allocated, and in those the file already has. 0 while every block
    // waits for the disk; without a file, the room left within the block limit.
    qint64 roomWithoutWaiting() const;
    void read(qint64 offset, qsizetype size, char *out) const;
    // The bytes so far, to be read while this goes on. On the thread that appends.
    SpillSnapshot snapshot() const;

    qint64 size() const { return m_size; }
    qint64 bytesInFile() const { return m_target.written; }
    qint64 bytesInMemory() const { return qint64(m_blocks.size()) * m_blockSize; }
    int writeError() const { return m_target.error; }
    // The descriptors of the file (-1 for none).
    QList<int> descriptors() const { return {m_target.fd, m_directFd}; }

private:
    void startBlock();
    void readFile(qint64 offset, qsizetype size, char *out) const;

    const qsizetype m_blockSize;
    const int m_maxBlocks;
    std::deque<char *> m_blocks; // hold [m_frontOffset, m_size); the last one is being filled
    qint64 m_frontOffset = 0;
    qint64 m_backOffset = 0; // where the last block starts
    qint64 m_size = 0;
    WriteTarget m_target;
    int m_directFd = -1; // to close; the writer may stop using it
    BlockWriter *m_writer = nullptr;
};

} // namespace rill
