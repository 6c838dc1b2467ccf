/*
 * Queues blocks under one mutex for a single worker thread, which writes them at their offsets in
 * the order they were queued and records each target's progress or first error. write() pushes a
 * job and wakes the worker through m_queued. After each job the worker wakes m_done, so waitFor()
 * can return once a target's written count reaches the asked end or the target has failed. The
 * destructor sets the stop flag and joins the worker.
 */
#include "blockwriter.h"
#include "descriptorio.h"

#include <cerrno>
#include <unistd.h>

namespace rill {

BlockWriter::BlockWriter() : m_thread(&BlockWriter::run, this) {}

BlockWriter::~BlockWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_one();
    m_thread.join();
}

void BlockWriter::write(WriteTarget &target, qint64 offset, const char *data, qsizetype size)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({&target, offset, data, size});
    }
    m_queued.notify_one();
}

void BlockWriter::waitFor(const WriteTarget &target, qint64 reach)
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return target.written >= reach || target.error != 0; });
}

int BlockWriter::writeBlock(const Job &job)
{
    WriteTarget &target = *job.target;
    if (target.directFd >= 0) {
        const int error = writeAllAt(target.directFd, job.data, job.size, job.offset);
        if (error != EINVAL)
            return error;
        // Only EINVAL is read as a refusal of the direct write; any other error, or success, is
        // final for this block.
        target.directFd = -1; // an alignment the file system refuses: through the cache from now on
    }
    return writeAllAt(target.fd, job.data, job.size, job.offset);
}

void BlockWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = m_jobs.front();
            m_jobs.pop_front();
        }
        // Once a target has failed, its later blocks are not written and take on the same error,
        // so the file never gets data after a gap.
        const int error = job.target->error != 0 ? job.target->error.load() : writeBlock(job);
        {
            // Under the lock, so a waiter cannot miss the change between its test and its sleep.
            std::lock_guard lock(m_mutex);
            if (error != 0)
                job.target->error = error;
            else
                job.target->written = job.offset + job.size;
        }
        m_done.notify_all();
    }
}

} // namespace rill
