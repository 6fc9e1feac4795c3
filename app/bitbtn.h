#pragma once

#include <QPushButton>

namespace morlaken {

// A push button with a picture left of its caption. Its access key is handled by the window,
// so the caption's "&" only underlines the letter here. Enter and Space click it; a letter
// typed while it has the focus is handed to the window as an access key.
class BitBtn : public QPushButton {
    Q_OBJECT
public:
    BitBtn(const QString& caption, const QString& picture, QWidget* parent);

signals:
    void letterTyped(QChar letter);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace morlaken
