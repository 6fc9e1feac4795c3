#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>

class QEvent;
class QWidget;

namespace morlaken {

// Keeps what the user types, clicks and presses in one window while the window is busy, and
// hands it on afterwards in the order given, as a busy window's queue would: nothing is lost,
// and nothing takes effect before the work that came first has ended. Input to other windows
// (a progress dialog, an error box) goes on as usual.
//
// Where an input goes is decided when it is handed on, as a window system decides it when the
// program reads its queue:
// - a key goes to whatever has the focus then: the widget that had it when the key was typed
//   (a click gives the focus at once), unless input handed on before the key moved the focus
//   (Tab, an access key to a field): then to the new focus. While a modal box is up over the
//   window, the box has the focus, and the key is the box's.
// - a click, the wheel, a drag with a button down and an access key (a shortcut of the window)
//   go where they were made; while a modal box is up they are dropped, as on a window that
//   the box disables.
class InputHold : public QObject {
public:
    // A place in the order of the input that waits.
    using Mark = unsigned long long;

    explicit InputHold(QWidget* window);
    ~InputHold() override;

    // Asked about each input to the window before it would wait: what `take` returns true for
    // is taken at once and never waits (the window's close during a run, which stops the run).
    void setTakeAtOnce(std::function<bool(QObject* receiver, QEvent* event)> take);

    // From now on, input to the window waits.
    void hold();
    // Hands on what waited, oldest first; input no longer waits. Should it make the window busy
    // again (hold() is called meanwhile), the rest waits for the next release(). Once the
    // window has been closed by what was handed on, the rest is dropped.
    void release();
    // Hands on, as release() does, only what waited before `mark`; the rest, and what comes
    // meanwhile, goes on waiting.
    void releaseBefore(Mark mark);
    // Hands on, as release() does, for as long as `goOn` says so (asked before each input);
    // the rest, and what comes meanwhile, goes on waiting.
    void releaseWhile(const std::function<bool()>& goOn);
    // The mark of the input that comes next: releaseBefore(mark()) hands on all that waits now.
    Mark mark() const { return next_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
        Mark number;
        bool toFocus; // typed to the window's focus widget
    };

    bool inWindow(QObject* object) const;
    QObject* windowFocus() const;
    QWidget* boxOverWindow() const;
    void handOnWhile(const std::function<bool(const Held&)>& goOn);
    void handOn(Held& held, bool focusMoved);

    QWidget* window_;
    std::deque<Held> held_;
    std::function<bool(QObject*, QEvent*)> takeAtOnce_;
    Mark next_ = 0;
    bool holding_ = false;
    bool releasing_ = false;
    bool interrupted_ = false;          // hold() came while what waited was handed on
    const QEvent* handingOn_ = nullptr; // the event being handed on just now
};

} // namespace morlaken
