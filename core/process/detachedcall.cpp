/*
 * Keeps one process-wide thread maker; startDetachedThread uses it when one is installed and
 * otherwise starts and detaches a std::thread.
 */
#include "detachedcall.h"

#include <thread>

namespace rill {
namespace {

DetachedThreadMaker &installedMaker()
{
    static DetachedThreadMaker maker;
    return maker;
}

} // namespace

void installDetachedThreadMaker(DetachedThreadMaker maker)
{
    installedMaker() = std::move(maker);
}

void startDetachedThread(std::function<void()> body)
{
    if (const DetachedThreadMaker &maker = installedMaker())
        return maker(std::move(body));
    std::thread(std::move(body)).detach();
}

} // namespace rill
