#pragma once

#include <pthread.h>

// While it lives, no new thread of the process can start: the default stack size of new threads
// is set larger than the address space, so the system refuses every one (pthread_create gives
// EAGAIN; std::thread throws). Threads already running go on. The old default comes back with the
// fixture.
struct ThreadsCannotStart
{
    ThreadsCannotStart()
    {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_getattr_default_np(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 47);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart()
    {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    ThreadsCannotStart(const ThreadsCannotStart &) = delete;
    ThreadsCannotStart &operator=(const ThreadsCannotStart &) = delete;

    pthread_attr_t saved;
};
