#include "app/changenotifier.h"

#include "app/bytetext.h"

#include <QMetaObject>
#include <atomic>
#include <memory>
#include <mutex>

namespace morlaken {

// Carries the reports of one watching thread to the user-interface thread, for as long as the
// notifier wants them. Each queued report names its bridge: one that arrives after a re-point
// belongs to the old root and is dropped.
struct ChangeNotifier::Bridge : std::enable_shared_from_this<Bridge> {
    std::mutex mutex;
    ChangeNotifier* target = nullptr; // null once the notifier has moved on or is gone
    std::atomic<bool> queued{false};  // a report waits for the event loop

    void post() {
        if (queued.exchange(true))
            return;
        const std::lock_guard lock(mutex);
        if (target)
            QMetaObject::invokeMethod(
                target,
                [notifier = target, self = shared_from_this()] { notifier->reportArrived(*self); },
                Qt::QueuedConnection);
    }
    void detach() {
        const std::lock_guard lock(mutex);
        target = nullptr;
    }
};

ChangeNotifier::ChangeNotifier(QObject* parent) : QObject(parent) {}

ChangeNotifier::~ChangeNotifier() {
    if (bridge_)
        bridge_->detach();
    if (session_)
        session_->stop();
}

bool ChangeNotifier::watching() const {
    return session_ && session_->watching();
}

bool ChangeNotifier::polling() const {
    return session_ && session_->polling();
}

std::size_t ChangeNotifier::pollListings() const {
    return session_ ? session_->pollListings() : 0;
}

void ChangeNotifier::setRoot(const QString& root) {
    if (root == root_)
        return;
    root_ = root;
    rootBytes_ = bytesFromText(root);
    if (bridge_)
        bridge_->detach();
    if (session_)
        session_->stop();
    bridge_ = std::make_shared<Bridge>();
    bridge_->target = this;
    session_ = watch::WatchSession::start(
        rootBytes_, [bridge = bridge_] { bridge->post(); },
        std::chrono::milliseconds(kPollMilliseconds), reinterpret_cast<std::uintptr_t>(this));
    if (pollHeld_)
        session_->holdPoll(true);
}

void ChangeNotifier::holdPolling(bool held) {
    pollHeld_ = held;
    if (session_)
        session_->holdPoll(held);
}

void ChangeNotifier::rearm() {
    if (session_)
        session_->rearm();
}

void ChangeNotifier::listed(const std::string& dir, platform::NameSnapshot names,
                            watch::WatchSession::Clock::time_point startedAt) {
    if (session_ && dir == rootBytes_)
        session_->listed(std::move(names), startedAt);
}

void ChangeNotifier::reportArrived(const Bridge& from) {
    if (bridge_.get() != &from)
        return;
    bridge_->queued = false;
    emit change();
}

} // namespace morlaken
