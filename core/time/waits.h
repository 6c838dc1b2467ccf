#pragma once

#include "clock.h"

namespace rill {

// Waits for window events and lets them run: blocks on the event loop until at least one has
// been handled, so handlers run inside, the window stays responsive, and no processor time is
// spent while nothing happens. For loops that wait on a condition that only an event can change.
inline void waitForEvents()
{
    Clock::current().letEventsRun();
}

// Lets the window events already queued run, and returns at once.
void letQueuedEventsRun();

// Lets events run for as long as the condition holds. The condition must be one that only an
// event can change (a socket's state, a flag set by a handler).
template <typename Condition>
void waitWhile(Condition &&condition)
{
    while (condition())
        waitForEvents();
}

// Waits until n whole seconds of the wall clock have passed since the call (taken to the whole
// second, so from just over n - 1 to n seconds), letting window events run meanwhile.
void WaitSeconds(int n);

} // namespace rill
