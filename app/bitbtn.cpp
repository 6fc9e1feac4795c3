/*
 * Sets up a push button that leaves its access letter to the window, and sorts its key presses:
 * Enter clicks, a plain letter is emitted as letterTyped, the rest goes to QPushButton.
 */
#include "app/bitbtn.h"

#include <QIcon>
#include <QKeyEvent>

namespace morlaken {

BitBtn::BitBtn(const QString& caption, const QString& picture, QWidget* parent)
    : QPushButton(caption, parent) {
    // Must follow the caption, from which QPushButton has already made a shortcut; a later
    // setText() would make one again.
    setShortcut(QKeySequence()); // the window decides who owns a letter
    setAutoDefault(false);
    setDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    if (!picture.isEmpty())
        setIcon(QIcon(picture)); // Qt derives the grey picture for the disabled state
}

void BitBtn::keyPressEvent(QKeyEvent* event) {
    // Shift and the keypad flag do not count, so "A" and the keypad's Enter pass as plain keys.
    const auto mods = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    if (mods == Qt::NoModifier &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // A held Enter clicks once; its repeats are swallowed.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    const QString text = event->text();
    if (mods == Qt::NoModifier && text.size() == 1 && text.front().isLetter()) {
        emit letterTyped(text.front());
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace morlaken
