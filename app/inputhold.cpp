/*
 * Filters the events of the whole application and queues clones of the input meant for one window
 * while that window is busy. Handing on sends the queued events again through the same filter,
 * which recognises the one being sent by its address and lets it pass. The public release calls
 * share one loop and differ in the condition that ends it. Numbers are given in queue order, so
 * looking at the front entry is enough.
 */
#include "app/inputhold.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QWidget>

namespace morlaken {

namespace {

bool isKey(QEvent::Type type) {
    return type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::InputMethod;
}

} // namespace

InputHold::InputHold(QWidget* window) : QObject(window), window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
}

InputHold::~InputHold() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void InputHold::setTakeAtOnce(std::function<bool(QObject*, QEvent*)> take) {
    takeAtOnce_ = std::move(take);
}

void InputHold::hold() {
    holding_ = true;
    // Ends a loop in handOnWhile() that is sending an event right now, before it takes the next
    // entry.
    interrupted_ = true;
}

void InputHold::release() {
    holding_ = false;
    handOnWhile([](const Held&) { return true; });
}

void InputHold::releaseBefore(Mark mark) {
    // holding_ stays as it is. With 5, 6 and 7 waiting and a mark of 7, 5 and 6 are sent and 7
    // waits.
    handOnWhile([mark](const Held& next) { return next.number < mark; });
}

void InputHold::releaseWhile(const std::function<bool()>& goOn) {
    handOnWhile([&goOn](const Held&) { return goOn(); });
}

void InputHold::handOnWhile(const std::function<bool(const Held&)>& goOn) {
    interrupted_ = false;
    // A handler of an input being sent can get here again; a second loop inside the first would
    // break the order.
    if (releasing_)
        return; // the loop below goes on
    releasing_ = true;
    const bool shown = window_->isVisible();
    bool focusMoved = false; // by what was handed on
    while (!interrupted_ && !held_.empty() && goOn(held_.front())) {
        Held next = std::move(held_.front());
        held_.pop_front();
        const QObject* focus = windowFocus();
        handOn(next, focusMoved);
        focusMoved = focusMoved || windowFocus() != focus;
        // A window that was already hidden at the start does not count as closed.
        if (shown && !window_->isVisible()) { // closed: what came after the close goes nowhere
            held_.clear();
            break;
        }
    }
    releasing_ = false;
}

QObject* InputHold::windowFocus() const {
    QWidget* focus = window_->focusWidget();
    return focus ? focus : window_;
}

QWidget* InputHold::boxOverWindow() const {
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->window() != window_ ? modal : nullptr;
}

void InputHold::handOn(Held& held, bool focusMoved) {
    QObject* target = held.receiver;
    if (QWidget* box = boxOverWindow()) {
        if (!isKey(held.event->type()))
            return; // the box disables the window
        target = box->focusWidget() ? box->focusWidget() : box;
    } else if (isKey(held.event->type()) && held.toFocus && focusMoved) {
        // Tab and then "x" typed in one field: Tab moves the focus, so "x" goes to the next field.
        target = windowFocus();
    }
    // The QPointer is null once the receiver has been destroyed while its input waited.
    if (!target)
        return;
    // releasing_ is still set here, so without this mark the filter would queue the event again,
    // endlessly.
    handingOn_ = held.event.get();
    QCoreApplication::sendEvent(target, held.event.get());
    handingOn_ = nullptr;
}

bool InputHold::inWindow(QObject* object) const {
    if (const auto* w = qobject_cast<QWidget*>(object))
        return w->window() == window_;
    if (qobject_cast<QShortcut*>(object)) { // Alt+letter: its QShortcut is told
        const auto* owner = qobject_cast<QWidget*>(object->parent());
        return owner && owner->window() == window_;
    }
    return false;
}

bool InputHold::eventFilter(QObject* watched, QEvent* event) {
    if ((!holding_ && !releasing_) || event == handingOn_)
        return false;
    switch (event->type()) {
    case QEvent::MouseMove:
        if (static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton)
            return false; // hovering changes nothing
        [[fallthrough]];
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
        if (!inWindow(watched))
            return false;
        // Qt offers an ignored key or wheel event to the parent widget next, where it would be
        // queued a second time.
        event->accept();
        if (takeAtOnce_ && takeAtOnce_(watched, event))
            return true;
        // While what waited is handed on, newer input queues behind it.
        held_.push_back({watched, std::unique_ptr<QEvent>(event->clone()), next_++,
                         isKey(event->type()) && watched == windowFocus()});
        return true;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (!inWindow(watched))
            return false;
        event->ignore(); // what is dragged cannot wait: it is refused, as by a busy window
        return true;
    default:
        return false;
    }
}

} // namespace morlaken
