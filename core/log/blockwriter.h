#pragma once

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace rill {

// A file that blocks are written to, and how far they have come.
struct WriteTarget
{
    int fd = -1;
    std::atomic<int> directFd{-1}; // the same file opened for O_DIRECT writes, or -1
    std::atomic<qint64> written{0}; // bytes [0, written) are in the file
    std::atomic<int> error{0};      // errno of the first failed write; later blocks are not written
};

// Writes blocks of bytes to files on a thread of its own, in the order they are handed over, so
// the event loop goes on while the disk catches up. The caller keeps each block unchanged until
// its target's written count covers it.
class BlockWriter
{
public:
    BlockWriter();
    ~BlockWriter(); // blocks still queued are dropped; the write under way is finished
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    void write(WriteTarget &target, qint64 offset, const char *data, qsizetype size);
    // Returns once target's written count reaches reach, or target has failed.
    void waitFor(const WriteTarget &target, qint64 reach);

private:
    struct Job
    {
        WriteTarget *target;
        qint64 offset;
        const char *data;
        qsizetype size;
    };
    int writeBlock(const Job &job);
    void run();

    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_done;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is ready
};

} // namespace rill
