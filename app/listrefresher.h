#pragma once

#include "dummies/listing.h"
#include "platform/fs.h"
#include "watch/listingpace.h"
#include "watch/watchsession.h"

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

namespace morlaken {

// The list's refills, made in the listing lane (work/workers.h). Each request carries a number; a
// result is shown only when it answers the newest text asked for and no newer result has been
// shown, so a stale answer (a share that answers late) never replaces a newer one. A request for a
// listing that is already under way for the same text is merged into one more listing after
// it, so that a busy share is not asked ever more often than it can answer. On a share, a
// refresh also waits after the last listing for as long as watch::ListingPace says, and the
// requests that come meanwhile are merged into it: other programs on the same mount are not
// held up by one listing after the other while they change the directory.
class ListRefresher : public QObject {
    Q_OBJECT
public:
    struct Result {
        std::string baseDir;
        std::vector<ListRow> rows;
        platform::NameSnapshot names; // every file name of the directory, for the watcher
        bool listed = false;          // false: the text named no directory and was not listed
        watch::WatchSession::Clock::time_point startedAt;
    };

    explicit ListRefresher(QObject* parent);

    // Why the list is refilled, which decides what the listing does first.
    enum class Reason {
        refresh, // the list anew (a change the watcher reported, a run's end); on a share paced
        reload,  // the list anew because the user asked for it (Aktualisieren): at once
        newText, // the field's text changed: a text that names no existing directory gives no rows
        startUp, // the first listing: what an interrupted deletion left is recovered before
    };
    // The rows of `baseDir` (see listJpgEntries()). The listing waits a moment on its own
    // thread until `watch` (the watching of `baseDir`) is set up, so that it misses no change:
    // whatever comes later is reported.
    void request(Reason reason, const std::string& baseDir,
                 std::shared_ptr<const watch::WatchSession> watch);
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
    // What a listing cost, for the pace of the next one.
    struct Cost {
        watch::ListingPace::TimePoint startedAt;
        watch::ListingPace::TimePoint endedAt;
        bool onShare = false;
    };
    void start(const Key& key, bool recoverFirst);
    // Starts the listing of the newest text that is due, now or once the pace lets it.
    void startPaced();
    std::shared_ptr<const watch::WatchSession> watch_;
    void finished(unsigned long long number, const Key& key, std::shared_ptr<Result> result,
                  const Cost& cost);

    unsigned long long requested_ = 0; // number of the newest request started
    unsigned long long shown_ = 0;     // number of the newest result shown
    Key newest_;
    bool running_ = false;    // the newest request is under way, or waits for the pace
    bool again_ = false;      // and one more is due after it
    bool againPaced_ = false; // which may wait for the pace
    watch::ListingPace pace_;
    std::string pacedDir_; // the directory whose last listing `pace_` knows
    QTimer paceWait_;      // runs while the due listing waits for the pace
};

} // namespace morlaken
