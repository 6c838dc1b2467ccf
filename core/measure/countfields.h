#pragma once

#include <QtGlobal>
#include <iterator>

namespace rill {

// Counts kept as a struct of qint64 counters, each listed in the struct's Fields (pointers to
// its members): a session adds up its peers' counts (+=), and takes an interval's as the
// difference of two readings (-).
template <typename Counts>
concept CountFields = requires { Counts::Fields; };

template <CountFields Counts>
Counts &operator+=(Counts &to, const Counts &from)
{
    static_assert(sizeof(Counts) == std::size(Counts::Fields) * sizeof(qint64), "every count is in Fields");
    for (qint64 Counts::*field : Counts::Fields)
        to.*field += from.*field;
    return to;
}

template <CountFields Counts>
Counts operator-(Counts later, const Counts &earlier)
{
    static_assert(sizeof(Counts) == std::size(Counts::Fields) * sizeof(qint64), "every count is in Fields");
    for (qint64 Counts::*field : Counts::Fields)
        later.*field -= earlier.*field;
    return later;
}

} // namespace rill
