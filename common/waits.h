#pragma once

#include "clock.h"

namespace rill {

// Lets pending window events run, blocking on the event loop until one comes: handlers run
// inside, the window stays responsive, and no processor time is spent while nothing happens.
inline void letPendingEventsRun()
{
    Clock::current().letEventsRun();
}

// Lets events run for as long as the condition holds. The condition must be one that only an
// event can change (a socket's state, a flag set by a handler).
template <typename Condition>
void waitWhile(Condition &&condition)
{
    while (condition())
        letPendingEventsRun();
}

// Waits until n whole seconds of the wall clock have passed since the call (taken to the whole
// second, so from just over n - 1 to n seconds), letting window events run meanwhile.
void WaitSeconds(int n);

} // namespace rill
