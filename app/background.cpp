#include "app/background.h"

#include <QThreadPool>

namespace morlaken {

QThreadPool* backgroundPool() {
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool; // never deleted: its destructor would wait for every thread
        // Threads held by a share that does not answer stay taken; there must always be
        // another one for the next request.
        p->setMaxThreadCount(512);
        p->setStackSize(512 * 1024);
        p->setExpiryTimeout(10000);
        return p;
    }();
    return pool;
}

bool backgroundBusy() { return backgroundPool()->activeThreadCount() > 0; }

} // namespace morlaken
