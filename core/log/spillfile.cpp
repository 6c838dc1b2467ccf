#include "spillfile.h"
#include "descriptorio.h"
#include "unlinkedfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <utility>

namespace rill {

namespace {

constexpr qsizetype DirectAlignment = 4096; // of offsets, sizes and memory, for O_DIRECT
// Bytes one call copies inside the kernel: small enough that the copying thread yields the
// processor now and then.
constexpr qint64 CopyChunk = qint64(8) << 20;

// Blocks come from the system directly, so they go back to it when freed rather than linger in
// the heap.
char *allocateBlock(qsizetype size)
{
    void *memory = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char *>(memory);
}

} // namespace

SpillSnapshot::~SpillSnapshot()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

SpillSnapshot::SpillSnapshot(SpillSnapshot &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_inFile(other.m_inFile), m_size(other.m_size),
      m_tail(std::move(other.m_tail)), m_error(other.m_error)
{
}

SpillSnapshot &SpillSnapshot::operator=(SpillSnapshot &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_inFile = other.m_inFile;
        m_size = other.m_size;
        m_tail = std::move(other.m_tail);
        m_error = other.m_error;
    }
    return *this;
}

int SpillSnapshot::read(qint64 offset, qsizetype size, char *out) const
{
    if (offset < 0 || size < 0 || offset + size > m_size)
        return EINVAL;
    if (size > 0 && offset < m_inFile) {
        if (m_fd < 0)
            return m_error ? m_error : EBADF;
        const qint64 inFile = qMin<qint64>(size, m_inFile - offset);
        if (const int error = readAllAt(m_fd, out, inFile, offset))
            return error;
        out += inFile;
        size -= inFile;
        offset += inFile;
    }
    if (size > 0)
        std::memcpy(out, m_tail.constData() + (offset - m_inFile), size_t(size));
    return 0;
}

int SpillSnapshot::copyTo(int outFd, qint64 offset, qint64 size) const
{
    if (offset < 0 || size < 0 || offset + size > m_size)
        return EINVAL;
    bool kernelCopy = true;
    bool sendFile = true;
    while (size > 0 && offset < m_inFile) {
        if (m_fd < 0)
            return m_error ? m_error : EBADF;
        const qint64 chunk = qMin<qint64>(qMin<qint64>(size, m_inFile - offset), CopyChunk);
        ssize_t n = -1;
        loff_t from = offset;
        if (kernelCopy) {
            n = copy_file_range(m_fd, &from, outFd, nullptr, size_t(chunk), 0);
            if (n < 0 && errno != EINTR) {
                // Not between these files (EXDEV on older kernels, EINVAL, EOPNOTSUPP, ENOSYS):
                // the next way. Space and I/O errors are the file's own.
                if (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG
                    || errno == EBADF)
                    return errno;
                kernelCopy = false;
                continue;
            }
        } else if (sendFile) {
            off_t sendFrom = off_t(offset);
            n = sendfile(outFd, m_fd, &sendFrom, size_t(chunk));
            if (n < 0 && errno != EINTR) {
                if (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG
                    || errno == EBADF)
                    return errno;
                sendFile = false;
                continue;
            }
        } else {
            QByteArray buffer(qsizetype(qMin<qint64>(chunk, 8 << 20)), Qt::Uninitialized);
            if (const int error = read(offset, buffer.size(), buffer.data()))
                return error;
            if (const int error = writeAll(outFd, buffer.constData(), buffer.size()))
                return error;
            n = buffer.size();
        }
        if (n < 0)
            continue; // EINTR
        if (n == 0)
            return EIO; // the file ends before it should
        offset += n;
        size -= n;
    }
    if (size > 0)
        return writeAll(outFd, m_tail.constData() + (offset - m_inFile), size);
    return 0;
}

void SpillSnapshot::dropCached(qint64 offset, qint64 size) const
{
    if (m_fd >= 0 && offset < m_inFile)
        posix_fadvise(m_fd, off_t(offset), off_t(qMin(size, m_inFile - offset)), POSIX_FADV_DONTNEED);
}

SpillSnapshot SpillFile::snapshot() const
{
    SpillSnapshot snapshot;
    // The writer may have written more by the time the copy is made; what it has written stays
    // in memory until this thread reuses the block, so the copy is whole either way.
    snapshot.m_inFile = m_writer ? m_target.written.load() : 0;
    snapshot.m_size = m_size;
    if (snapshot.m_inFile > 0) {
        snapshot.m_fd = fcntl(m_target.fd, F_DUPFD_CLOEXEC, 0);
        if (snapshot.m_fd < 0)
            snapshot.m_error = errno;
    }
    snapshot.m_tail = QByteArray(qsizetype(m_size - snapshot.m_inFile), Qt::Uninitialized);
    read(snapshot.m_inFile, snapshot.m_tail.size(), snapshot.m_tail.data());
    return snapshot;
}

SpillFile::SpillFile(qsizetype blockSize, int maxBlocks)
    : m_blockSize(blockSize), m_maxBlocks(qMax(1, maxBlocks))
{
}

SpillFile::~SpillFile()
{
    for (char *block : m_blocks)
        munmap(block, size_t(m_blockSize));
    if (m_directFd >= 0)
        close(m_directFd);
    if (m_target.fd >= 0)
        close(m_target.fd);
}

void SpillFile::attach(int fd, BlockWriter *writer)
{
    m_target.fd = fd;
    if (m_blockSize % DirectAlignment == 0)
        m_target.directFd = m_directFd = openForDirectWrites(fd);
    m_writer = writer;
}

bool SpillFile::hasRoomFor(qsizetype size) const
{
    if (m_writer)
        return m_target.error.load(std::memory_order_relaxed) == 0;
    const qsizetype roomInLast = m_blocks.empty() ? 0 : m_blockSize - (m_size - m_backOffset);
    return size <= qint64(m_maxBlocks - qsizetype(m_blocks.size())) * m_blockSize + roomInLast;
}

qint64 SpillFile::roomWithoutWaiting() const
{
    const qint64 roomInLast = m_blocks.empty() ? 0 : m_blockSize - (m_size - m_backOffset);
    qint64 freeBlocks = qMax(0, m_maxBlocks - int(m_blocks.size()));
    if (m_writer && !m_blocks.empty()) {
        // Full blocks at the front that the file has are reused; the last one is being filled.
        const qint64 written = m_target.written.load(std::memory_order_acquire);
        freeBlocks += qBound<qint64>(0, (written - m_frontOffset) / m_blockSize,
                                     qint64(m_blocks.size()) - 1);
    }
    return roomInLast + freeBlocks * m_blockSize;
}

// One running count (m_size) rather than two: with a pair, compilers combine the additions into
// SSE instructions, which run several times slower where some library has left the upper halves
// of the AVX registers in use, as happens after Qt's start-up on some machines.
void SpillFile::append(const char *data, qsizetype size)
{
    while (size > 0) {
        qsizetype used = qsizetype(m_size - m_backOffset);
        if (m_blocks.empty() || used == m_blockSize) {
            startBlock();
            used = 0;
        }
        const qsizetype n = qMin(size, m_blockSize - used);
        std::memcpy(m_blocks.back() + used, data, size_t(n));
        m_size += n;
        data += n;
        size -= n;
        if (used + n == m_blockSize && m_writer)
            m_writer->write(m_target, m_backOffset, m_blocks.back(), m_blockSize);
    }
}

void SpillFile::startBlock()
{
    m_backOffset = m_size;
    if (m_writer && !m_blocks.empty()) {
        const qint64 frontEnd = m_frontOffset + m_blockSize;
        if (int(m_blocks.size()) >= m_maxBlocks)
            m_writer->waitFor(m_target, frontEnd); // the disk is behind: wait for it
        if (m_target.written >= frontEnd) { // the file has the oldest block: reuse it
            m_blocks.push_back(m_blocks.front());
            m_blocks.pop_front();
            m_frontOffset = frontEnd;
            return;
        }
        // Otherwise the file failed while this item was being taken: it stays in memory, one
        // item beyond the limit; hasRoomFor refuses the next one.
    }
    m_blocks.push_back(allocateBlock(m_blockSize));
}

void SpillFile::read(qint64 offset, qsizetype size, char *out) const
{
    while (size > 0) {
        qsizetype n;
        if (offset < m_frontOffset) {
            n = qsizetype(qMin<qint64>(size, m_frontOffset - offset));
            readFile(offset, n, out);
        } else {
            const qint64 relative = offset - m_frontOffset;
            const qsizetype within = qsizetype(relative % m_blockSize);
            n = qMin(size, m_blockSize - within);
            std::memcpy(out, m_blocks[size_t(relative / m_blockSize)] + within, size_t(n));
        }
        offset += n;
        out += n;
        size -= n;
    }
}

void SpillFile::readFile(qint64 offset, qsizetype size, char *out) const
{
    while (size > 0) {
        const ssize_t n = pread(m_target.fd, out, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::memset(out, 0, size_t(size)); // an unreadable stretch shows as zero bytes
            return;
        }
        out += n;
        size -= n;
        offset += n;
    }
}

} // namespace rill
