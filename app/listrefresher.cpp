#include "app/listrefresher.h"

#include "app/background.h"
#include "dummies/dummies.h"
#include "platform/collate.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace morlaken {

ListRefresher::ListRefresher(QObject* parent) : QObject(parent) {
    qRegisterMetaType<std::shared_ptr<Result>>();
}

void ListRefresher::request(const std::string& baseDir, bool mustBeDirectory, bool recoverFirst,
                            std::function<void()> beforeListing) {
    const Key key{baseDir, mustBeDirectory};
    beforeListing_ = std::move(beforeListing);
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
    backgroundPool()->start([self, number, key, recoverFirst, before = beforeListing_] {
        if (before)
            before();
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
        // The refresher may be gone by now (the window closed); the queued call is then
        // dropped with it. QPointer is read here only to pick the receiver; the call itself
        // runs on the refresher's own thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, number, key, result] {
                if (self)
                    self->finished(number, key, result);
            },
            Qt::QueuedConnection);
    });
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
