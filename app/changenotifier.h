#pragma once

#include "platform/dirpoll.h"
#include "platform/notify.h"

#include <QObject>
#include <QString>
#include <string>

class QSocketNotifier;
class QTimer;

namespace morlaken {

// Reports changes of the file names in its root directory (not in subdirectories) on the
// user-interface thread. All events waiting when the event loop comes round give one report,
// so a report never interrupts a running handler, and changes made while a handler runs give
// one more report afterwards. On a share or a FUSE mount, where inotify misses what other
// machines do, the root is polled as well; a change found by a poll is one report under the
// same rules. On a local disk nothing polls.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ChangeNotifier(QObject* parent);

    QString root() const { return root_; }
    // Watches `root` from now on. The same text changes nothing; names compare exactly, since
    // this platform's file names are case-sensitive.
    void setRoot(const QString& root);
    bool watching() const { return watch_.watching(); }
    // True while the root is polled.
    bool polling() const;
    // Watches the root again when it had gone and is back.
    void rearm();

    // Time between two polls.
    static constexpr int kPollMilliseconds = 1000;

signals:
    void change();

private:
    void eventsWaiting();
    void pollNow();
    void decidePolling();

    platform::NameChangeWatch watch_;
    platform::DirectoryPoll poll_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* pollTimer_ = nullptr;
    QString root_;
    std::string rootBytes_; // root_ as the file system names it
};

} // namespace morlaken
