/*
 * Keeps a line edit's text a number in a range, with the text itself as the only store of the
 * value. Arrow presses and the Up and Down keys meet in stepBy(), which reads the text, adds,
 * clamps and writes it back. Typed keys are filtered before the base class sees them, while the
 * range is enforced on stepping and on leaving the field, so text out of range can stand during
 * typing.
 */
#include "app/spinedit.h"

#include "app/scaling.h"
#include "dummies/numberfield.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QToolButton>
#include <algorithm>

namespace morlaken {

namespace {

QToolButton* makeArrow(Qt::ArrowType type, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setArrowType(type);
    // Without focus of their own, the arrows leave the keyboard in the field, so a click on one
    // does not run focusOutEvent().
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
    b->setAutoRepeatDelay(SpinEdit::kRepeatDelayMs);
    b->setAutoRepeatInterval(SpinEdit::kRepeatIntervalMs);
    b->setCursor(Qt::ArrowCursor);
    return b;
}

} // namespace

SpinEdit::SpinEdit(int minValue, int maxValue, QWidget* parent)
    : QLineEdit(QStringLiteral("0"), parent), min_(minValue), max_(maxValue),
      up_(makeArrow(Qt::UpArrow, this)), down_(makeArrow(Qt::DownArrow, this)) {
    setMaxLength(4);
    setTextMargins(0, 0, arrowWidth(), 0);
    // An auto-repeating button emits pressed() at once and then at every repeat.
    connect(up_, &QToolButton::pressed, this, [this] { stepBy(1); });
    connect(down_, &QToolButton::pressed, this, [this] { stepBy(-1); });
    up_->setAccessibleName(QStringLiteral("Erhöhen"));
    down_->setAccessibleName(QStringLiteral("Verringern"));
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (QAccessible::isActive()) {
            QAccessibleValueChangeEvent event(this, value());
            QAccessible::updateAccessibility(&event);
        }
    });
}

int SpinEdit::arrowWidth() const {
    return scaledToScreen(*this, kArrowWidth);
}

int SpinEdit::value() const {
    return readFieldValue(text().toStdString(), min_, max_);
}

void SpinEdit::stepBy(int steps) {
    setText(QString::number(std::clamp(value() + steps, min_, max_)));
}

void SpinEdit::refuse() {
    QApplication::beep();
    emit refused();
}

bool SpinEdit::acceptsCharacter(QChar c) const {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
           c == QLatin1Char('-') || QString(c) == locale().decimalPoint();
}

void SpinEdit::keyPressEvent(QKeyEvent* event) {
    // Shift and the keypad flag are dropped so that a shifted sign or a keypad digit counts as
    // plain typing; with Ctrl or Alt held, the key goes on to QLineEdit.
    const auto mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (mods == Qt::NoModifier) {
            stepBy(event->key() == Qt::Key_Up ? 1 : -1);
            event->accept();
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        refuse();
        event->accept();
        return;
    default:
        break;
    }
    const QString text = event->text();
    const bool typesText = mods == Qt::NoModifier && !text.isEmpty() && text.front().isPrint();
    if (typesText) {
        // Typing replaces the selection, so its length is taken off first: with four characters
        // and two selected, one more gives 4 - 2 + 1 = 3 and passes; with none selected it gives 5
        // and is refused.
        if (!std::all_of(text.begin(), text.end(),
                         [this](QChar c) { return acceptsCharacter(c); }) ||
            (this->text().size() - selectedText().size() + text.size() > maxLength())) {
            refuse();
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    // Runs before the base handler, which can emit editingFinished, so that its receivers read the
    // clamped number. Text that does not parse stays as it is.
    const auto n = parseFieldNumber(text().toStdString());
    if (n && (*n < min_ || *n > max_))
        setText(QString::number(std::clamp<long long>(*n, min_, max_)));
    QLineEdit::focusOutEvent(event);
}

void SpinEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    const int frame = 2;
    const int inner = height() - 2 * frame;
    // An odd pixel goes to the lower arrow: a height of 25 leaves 21, split into 10 and 11.
    const int upHeight = inner / 2;
    const int arrow = arrowWidth();
    const int x = width() - frame - arrow;
    up_->setGeometry(x, frame, arrow, upHeight);
    down_->setGeometry(x, frame + upHeight, arrow, inner - upHeight);
}

} // namespace morlaken
