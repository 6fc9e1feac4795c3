#pragma once

#include "dummies/listing.h"
#include "platform/fs.h"
#include "platform/watchsession.h"

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morlaken {

// The list's refills, made on the background pool. Each request carries a number; a result
// is shown only when it answers the newest text asked for and no newer result has been shown,
// so a stale answer (a share that answers late) never replaces a newer one. A request for a
// listing that is already under way for the same text is merged into one more listing after
// it, so that a busy share is not asked ever more often than it can answer.
class ListRefresher : public QObject {
    Q_OBJECT
public:
    struct Result {
        std::string baseDir;
        std::vector<ListRow> rows;
        platform::NameSnapshot names; // every file name of the directory, for the watcher
        bool listed = false;          // false: the text named no directory and was not listed
        platform::WatchSession::Clock::time_point startedAt;
    };

    explicit ListRefresher(QObject* parent);

    // The rows of `baseDir` (see listJpgEntries()). `mustBeDirectory`: a text that names no
    // existing directory gives no rows. `recoverFirst`: before listing, what an interrupted
    // deletion left in the directory is recovered. `beforeListing` runs on the listing's
    // thread first (the wait for the watcher, so that the listing misses no change).
    void request(const std::string& baseDir, bool mustBeDirectory, bool recoverFirst = false,
                 std::function<void()> beforeListing = {});
    // True while a listing for the newest text is under way or due.
    bool busy() const { return running_; }

signals:
    void rowsReady(const std::shared_ptr<morlaken::ListRefresher::Result>& result);
    // Nothing for the newest text is under way any more.
    void settled();

private:
    struct Key {
        std::string baseDir;
        bool mustBeDirectory = false;
        bool operator==(const Key&) const = default;
    };
    void start(const Key& key, bool recoverFirst);
    std::function<void()> beforeListing_;
    void finished(unsigned long long number, const Key& key, std::shared_ptr<Result> result);

    unsigned long long requested_ = 0; // number of the newest request started
    unsigned long long shown_ = 0;     // number of the newest result shown
    Key newest_;
    bool running_ = false; // the newest request is under way
    bool again_ = false;   // and one more is due after it
};

} // namespace morlaken
