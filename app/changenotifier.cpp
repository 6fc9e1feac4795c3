#include "app/changenotifier.h"

#include "app/bytetext.h"

#include <QSocketNotifier>

namespace morlaken {

ChangeNotifier::ChangeNotifier(QObject* parent) : QObject(parent) {
    if (watch_.descriptor() >= 0) {
        notifier_ = new QSocketNotifier(watch_.descriptor(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ChangeNotifier::eventsWaiting);
    }
}

void ChangeNotifier::setRoot(const QString& root) {
    if (root == root_)
        return;
    root_ = root;
    watch_.watch(bytesFromText(root));
}

void ChangeNotifier::eventsWaiting() {
    if (watch_.drain())
        emit change();
}

} // namespace morlaken
