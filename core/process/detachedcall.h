#pragma once

#include <QMetaObject>
#include <QObject>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace rill {

// How callDetached makes its threads: the maker starts body on a new thread and detaches it, or
// throws std::system_error (as std::thread does, with EAGAIN) when the system can make no more
// threads. Tests install a maker that fails that way; an empty one restores the system's threads.
// Install it before any call, from the thread that makes the calls.
using DetachedThreadMaker = std::function<void(std::function<void()> body)>;
void installDetachedThreadMaker(DetachedThreadMaker maker);
// Starts body on a detached thread of the installed maker; throws as the maker does.
void startDetachedThread(std::function<void()> body);

// Runs a blocking call (a name lookup, say) on a thread of its own and hands its result to done
// on the context object's thread, through its event loop. Nothing waits for the call: when the
// context is destroyed first, the result is dropped, and a call still blocked in the system
// keeps no one from closing (the thread is detached and touches only its own data). The call
// must not touch widgets; work and done must be copyable.
//
// Returns 0 once the thread runs, or the system's error number (EAGAIN) when no thread could be
// made: then neither work nor done is ever called, and the caller reports the failure. A process
// at its limit of threads goes on running; nothing aborts.
template <typename Work, typename Done>
int callDetached(QObject *context, Work work, Done done)
{
    struct Delivery
    {
        std::mutex lock;
        QObject *context = nullptr; // null once the context is gone
        QMetaObject::Connection watch;
    };
    auto delivery = std::make_shared<Delivery>();
    delivery->context = context;
    delivery->watch = QObject::connect(context, &QObject::destroyed, [delivery] {
        const std::lock_guard guard(delivery->lock);
        delivery->context = nullptr;
    });
    try {
        startDetachedThread([delivery, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            const std::lock_guard guard(delivery->lock);
            if (!delivery->context)
                return;
            QMetaObject::invokeMethod(
                    delivery->context,
                    [delivery, done = std::move(done), result = std::move(result)]() mutable {
                        QObject::disconnect(delivery->watch);
                        done(result);
                    },
                    Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        QObject::disconnect(delivery->watch);
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
    return 0;
}

} // namespace rill
