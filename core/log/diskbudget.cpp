/*
 * Counts the bytes that logs draw against a limit fixed once from a probe of free space, with all
 * state kept under one mutex. Until measure() has run, or where the probe gave nothing, draw()
 * grants all that is asked. For example, 400 GB available gives a 100 GB limit.
 */
#include "diskbudget.h"

#include <QFile>
#include <sys/statvfs.h>

namespace rill {

std::optional<DiskSpace> systemFreeSpace(const QString &folder)
{
    struct statvfs info;
    if (statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    return DiskSpace{qint64(info.f_bavail) * qint64(info.f_frsize),
                     qint64(info.f_blocks) * qint64(info.f_frsize)};
}

DiskBudget::DiskBudget(FreeSpaceProbe probe) : m_probe(std::move(probe)) {}

std::shared_ptr<DiskBudget> DiskBudget::program()
{
    // A function-local static, so it is made once on the first call, even where threads race.
    static const std::shared_ptr<DiskBudget> budget = std::make_shared<DiskBudget>();
    return budget;
}

void DiskBudget::measure(const QString &folder)
{
    std::lock_guard lock(m_mutex);
    if (m_measured)
        return;
    m_measured = true;
    if (const std::optional<DiskSpace> space = m_probe(folder))
        m_limit = qMax<qint64>(0, space->available) / Share;
}

qint64 DiskBudget::draw(qint64 wanted, qint64 needed)
{
    std::lock_guard lock(m_mutex);
    qint64 granted = wanted;
    if (m_limit) {
        // With limit 160, drawn 155, wanted 64 and needed 1: min(64, max(1, 10)) = 10, then
        // min(10, 5) = 5, which is granted.
        granted = qMin(qMin(wanted, qMax(needed, *m_limit / DrawShare)), *m_limit - m_drawn);
        if (granted < needed)
            return 0;
    }
    m_drawn += granted;
    return granted;
}

void DiskBudget::giveBack(qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    // Clamped at 0, so giving back more than was drawn cannot make the count negative.
    m_drawn = qMax<qint64>(0, m_drawn - bytes);
}

bool DiskBudget::isMeasured() const
{
    std::lock_guard lock(m_mutex);
    return m_measured;
}

std::optional<qint64> DiskBudget::limit() const
{
    std::lock_guard lock(m_mutex);
    return m_limit;
}

qint64 DiskBudget::drawn() const
{
    std::lock_guard lock(m_mutex);
    return m_drawn;
}

} // namespace rill
