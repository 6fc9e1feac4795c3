#include "app/listrefresher.h"

#include "dummies/dummies.h"
#include "platform/collate.h"
#include "platform/workers.h"

#include <QCoreApplication>
#include <QPointer>

namespace morlaken {

ListRefresher::ListRefresher(QObject* parent) : QObject(parent) {
    qRegisterMetaType<std::shared_ptr<Result>>();
}

void ListRefresher::request(Reason reason, const std::string& baseDir,
                            std::shared_ptr<const platform::WatchSession> watch) {
    const bool recoverFirst = reason == Reason::startUp;
    const Key key{baseDir, reason == Reason::newText};
    watch_ = std::move(watch);
    if (running_ && key == newest_ && !recoverFirst) {
        // The listing under way may have begun before what this request is for.
        again_ = true;
        return;
    }
    start(key, recoverFirst);
}

void ListRefresher::start(const Key& key, bool recoverFirst) {
    const unsigned long long number = ++requested_;
    newest_ = key;
    running_ = true;
    again_ = false;
    QPointer<ListRefresher> self(this);
    // The refresher may be gone by the time the result is in (the window closed); the queued
    // call is then dropped with it.
    auto deliver = [self, number, key](std::shared_ptr<Result> result) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, number, key, result] {
                if (self)
                    self->finished(number, key, result);
            },
            Qt::QueuedConnection);
    };
    platform::Workers::Job job;
    // A listing that waits behind one that a share holds gives way to a newer one; a recovery
    // does not.
    job.replaceable = !recoverFirst;
    job.work = [deliver, key, recoverFirst, watch = watch_] {
        if (watch)
            watch->waitUntilSetUp(std::chrono::seconds(2));
        auto result = std::make_shared<Result>();
        result->baseDir = key.baseDir;
        result->startedAt = platform::WatchSession::Clock::now();
        if (recoverFirst)
            recoverInterruptedDeletions(key.baseDir);
        if (!key.mustBeDirectory || platform::isDirectory(key.baseDir)) {
            const platform::Collator collator; // one per thread: a collator is not shared
            result->rows = listJpgEntries(key.baseDir, collator, &result->names);
            result->listed = true;
        }
        deliver(result);
    };
    // A listing that fails leaves the list as for a directory that cannot be searched.
    job.failed = [deliver, key](const platform::Failure&) {
        auto result = std::make_shared<Result>();
        result->baseDir = key.baseDir;
        deliver(result);
    };
    platform::workers().post(platform::Lane::listing, key.baseDir, std::move(job));
}

void ListRefresher::finished(unsigned long long number, const Key& key, std::shared_ptr<Result> result) {
    if (number > shown_ && key == newest_) {
        shown_ = number;
        emit rowsReady(result);
    }
    if (number != requested_)
        return;
    if (again_) {
        start(newest_, false);
        return;
    }
    running_ = false;
    emit settled();
}

} // namespace morlaken
