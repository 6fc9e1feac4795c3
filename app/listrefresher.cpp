#include "app/listrefresher.h"

#include "dummies/dummies.h"
#include "platform/collate.h"
#include "platform/filesystemkind.h"
#include "work/workers.h"

#include <QCoreApplication>
#include <QPointer>

namespace morlaken {

ListRefresher::ListRefresher(QObject* parent) : QObject(parent) {
    qRegisterMetaType<std::shared_ptr<Result>>();
    paceWait_.setSingleShot(true);
    paceWait_.setTimerType(Qt::PreciseTimer);
    connect(&paceWait_, &QTimer::timeout, this, [this] { start(newest_, false); });
}

void ListRefresher::request(Reason reason, const std::string& baseDir,
                            std::shared_ptr<const watch::WatchSession> watch) {
    const bool recoverFirst = reason == Reason::startUp;
    const bool paced = reason == Reason::refresh;
    const Key key{baseDir, reason == Reason::newText};
    watch_ = std::move(watch);
    if (running_ && key == newest_ && !recoverFirst) {
        if (paceWait_.isActive()) {
            // The listing that waits for the pace answers this request too; one that must not
            // wait starts it now.
            if (!paced)
                start(key, false);
            return;
        }
        // The listing under way may have begun before what this request is for.
        againPaced_ = again_ ? againPaced_ && paced : paced;
        again_ = true;
        return;
    }
    if (paced) {
        newest_ = key;
        startPaced();
        return;
    }
    start(key, recoverFirst);
}

void ListRefresher::startPaced() {
    const auto now = watch::ListingPace::Clock::now();
    const auto at = newest_.baseDir == pacedDir_ ? pace_.nextStart(now) : now;
    if (at <= now) {
        start(newest_, false);
        return;
    }
    running_ = true;
    again_ = false;
    paceWait_.start(std::chrono::ceil<std::chrono::milliseconds>(at - now));
}

void ListRefresher::start(const Key& key, bool recoverFirst) {
    const unsigned long long number = ++requested_;
    newest_ = key;
    running_ = true;
    again_ = false;
    paceWait_.stop();
    if (key.baseDir != pacedDir_) {
        pace_.forget();
        pacedDir_ = key.baseDir;
    }
    QPointer<ListRefresher> self(this);
    // The refresher may be gone by the time the result is in (the window closed); the queued
    // call is then dropped with it.
    auto deliver = [self, number, key](std::shared_ptr<Result> result, Cost cost) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, number, key, result, cost] {
                if (self)
                    self->finished(number, key, result, cost);
            },
            Qt::QueuedConnection);
    };
    work::Workers::Job job;
    // A listing that waits behind one that a share holds gives way to a newer one; a recovery
    // does not.
    job.replaceable = !recoverFirst;
    job.work = [deliver, key, recoverFirst, watch = watch_] {
        if (watch)
            watch->waitUntilSetUp(std::chrono::seconds(2));
        auto result = std::make_shared<Result>();
        result->baseDir = key.baseDir;
        result->startedAt = watch::WatchSession::Clock::now();
        if (recoverFirst)
            recoverInterruptedDeletions(key.baseDir);
        bool onShare = false;
        if (!key.mustBeDirectory || platform::isDirectory(key.baseDir)) {
            const platform::Collator collator; // one per thread: a collator is not shared
            // What the file system is, asked once: for the calls in flight and for the pace.
            const platform::FileSystem fs = platform::fileSystemOf(joinToBaseDir(key.baseDir, ""));
            onShare = fs.isShare;
            result->rows = listJpgEntries(key.baseDir, collator, &result->names, fs.callsInFlight);
            result->listed = true;
        }
        const auto endedAt = watch::ListingPace::Clock::now();
        deliver(result, Cost{result->startedAt, endedAt, onShare});
    };
    // A listing that fails leaves the list as for a directory that cannot be searched.
    job.failed = [deliver, key](const work::Failure&) {
        auto result = std::make_shared<Result>();
        result->baseDir = key.baseDir;
        deliver(result, Cost{});
    };
    work::workers().post(work::Lane::listing, key.baseDir, std::move(job));
}

void ListRefresher::finished(unsigned long long number, const Key& key,
                             std::shared_ptr<Result> result, const Cost& cost) {
    if (number > shown_ && key == newest_) {
        shown_ = number;
        emit rowsReady(result);
    }
    if (key.baseDir == pacedDir_)
        pace_.listed(cost.startedAt, cost.endedAt, cost.onShare);
    // A newer listing is under way, or due once the pace lets it.
    if (number != requested_ || paceWait_.isActive())
        return;
    if (again_) {
        if (againPaced_)
            startPaced();
        else
            start(newest_, false);
        return;
    }
    running_ = false;
    emit settled();
}

} // namespace morlaken
