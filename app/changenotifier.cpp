#include "app/changenotifier.h"

#include "app/bytetext.h"

#include <QSocketNotifier>
#include <QTimer>

namespace morlaken {

ChangeNotifier::ChangeNotifier(QObject* parent) : QObject(parent), pollTimer_(new QTimer(this)) {
    if (watch_.descriptor() >= 0) {
        notifier_ = new QSocketNotifier(watch_.descriptor(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ChangeNotifier::eventsWaiting);
    }
    pollTimer_->setInterval(kPollMilliseconds);
    connect(pollTimer_, &QTimer::timeout, this, &ChangeNotifier::pollNow);
}

bool ChangeNotifier::polling() const { return pollTimer_->isActive(); }

void ChangeNotifier::setRoot(const QString& root) {
    if (root == root_)
        return;
    root_ = root;
    rootBytes_ = bytesFromText(root);
    watch_.watch(rootBytes_);
    pollTimer_->stop();
    decidePolling();
}

void ChangeNotifier::rearm() {
    watch_.rearm();
    decidePolling();
}

// The root, or the parent it waits in, may have moved onto another file system since the
// last re-point: a share mounted or unmounted there.
void ChangeNotifier::decidePolling() {
    const bool wanted = !rootBytes_.empty() && platform::needsPolling(rootBytes_);
    if (wanted == pollTimer_->isActive())
        return;
    if (wanted) {
        poll_.watch(rootBytes_);
        pollTimer_->start();
    } else {
        pollTimer_->stop();
    }
}

void ChangeNotifier::eventsWaiting() {
    if (watch_.drain())
        emit change();
}

void ChangeNotifier::pollNow() {
    if (poll_.poll())
        emit change();
}

} // namespace morlaken
