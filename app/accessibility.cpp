/*
 * Gives screen readers their view of the number field and the main window. accessibleInterfaceFor
 * is a factory for Qt: it takes a class name and an object, and a null answer leaves that object
 * to others. For a number field it builds an adapter that holds no state of its own, so each query
 * reads the live widget and each edit goes straight to it. Values, and the offsets used to select,
 * edit or place the caret, are clamped first, since a reader may send ones that do not fit the
 * present text.
 */
#include "app/accessibility.h"

#include "app/form1.h"
#include "app/spinedit.h"

#include <QAccessibleWidget>
#include <QFontMetrics>
#include <algorithm>

namespace morlaken {

namespace {

// A number field as a spin button: its value, its bounds, and a value that can be set; and,
// as Qt's own spin boxes offer it, its text with the caret and the selection, which can be
// edited, so that a screen reader echoes typed digits and lets the caret be reviewed.
class AccessibleSpinEdit : public QAccessibleWidget,
                           public QAccessibleValueInterface,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    explicit AccessibleSpinEdit(SpinEdit* field) : QAccessibleWidget(field, QAccessible::SpinBox) {}

    // Each interface is a base class with its own place inside the object, so the static_cast must
    // shift the pointer before it turns into void*. A plain "this" would make Qt call through the
    // wrong base.
    void* interface_cast(QAccessible::InterfaceType type) override {
        switch (type) {
        case QAccessible::ValueInterface:
            return static_cast<QAccessibleValueInterface*>(this);
        case QAccessible::TextInterface:
            return static_cast<QAccessibleTextInterface*>(this);
        case QAccessible::EditableTextInterface:
            return static_cast<QAccessibleEditableTextInterface*>(this);
        default:
            return QAccessibleWidget::interface_cast(type);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        s.focusable = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        // The content is given as the value only; name, description and the rest come from
        // QAccessibleWidget.
        if (t == QAccessible::Value)
            return field()->text();
        return QAccessibleWidget::text(t);
    }

    // Value.
    QVariant currentValue() const override { return field()->value(); }
    void setCurrentValue(const QVariant& value) override {
        // A value that is no number reads as 0 and is clamped like the rest: with bounds 1 to 99,
        // 0 becomes 1 and 250 becomes 99.
        const int v = std::clamp(value.toInt(), field()->minimum(), field()->maximum());
        field()->setText(QString::number(v));
    }
    QVariant maximumValue() const override { return field()->maximum(); }
    QVariant minimumValue() const override { return field()->minimum(); }
    QVariant minimumStepSize() const override { return 1; }

    // Text.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        // The one possible selection has index 0. Any other index, or no selection, leaves the
        // empty range 0 to 0. The end is exclusive: start 1 with length 2 gives 1 to 3.
        if (index == 0 && field()->hasSelectedText()) {
            *start = field()->selectionStart();
            *end = *start + field()->selectionLength();
        }
    }
    int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
    // The field holds a single selection, so adding one replaces the present one.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0)
            field()->deselect();
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0)
            return;
        start = bounded(start);
        end = bounded(end);
        // The field wants a length, not an end. A reversed range gives a negative length and
        // selects backwards: 3 to 1 in "1234" becomes start 3, length -2, with the caret left at
        // 1.
        field()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return field()->cursorPosition(); }
    void setCursorPosition(int position) override { field()->setCursorPosition(bounded(position)); }
    QString text(int start, int end) const override {
        start = bounded(start);
        end = bounded(end);
        // In "1234", 2 to 9 is cut to 2 to 4 and gives "34"; an empty or reversed range gives a
        // null string.
        return start < end ? field()->text().mid(start, end - start) : QString();
    }
    int characterCount() const override { return static_cast<int>(field()->text().size()); }
    QRect characterRect(int offset) const override {
        // The field holds at most four characters, which always fit: the text never scrolls.
        const QString text = field()->text();
        // The offset just after the last character has no character either and gets an empty
        // rectangle.
        if (offset < 0 || offset >= text.size())
            return {};
        const QFontMetrics metrics = field()->fontMetrics();
        const QRect contents = field()->rect().marginsRemoved(field()->textMargins());
        // The left edge lies after the width of all the text before the offset: for offset 2 in
        // "1234", after "12". The result is in screen coordinates.
        const int left = contents.left() + 2 + metrics.horizontalAdvance(text.left(offset));
        const int top = contents.top() + (contents.height() - metrics.height()) / 2;
        const QRect local(left, top, metrics.horizontalAdvance(text.at(offset)), metrics.height());
        return QRect(field()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return field()->cursorPositionAt(field()->mapFromGlobal(point));
    }
    void scrollToSubstring(int, int end) override { setCursorPosition(end); }
    // The whole text is reported as one run without attributes, whatever the offset.
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        (void)offset;
        return {};
    }

    // Editable text, kept to the field's four characters.
    void deleteText(int start, int end) override { replaceText(start, end, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    // Deleting and inserting come here too, as a replacement by nothing and as a replacement of an
    // empty range.
    void replaceText(int start, int end, const QString& text) override {
        start = bounded(start);
        // A reversed range becomes an insertion at start instead of a negative length.
        end = std::max(start, bounded(end));
        QString now = field()->text();
        now.replace(start, end - start, text);
        field()->setText(now);
        // Clamped against the text as it is after setText, which may be shorter than what was
        // passed in. Replacing 1 to 3 of "1234" by "9" gives "194" with the caret at 2.
        field()->setCursorPosition(bounded(start + static_cast<int>(text.size())));
    }

private:
    // The unchecked cast holds because the constructor accepts nothing but a SpinEdit.
    SpinEdit* field() const { return static_cast<SpinEdit*>(widget()); }
    int bounded(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

} // namespace

QAccessibleInterface* accessibleInterfaceFor(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    // Compared with the full meta-object name, namespace included: renaming the class without
    // changing this string would silently lose the spin button.
    if (className == QLatin1String("morlaken::SpinEdit"))
        return new AccessibleSpinEdit(static_cast<SpinEdit*>(object));
    if (className == QLatin1String("morlaken::TForm1"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

} // namespace morlaken
