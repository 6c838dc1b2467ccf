#pragma once

#include "waits.h"

#include <QObject>
#include <atomic>
#include <optional>
#include <thread>

namespace rill {

// Runs a blocking call (a name lookup, say) on a thread of its own and returns its result,
// letting window events run meanwhile: the caller sees an ordinary call, the window keeps
// painting. The call must not touch widgets.
template <typename Work>
auto callInBackground(Work work) -> decltype(work())
{
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    QObject waker; // its queued call wakes the waiting event loop
    std::thread worker([&] {
        result.emplace(work());
        done = true;
        QMetaObject::invokeMethod(&waker, [] {}, Qt::QueuedConnection);
    });
    waitWhile([&] { return !done; });
    worker.join();
    return std::move(*result);
}

} // namespace rill
