#pragma once

#include <QLabel>

namespace morlaken {

// A label whose caption underlines the letter after "&" without claiming it as a shortcut:
// the window decides which control a letter reaches.
class AccelLabel : public QLabel {
    Q_OBJECT
public:
    AccelLabel(const QString& caption, QWidget* parent);
    QString caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
};

// The access key of a caption: the character after the first single "&", upper-cased; null
// when there is none.
QChar accessKeyOf(const QString& caption);

} // namespace morlaken
