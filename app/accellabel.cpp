/*
 * Draws a caption with its mnemonic underlined while the base label holds the text without "&",
 * and finds the access key in such a caption.
 */
#include "app/accellabel.h"

#include <QPainter>
#include <QStyle>

namespace morlaken {

AccelLabel::AccelLabel(const QString& caption, QWidget* parent)
    : QLabel(parent), caption_(caption) {
    QString plain = caption;
    plain.remove(QLatin1Char('&'));
    setText(plain); // for size hints and accessibility
    setFocusPolicy(Qt::NoFocus);
}

void AccelLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic,
                          palette(), isEnabled(), caption_, foregroundRole());
}

QChar accessKeyOf(const QString& caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != QLatin1Char('&'))
            continue;
        if (caption[i + 1] == QLatin1Char('&')) {
            // Steps over both halves of the pair: "A&&B&c" gives C, not "&" or B.
            ++i;
            continue;
        }
        return caption[i + 1].toUpper();
    }
    return {};
}

} // namespace morlaken
