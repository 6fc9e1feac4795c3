#pragma once

#include "platform/notify.h"

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace morlaken {

// Reports changes of the file names in its root directory (not in subdirectories) on the
// user-interface thread. All events waiting when the event loop comes round give one report,
// so a report never interrupts a running handler, and changes made while a handler runs give
// one more report afterwards.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ChangeNotifier(QObject* parent);

    QString root() const { return root_; }
    // Watches `root` from now on. The same text changes nothing; names compare exactly, since
    // this platform's file names are case-sensitive.
    void setRoot(const QString& root);
    bool watching() const { return watch_.watching(); }
    // Watches the root again when it had gone and is back.
    void rearm() { watch_.rearm(); }

signals:
    void change();

private:
    void eventsWaiting();

    platform::NameChangeWatch watch_;
    QSocketNotifier* notifier_ = nullptr;
    QString root_;
};

} // namespace morlaken
