// The notifier's reports on the user-interface thread: only the current root's reach it.

#include "app/changenotifier.h"
#include "support/tempdir.h"

#include <QEvent>
#include <QSignalSpy>
#include <QtTest>
#include <functional>

using namespace morlaken;
using namespace morlaken::test;

namespace {

// Runs `before` once, just before the next queued call on `target` is delivered: the call is
// out of the event queue, and nothing has seen it yet.
class BeforeNextQueuedCall : public QObject {
public:
    BeforeNextQueuedCall(QObject* target, std::function<void()> before)
        : before_(std::move(before)) {
        target->installEventFilter(this);
    }
    bool ran() const { return !before_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && before_) {
            const auto before = std::move(before_);
            before_ = nullptr;
            before();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> before_;
};

} // namespace

class TestChangeNotifier : public QObject {
    Q_OBJECT

private slots:
    // The old root's report waits for the event loop while the root changes: the new root must
    // hear nothing of it, and its own changes give one report each, as before.
    void reportOfTheOldRootQueuedAtARePointIsDropped() {
        TempDir oldRoot;
        TempDir newRoot;
        ChangeNotifier notifier(nullptr);
        QSignalSpy reports(&notifier, &ChangeNotifier::change);
        notifier.setRoot(QString::fromStdString(oldRoot.path()));
        QTRY_VERIFY(notifier.watching());

        const BeforeNextQueuedCall repoint(
            &notifier, [&] { notifier.setRoot(QString::fromStdString(newRoot.path())); });
        oldRoot.write("alt.jpg", "");
        QTRY_VERIFY(repoint.ran());
        QCoreApplication::processEvents();
        QCOMPARE(reports.count(), 0);

        QTRY_VERIFY(notifier.watching());
        newRoot.write("neu.jpg", "");
        QTRY_COMPARE(reports.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChangeNotifier)
#include "tst_changenotifier.moc"
