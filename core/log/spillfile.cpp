#include "spillfile.h"
#include "unlinkedfile.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace rill {

namespace {

constexpr qsizetype DirectAlignment = 4096; // of offsets, sizes and memory, for O_DIRECT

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
