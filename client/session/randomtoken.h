#pragma once

#include <QStringList>
#include <QTime>

namespace rill {

// The 22 short strings that Randomize Data puts in front of the payload.
QStringList tokenTable();

// Draws one string of the table: the generator is seeded afresh from the time of day (seconds
// since midnight, as a single-precision value) before the draw, and position r x (last index),
// r uniform in [0, 1), is rounded half to even, so the first and last strings come half as
// often as the others.
QString RandomToken(const QStringList &table, const QTime &timeOfDay);

} // namespace rill
