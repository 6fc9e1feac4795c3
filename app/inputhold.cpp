#include "app/inputhold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QWidget>

namespace morlaken {

InputHold::InputHold(QWidget* window) : QObject(window), window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
}

InputHold::~InputHold() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void InputHold::hold() { holding_ = true; }

void InputHold::release() {
    holding_ = false;
    if (releasing_)
        return; // the loop below goes on
    releasing_ = true;
    while (!holding_ && !held_.empty()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        if (!next.receiver)
            continue;
        handingOn_ = next.event.get();
        QCoreApplication::sendEvent(next.receiver, next.event.get());
        handingOn_ = nullptr;
    }
    releasing_ = false;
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
        // While what waited is handed on, newer input queues behind it.
        held_.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
        event->accept();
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
