#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace rill {

struct DiskSpace
{
    qint64 available = 0; // to an ordinary user
    qint64 total = 0;
};

// Free space on the file system that holds folder; nothing when it cannot be told.
using FreeSpaceProbe = std::function<std::optional<DiskSpace>(const QString &folder)>;
std::optional<DiskSpace> systemFreeSpace(const QString &folder);

// The disk space the logs of one program may take together: a quarter of the free space on the
// disk they spill to, measured when the first of them opens its files, which is when the
// program starts. So a flood into a list can take no more than that share of a disk, whatever
// the other limits (each log also stops where the free space falls to its reserve).
//
// Logs draw on the budget in chunks (a log store asks once per few megabytes it takes, not once
// per item) and give back all they drew when they are cleared or go. A chunk is at most
// 1/DrawShare of the budget (more only where one item needs it), whatever the disk's size: a log
// that has drawn ahead of what it writes (a list of a few status lines) holds little back, and
// a flood into another takes all but that. A log that asks for more than is left is given
// nothing and stops. Thread-safe: logs may live on any thread.
class DiskBudget
{
public:
    static constexpr int Share = 4;      // the budget is 1/Share of the free space
    static constexpr int DrawShare = 16; // a chunk is at most 1/DrawShare of the budget

    // Measured with probe at the first measure(); until then, and where the probe cannot tell,
    // the budget has no limit.
    explicit DiskBudget(FreeSpaceProbe probe = systemFreeSpace);

    // The budget of this program, shared by all logs that are not given one of their own;
    // measured with the system's free space.
    static std::shared_ptr<DiskBudget> program();

    // Fixes the limit from the free space in folder, the first time only.
    void measure(const QString &folder);

    // Between needed and wanted bytes, as many as are left up to wanted and up to a chunk; 0
    // where fewer than needed are left (needed <= wanted).
    qint64 draw(qint64 wanted, qint64 needed);
    void giveBack(qint64 bytes);

    bool isMeasured() const;
    std::optional<qint64> limit() const; // nothing while unlimited
    qint64 drawn() const;

private:
    const FreeSpaceProbe m_probe;
    mutable std::mutex m_mutex;
    bool m_measured = false;
    std::optional<qint64> m_limit;
    qint64 m_drawn = 0;
};

} // namespace rill
