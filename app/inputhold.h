#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <memory>

class QEvent;
class QWidget;

namespace morlaken {

// Keeps what the user types, clicks and presses in one window while the window is busy, and
// hands it on afterwards in the order given, as a busy window's queue would: nothing is lost,
// and nothing takes effect before the work that came first has ended. Input to other windows
// (a progress dialog, an error box) goes on as usual.
class InputHold : public QObject {
public:
    explicit InputHold(QWidget* window);
    ~InputHold() override;

    // From now on, input to the window waits.
    void hold();
    // Hands on what waited, oldest first. Should it make the window busy again (hold() is
    // called meanwhile), the rest waits for the next release().
    void release();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inWindow(QObject* object) const;

    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };
    QWidget* window_;
    std::deque<Held> held_;
    bool holding_ = false;
    bool releasing_ = false;
    const QEvent* handingOn_ = nullptr; // the event being handed on just now
};

} // namespace morlaken
