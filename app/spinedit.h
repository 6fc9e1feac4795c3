#pragma once

#include <QLineEdit>

class QToolButton;

namespace morlaken {

// A number field: a line edit with two small arrow buttons inside its right end. Typing
// accepts digits, the signs and the locale's decimal separator, up to four characters; the
// arrows and the Up and Down keys step within the range, and leaving the field brings a number
// outside the range to the nearer bound.
class SpinEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kArrowWidth = 15;
    static constexpr int kRepeatDelayMs = 400;
    static constexpr int kRepeatIntervalMs = 100;

    SpinEdit(int minValue, int maxValue, QWidget* parent);

    // The value a handler reads now, from the text as it stands.
    int value() const;
    int minimum() const { return min_; }
    int maximum() const { return max_; }
    void stepBy(int steps);

    // The arrows' width on this screen: kArrowWidth at 96 dpi, growing with the logical dpi.
    int arrowWidth() const;

    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

signals:
    // A key was refused (with a beep).
    void refused();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refuse();
    bool acceptsCharacter(QChar c) const;

    int min_;
    int max_;
    QToolButton* up_;
    QToolButton* down_;
};

} // namespace morlaken
