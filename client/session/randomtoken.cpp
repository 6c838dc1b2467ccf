/*
 * Draws one string of a fixed table from a generator seeded by the time of day, so the same time
 * of day always gives the same string.
 */
#include "randomtoken.h"

#include "numbers.h"

#include <cstring>
#include <random>

namespace rill {

QStringList tokenTable()
{
    return {QStringLiteral("@"),  QStringLiteral("*"),  QStringLiteral("9"),  QStringLiteral("4"),
            QStringLiteral("."),  QStringLiteral("&"),  QStringLiteral("j"),  QStringLiteral("C"),
            QStringLiteral("%"),  QStringLiteral("$"),  QStringLiteral("B"),  QStringLiteral("V"),
            QStringLiteral("#$"), QStringLiteral("U8"), QStringLiteral("LP"), QStringLiteral("X#"),
            QStringLiteral("^U"), QStringLiteral(";P"), QStringLiteral("P@"), QStringLiteral("9B"),
            QStringLiteral(">"),  QStringLiteral("!")};
}

QString RandomToken(const QStringList &table, const QTime &timeOfDay)
{
    const float seconds = float(QTime(0, 0).msecsTo(timeOfDay)) / 1000.0f;
    quint32 seed = 0;
    // The seed is the float's bit pattern copied whole, not its numeric value.
    std::memcpy(&seed, &seconds, sizeof seed);
    std::mt19937 generator(seed);
    const double r = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    // With 22 strings the last index is 21; r = 0.5 gives 10.5, which rounds half to even to 10.
    const auto position = qsizetype(roundHalfEven(r * double(table.size() - 1)));
    return table.at(position);
}

} // namespace rill
