#include "app/directoryedit.h"

#include "app/bytetext.h"
#include "app/scaling.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace morlaken {

DirectoryEdit::DirectoryEdit(QWidget* parent) : QLineEdit(parent), button_(new QToolButton(this)) {
    button_->setIcon(QIcon(QStringLiteral(":/icons/folder.svg")));
    button_->setIconSize(QSize(scaledToScreen(*this, 12), scaledToScreen(*this, 11)));
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setCursor(Qt::ArrowCursor);
    button_->setAccessibleName(QStringLiteral("Verzeichnis wählen"));
    button_->setToolTip(QStringLiteral("Verzeichnis wählen (F4)"));
    setTextMargins(0, 0, buttonWidth(), 0);
    connect(button_, &QToolButton::clicked, this, &DirectoryEdit::browse);
    connect(this, &QLineEdit::textChanged, this, [this] { emit changed(); });
    runner_ = [](QFileDialog& dialog) -> std::optional<QString> {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    };
}

int DirectoryEdit::buttonWidth() const {
    return scaledToScreen(*this, kButtonWidth);
}

QString DirectoryEdit::browseStartFolder() const {
    QString folder = text();
    if (folder.isEmpty())
        return QDir::currentPath();
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

QPoint DirectoryEdit::dialogFramePosition(const QRect& field, const QSize& frame,
                                          const QRect& screen) {
    int y = field.bottom() + 1;
    if (y + frame.height() > screen.bottom() + 1) {
        const int above = field.top() - frame.height();
        y = above >= screen.top() ? above
                                  : std::max(screen.top(), screen.bottom() + 1 - frame.height());
    }
    const int x = std::clamp(field.left(), screen.left(),
                             std::max(screen.left(), screen.right() + 1 - frame.width()));
    return {x, y};
}

QString DirectoryEdit::firstLine(const QString& text) {
    qsizetype end = 0;
    while (end < text.size() && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
        ++end;
    return text.left(end);
}

QPoint DirectoryEdit::dialogPlace(const QSize& dialogSize, const QMargins& frame) const {
    const QRect field(mapToGlobal(QPoint(0, 0)), size());
    const QScreen* s = screen();
    const QRect avail = s ? s->availableGeometry() : QRect(0, 0, 1 << 14, 1 << 14);
    return dialogFramePosition(field, dialogSize.grownBy(frame), avail);
}

namespace {

// Places the dialog again once the window system has framed it, should the guess at the frame
// (the main window's) have been off, or the window system have put the frame elsewhere. Only
// just after the frame came: later the user may move the dialog where they like.
class FrameCorrection : public QObject {
public:
    static constexpr int kSettleMs = 2000;

    FrameCorrection(const DirectoryEdit& field, QFileDialog& dialog)
        : QObject(&dialog), field_(field), dialog_(dialog) {
        dialog.installEventFilter(this);
        // A frame's arrival brings no event of its own when the window stays where it is:
        // looked at now and then as well, until the correction is over.
        look_.setInterval(50);
        connect(&look_, &QTimer::timeout, this, [this] { correct(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
            if (watched == &dialog_) {
                if (!framed_.isValid())
                    look_.start();
                if (dialog_.windowHandle() && !windowWatched_) {
                    dialog_.windowHandle()->installEventFilter(this);
                    windowWatched_ = true;
                }
            }
            correct();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Expose:
        case QEvent::WindowActivate:
            correct();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void correct() {
        const QWindow* w = dialog_.windowHandle();
        if (!w || !dialog_.isVisible()) {
            look_.stop();
            return;
        }
        // Counted from the frame's arrival, which a busy window manager may take seconds for;
        // until then the guess stands.
        if (!framed_.isValid()) {
            if (w->frameMargins().top() <= 0)
                return;
            framed_.start();
        }
        if (framed_.elapsed() > kSettleMs) {
            look_.stop();
            return;
        }
        const QPoint wanted = field_.dialogPlace(dialog_.size(), w->frameMargins());
        if (dialog_.frameGeometry().topLeft() != wanted)
            dialog_.move(wanted);
    }

    const DirectoryEdit& field_;
    QFileDialog& dialog_;
    QElapsedTimer framed_;
    QTimer look_;
    bool windowWatched_ = false;
};

// Qt hands every window title to the window system with the application's display name
// appended: X11 gets it when the native window is made, Wayland's plugin when the window is
// shown (and at every later change). The dialog's title is to stand alone, so there is no
// display name while the dialog lives. Every other window's title is the display name itself,
// to which Qt appends nothing either way.
class PlainTitles {
public:
    PlainTitles() : displayName_(QGuiApplication::applicationDisplayName()) {
        QGuiApplication::setApplicationDisplayName(QString());
    }
    ~PlainTitles() { QGuiApplication::setApplicationDisplayName(displayName_); }
    PlainTitles(const PlainTitles&) = delete;
    PlainTitles& operator=(const PlainTitles&) = delete;

private:
    QString displayName_;
};

// Qt names a file by text that it turns into UTF-8 on the way to the file system, so the
// dialog cannot be shown a folder whose path is not UTF-8: it would start one level up, or
// further. Such a folder is shown to it under a name it can hold, a link to the folder in a
// private directory, for as long as the dialog lives; what is chosen under the link is named
// by the folder's own path again.
class FolderAlias {
public:
    explicit FolderAlias(const QString& folder) : folder_(folder) {
        const std::string bytes = bytesFromText(folder);
        if (QString::fromUtf8(bytes).toUtf8().toStdString() == bytes)
            return; // Qt can name it
        std::string dir =
            QFile::encodeName(QDir::tempPath()).toStdString() + "/morlaken-folder-XXXXXX";
        if (!::mkdtemp(dir.data()))
            return;
        dir_ = dir;
        // Under the folder's own name, as Qt shows it (a replacement character for each byte
        // that is not UTF-8).
        const std::string last = bytes.substr(bytes.rfind('/') + 1);
        const std::string link = dir + "/" + QString::fromUtf8(last).toUtf8().toStdString();
        if (::symlink(bytes.c_str(), link.c_str()) == 0) {
            link_ = link;
            alias_ = QString::fromUtf8(link);
        }
    }
    ~FolderAlias() {
        if (!link_.empty())
            ::unlink(link_.c_str());
        if (!dir_.empty())
            ::rmdir(dir_.c_str());
    }
    FolderAlias(const FolderAlias&) = delete;
    FolderAlias& operator=(const FolderAlias&) = delete;

    // The name to show the dialog.
    QString shown() const { return alias_.isEmpty() ? folder_ : alias_; }
    // The folder that `chosen` (a clean path from the dialog) names.
    QString original(const QString& chosen) const {
        if (alias_.isEmpty())
            return chosen;
        if (chosen == alias_)
            return folder_;
        if (chosen.startsWith(alias_ + QLatin1Char('/')))
            return folder_ + chosen.mid(alias_.size());
        return chosen;
    }

private:
    QString folder_;
    QString alias_;
    std::string dir_;
    std::string link_;
};

// Ends `loop` when Esc is pressed anywhere in the program: the user no longer wants the
// dialog that is on its way. The Esc goes nowhere else.
class EscapeEndsLoop : public QObject {
public:
    explicit EscapeEndsLoop(QEventLoop& loop) : loop_(loop) { qApp->installEventFilter(this); }
    bool pressed() const { return pressed_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const bool shortcut = event->type() == QEvent::ShortcutOverride;
        if ((!shortcut && event->type() != QEvent::KeyPress) ||
            static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape)
            return false;
        event->accept(); // not a shortcut: a key press, taken here
        if (!shortcut) {
            pressed_ = true;
            loop_.quit();
        }
        return true;
    }

private:
    QEventLoop& loop_;
    bool pressed_ = false;
};

} // namespace

std::optional<QString> DirectoryEdit::answeringStartFolder() {
    // The folder's own bytes, as the rest of the window names it.
    const std::string folder =
        bytesFromText(QDir::cleanPath(QDir::current().absoluteFilePath(browseStartFolder())));
    if (!look_ || look_->ended() || look_->folder() != folder)
        look_.emplace(folder);
    const work::FolderLook look = *look_; // this field may go while the loop runs
    if (!look.ended()) {
        QEventLoop loop;
        const EscapeEndsLoop escape(loop);
        QElapsedTimer waited;
        waited.start();
        QTimer tick;
        connect(&tick, &QTimer::timeout, &loop, [&] {
            if (look.ended() || waited.elapsed() >= kLookMs)
                loop.quit();
        });
        tick.start(5);
        loop.exec();
        if (escape.pressed())
            return std::nullopt;
    }
    const std::string answered = look.answered();
    return answered.empty() ? QDir::homePath() : textFromBytes(answered);
}

void DirectoryEdit::browse() {
    if (isReadOnly() || browsing_ || !mayOpenDialog())
        return; // the field takes no new text just now, or a dialog is on its way
    browsing_ = true;
    const QPointer<DirectoryEdit> alive(this);
    const auto done = qScopeGuard([&] {
        if (alive)
            browsing_ = false;
    });
    const bool shown = window()->isVisible();
    const std::optional<QString> start = answeringStartFolder();
    // Meanwhile the window may have been closed, or a run begun.
    if (!alive || !start || isReadOnly() || !mayOpenDialog() || (shown && !window()->isVisible()))
        return;
    const PlainTitles plainTitles; // outlive the dialog
    const FolderAlias startFolder(*start);
    QFileDialog dialog(window(), dialogTitle(), startFolder.shown());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.resize(QSize(480, 320).expandedTo(dialog.minimumSizeHint()));
    dialog.winId();
    // The window system frames the dialog as it frames the main window.
    const QWindow* main = window()->windowHandle();
    const QMargins guess = main ? main->frameMargins() : QMargins();
    dialog.move(dialogPlace(dialog.size(), guess)); // move() places a window's frame
    new FrameCorrection(*this, dialog);
    const std::optional<QString> chosen = runner_(dialog);
    if (chosen && !chosen->isEmpty() && mayOpenDialog()) {
        const QString path = startFolder.original(QDir::cleanPath(*chosen));
        if (path != text())
            setText(path);
    }
    setFocus(Qt::OtherFocusReason);
}

void DirectoryEdit::pasteOneLine(QClipboard::Mode mode) {
    const QString clip = firstLine(QGuiApplication::clipboard()->text(mode));
    if (!clip.isEmpty() || hasSelectedText())
        insert(clip); // one change of text, as a paste is
}

void DirectoryEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton && !isReadOnly() &&
        QGuiApplication::clipboard()->supportsSelection()) {
        deselect();
        pasteOneLine(QClipboard::Selection);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void DirectoryEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu's Paste, known by its name or by its text (translated in the same context).
    const QString pasteText = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
        if (action->objectName() != QLatin1String("edit-paste") &&
            action->text().section(QLatin1Char('\t'), 0, 0) != pasteText)
            continue;
        action->disconnect(this);
        connect(action, &QAction::triggered, this, [this] { pasteOneLine(QClipboard::Clipboard); });
    }
    menu->popup(event->globalPos());
}

void DirectoryEdit::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasText()) {
        QLineEdit::dropEvent(event);
        return;
    }
    QMimeData oneLine;
    oneLine.setText(firstLine(event->mimeData()->text()));
    QDropEvent copy(event->position(), event->possibleActions(), &oneLine, event->buttons(),
                    event->modifiers(), event->type());
    copy.setDropAction(event->dropAction());
    QLineEdit::dropEvent(&copy);
    event->setDropAction(copy.dropAction());
    event->setAccepted(copy.isAccepted());
}

void DirectoryEdit::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Paste && !isReadOnly()) {
        pasteOneLine(QClipboard::Clipboard);
        event->accept();
        return;
    }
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
    button_->setGeometry(width() - frame - buttonWidth(), frame, buttonWidth(),
                         height() - 2 * frame);
}

} // namespace morlaken
