#pragma once

#include "platform/fs.h"
#include "watch/watchsession.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

namespace morlaken {

// Reports changes of the file names in its root directory (not in subdirectories) on the
// user-interface thread. The watching runs on a thread of its own per root, so that neither a
// re-point (the inotify watch walks the path) nor the poll of a share can hold the window.
// Reports are merged: while one waits for the event loop, further changes give no second
// one, so a report never interrupts a running handler, and changes made while a handler runs
// give one more report afterwards. On a share or a FUSE mount, where inotify misses what
// other machines do, the root is polled as well; on a local disk nothing polls.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ChangeNotifier(QObject* parent);
    ~ChangeNotifier() override;

    QString root() const { return root_; }
    // Watches `root` from now on. The same text changes nothing; names compare exactly, since
    // this platform's file names are case-sensitive. Returns at once.
    void setRoot(const QString& root);
    // True while the root itself is watched, and while it is polled; both are decided on the
    // watching thread, shortly after a re-point.
    bool watching() const;
    bool polling() const;
    // How many times the poll of the current root has listed it; for tests and benchmarks.
    std::size_t pollListings() const;
    // Watches the root again when it had gone and is back.
    void rearm();
    // The window listed `dir` in a refill that began at `startedAt`: the poll takes that
    // listing as its last look, so the change that led to it is not reported a second time.
    void listed(const std::string& dir, platform::NameSnapshot names,
                watch::WatchSession::Clock::time_point startedAt);

    // A create or delete run in the root has begun (true) or ended (false): the root is not
    // polled meanwhile, so that no listing of the poll holds the directory against the run's
    // calls on a share; the run's own refill at its end shows what the poll would have found.
    // Inotify's reports go on. Holds for the roots watched meanwhile too.
    void holdPolling(bool held);

    // The watching of the current root, for a listing that is to wait until it is set up.
    std::shared_ptr<const watch::WatchSession> session() const { return session_; }

    // Time between two polls.
    static constexpr int kPollMilliseconds = 1000;

signals:
    void change();

private:
    struct Bridge;
    // A report that `from` queued; dropped unless `from` carries the current root's reports.
    void reportArrived(const Bridge& from);

    std::shared_ptr<watch::WatchSession> session_;
    std::shared_ptr<Bridge> bridge_;
    QString root_;
    std::string rootBytes_; // root_ as the file system names it
    bool pollHeld_ = false;
};

} // namespace morlaken
