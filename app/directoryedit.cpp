#include "app/directoryedit.h"

#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QScreen>
#include <QToolButton>
#include <algorithm>

namespace morlaken {

DirectoryEdit::DirectoryEdit(QWidget* parent) : QLineEdit(parent), button_(new QToolButton(this)) {
    button_->setIcon(QIcon(QStringLiteral(":/icons/folder.svg")));
    button_->setIconSize(QSize(12, 11));
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setCursor(Qt::ArrowCursor);
    setTextMargins(0, 0, kButtonWidth, 0);
    connect(button_, &QToolButton::clicked, this, &DirectoryEdit::browse);
    connect(this, &QLineEdit::textChanged, this, [this] { emit changed(); });
    runner_ = [](QFileDialog& dialog) -> std::optional<QString> {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    };
}

QString DirectoryEdit::browseStartFolder() const {
    QString folder = text();
    if (folder.isEmpty())
        return QDir::currentPath();
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

void DirectoryEdit::placeDialog(QFileDialog& dialog) const {
    dialog.resize(QSize(480, 320).expandedTo(dialog.minimumSizeHint()));
    const QPoint below = mapToGlobal(QPoint(0, height()));
    const QScreen* s = screen();
    const QRect avail = s ? s->availableGeometry() : QRect(0, 0, 1 << 14, 1 << 14);
    // Just below the field; just above it when that does not fit on the screen; and when
    // neither fits, as low as the screen allows.
    int y = below.y();
    if (y + dialog.height() > avail.bottom() + 1) {
        const int above = mapToGlobal(QPoint(0, 0)).y() - dialog.height();
        y = above >= avail.top() ? above : std::max(avail.top(), avail.bottom() + 1 - dialog.height());
    }
    const int x = std::clamp(below.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - dialog.width()));
    dialog.move(x, y);
}

void DirectoryEdit::browse() {
    QFileDialog dialog(window(), dialogTitle(), browseStartFolder());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::WindowModal);
    placeDialog(dialog);
    const std::optional<QString> chosen = runner_(dialog);
    if (chosen && !chosen->isEmpty()) {
        const QString path = QDir::cleanPath(*chosen);
        if (path != text())
            setText(path);
    }
    setFocus(Qt::OtherFocusReason);
}

void DirectoryEdit::keyPressEvent(QKeyEvent* event) {
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_F4 && mods == Qt::NoModifier) {
        browse();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept(); // one line only; Enter means nothing here
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void DirectoryEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    const int frame = 2;
    button_->setGeometry(width() - frame - kButtonWidth, frame, kButtonWidth, height() - 2 * frame);
}

} // namespace morlaken
