#pragma once

#include "work/folderlook.h"

#include <QClipboard>
#include <QLineEdit>
#include <functional>
#include <optional>

class QFileDialog;
class QToolButton;

namespace morlaken {

// The base directory field: a one-line edit with a browse button inside its right end. The
// button and F4 open a folder dialog; Enter is swallowed. `changed` is emitted once for every
// change of the text, whatever causes it.
//
// The dialog looks at the folder it starts in on the user-interface thread. So before it is
// made, a look in the background (FolderLook) asks the file system about the start folder
// and the folders above it, and the window waits for the answer a moment (kLookMs) with its
// event loop running. The dialog starts on the deepest of these folders
// that has answered, or in the user's home when none has: never on a share that does not
// answer. Esc meanwhile means no dialog; F4 or the button meanwhile starts no second one; a
// run begun meanwhile means no dialog either.
class DirectoryEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 18;
    static constexpr int kLookMs = 200;

    explicit DirectoryEdit(QWidget* parent);

    QString dialogTitle() const { return QStringLiteral("Select Directory"); }

    // Runs the prepared dialog and gives the chosen folder, or nothing for Cancel. The
    // default runs it modally; tests put their own user in its place.
    using DialogRunner = std::function<std::optional<QString>(QFileDialog&)>;
    void setDialogRunner(DialogRunner runner) { runner_ = std::move(runner); }
    // Asked before the look, again before the dialog is made and once more before a chosen
    // folder goes into the field: while it says no (the window is busy with a run), no dialog
    // opens and the field keeps its text. By default a dialog may always open.
    void setMayOpenDialog(std::function<bool()> mayOpen) { mayOpen_ = std::move(mayOpen); }

    // The folder the dialog is to start in: the text with one trailing '/' removed, or the
    // working directory for an empty text. It starts there once that has answered the look.
    QString browseStartFolder() const;
    void browse();

    QToolButton* browseButton() const { return button_; }
    // The browse button's width on this screen: kButtonWidth at 96 dpi, growing with the
    // logical dpi.
    int buttonWidth() const;

    // Where the dialog's frame (title bar and borders included) goes: its top-left corner,
    // for a frame of `frame` size beside the field that covers `field`, on the screen area
    // `screen` (all global). Just below the field; just above it when that does not fit; and
    // when neither fits, as low as the screen allows.
    static QPoint dialogFramePosition(const QRect& field, const QSize& frame, const QRect& screen);

    // Text taken from a paste or a drop: up to its first line break, as the field holds one line.
    static QString firstLine(const QString& text);

    // Where the frame of a dialog of `dialogSize`, framed by `frame`, goes beside this field.
    QPoint dialogPlace(const QSize& dialogSize, const QMargins& frame) const;

signals:
    void changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void pasteOneLine(QClipboard::Mode mode);
    // Where the dialog starts, once the look has answered or kLookMs have passed; nothing
    // when Esc was pressed meanwhile.
    std::optional<QString> answeringStartFolder();

    bool mayOpenDialog() const { return !mayOpen_ || mayOpen_(); }

    QToolButton* button_;
    DialogRunner runner_;
    std::function<bool()> mayOpen_;
    bool browsing_ = false;
    // The last look; while it is held by a share, a dialog asked for the same folder again
    // takes what it found so far instead of holding another thread.
    std::optional<work::FolderLook> look_;
};

} // namespace morlaken
