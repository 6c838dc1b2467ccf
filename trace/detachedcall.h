#pragma once

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <mutex>
#include <thread>

namespace rill {

// Runs a blocking call (a name lookup, say) on a thread of its own and hands its result to done
// on the context object's thread, through its event loop. Nothing waits for the call: when the
// context is destroyed first, the result is dropped, and a call still blocked in the system
// keeps no one from closing (the thread is detached and touches only its own data). The call
// must not touch widgets.
template <typename Work, typename Done>
void callDetached(QObject *context, Work work, Done done)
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
    std::thread([delivery, work = std::move(work), done = std::move(done)]() mutable {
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
    }).detach();
}

} // namespace rill
