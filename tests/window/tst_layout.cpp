// The main window's layout: places and sizes, texts, pictures, tab order, access keys and the
// behaviour of the number and directory fields.

#include "app/accellabel.h"
#include "app/bitbtn.h"
#include "app/directoryedit.h"
#include "app/spinedit.h"
#include "dummies/dummies.h"
#include "windowtest.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeView>

using namespace morlaken;
using namespace morlaken::test;

// Opens the real main window on an empty base directory and checks its geometry, texts and icons,
// then drives it with synthetic keys and mouse events. init() builds a new, active window before
// each test or table row, and cleanup() closes it and empties the directory, so no row sees files
// or field texts of an earlier one. The _data methods fill the table from which the method of the
// same name fetches its row. Where a key starts work on files, the test waits with settle() before
// it looks at the directory.
class TestLayout : public QObject {
    Q_OBJECT

    TempDir program_;
    // Lives as long as the test object, so the same path serves each test in turn; cleanup() has
    // to empty it.
    TempDir base_;
    std::unique_ptr<TForm1> form_;

    template <class T = QWidget> T* child(const char* name) const {
        return form_->findChild<T*>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase() { initApplication(); }

    // The settings file must be written before the form is opened on program_, so that the window
    // starts with base_ as its directory.
    void init() {
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + base_.path() + "\n");
        form_ = openForm(program_);
        form_->show();
        // QApplication::focusWidget() gives a widget only while a window of the program is active,
        // and the focus and key tests build on it.
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QVERIFY(settle(*form_));
    }
    // The window goes first, so that it does not work on a directory that is being removed. The
    // directory is then made again under the same path, as base_ goes on naming it.
    void cleanup() {
        form_.reset();
        std::filesystem::remove_all(base_.path());
        std::filesystem::create_directory(base_.path());
    }

    void windowIsFixedAt342By430() {
        // The font is set in points and the places are in pixels. At another resolution 8 points
        // would take a different number of pixels, so the figures below hold for 96 dpi.
        QCOMPARE(form_->logicalDpiX(), 96);
        QCOMPARE(form_->size(), QSize(342, 430));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(form_->minimumSize(), form_->maximumSize());
        const auto flags = form_->windowFlags();
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QCOMPARE(form_->font().pointSize(), 8);
    }

    // Rectangles are relative to the parent widget, not to the window. bCreate at (248, 32) inside
    // GroupBox3 at (8, 8) therefore stands at (256, 40) in the window. Moving a group box changes
    // its own row and leaves those of its children as they are.
    void controlsStandWhereTheLayoutPutsThem_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        // clang-format off
        QTest::newRow("bExit") << "bExit" << "Form1" << QRect(256, 400, 75, 25) << "Schließen";
        QTest::newRow("GroupBox1") << "GroupBox1" << "Form1" << QRect(8, 152, 329, 241) << " Verzeichnisinformation ";
        QTest::newRow("GroupBox2") << "GroupBox2" << "Form1" << QRect(8, 80, 329, 65) << " Löschen ";
        QTest::newRow("GroupBox3") << "GroupBox3" << "Form1" << QRect(8, 8, 329, 65) << " Erzeugen ";
        QTest::newRow("Label1") << "Label1" << "GroupBox3" << QRect(8, 16, 81, 13) << "&Von";
        QTest::newRow("Label2") << "Label2" << "GroupBox3" << QRect(104, 16, 81, 13) << "&Bis";
        QTest::newRow("sCreateFrom") << "sCreateFrom" << "GroupBox3" << QRect(8, 32, 81, 22) << "0";
        QTest::newRow("sCreateTo") << "sCreateTo" << "GroupBox3" << QRect(104, 32, 81, 22) << "0";
        QTest::newRow("bCreate") << "bCreate" << "GroupBox3" << QRect(248, 32, 75, 25) << "&Erzeugen";
        QTest::newRow("Label3") << "Label3" << "GroupBox2" << QRect(8, 16, 81, 13) << "&Von";
        QTest::newRow("Label4") << "Label4" << "GroupBox2" << QRect(104, 16, 81, 13) << "&Bis";
        QTest::newRow("sDelFrom") << "sDelFrom" << "GroupBox2" << QRect(8, 32, 81, 22) << "0";
        QTest::newRow("sDelTo") << "sDelTo" << "GroupBox2" << QRect(104, 32, 81, 22) << "0";
        QTest::newRow("bDelete") << "bDelete" << "GroupBox2" << QRect(248, 32, 75, 25) << "&Löschen";
        QTest::newRow("BaseDirLabel") << "BaseDirLabel" << "GroupBox1" << QRect(8, 19, 281, 13) << "&Basisverzeichnis";
        QTest::newRow("BaseDir") << "BaseDir" << "GroupBox1" << QRect(8, 36, 281, 21) << "";
        QTest::newRow("bReload") << "bReload" << "GroupBox1" << QRect(296, 36, 25, 21) << "";
        QTest::newRow("TheList") << "TheList" << "GroupBox1" << QRect(8, 64, 313, 169) << "";
        // clang-format on
    }
    void controlsStandWhereTheLayoutPutsThem() {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QWidget* w = form_->findChild<QWidget*>(name);
        QVERIFY(w);
        QCOMPARE(w->parentWidget()->objectName(), parent);
        QCOMPARE(w->geometry(), geometry);
        // The type of the widget decides where its text is read. A widget of none of these four
        // types has just its parent and place checked, and its text column stays empty in the
        // table.
        if (auto* b = qobject_cast<QPushButton*>(w))
            QCOMPARE(b->text(), text);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            QCOMPARE(g->title(), text);
        else if (auto* l = qobject_cast<AccelLabel*>(w))
            QCOMPARE(l->caption(), text);
        else if (auto* s = qobject_cast<SpinEdit*>(w))
            QCOMPARE(s->text(), text);
    }

    void buttonsListAndPictures() {
        for (BitBtn* b : {form_->bExit, form_->bCreate, form_->bDelete, form_->bReload}) {
            QVERIFY2(!b->icon().isNull(), qPrintable(b->objectName()));
            QVERIFY(!b->isDefault());
            QVERIFY(!b->autoDefault());
            // An icon that is not null can still have no picture to give, so the pixmap is asked
            // for as well.
            QVERIFY2(!b->icon().pixmap(16, 16).isNull(), qPrintable(b->objectName()));
        }
        QCOMPARE(form_->bReload->toolTip(), QStringLiteral("Aktualisieren"));
        QVERIFY(form_->bExit->toolTip().isEmpty());
        QVERIFY(form_->bCreate->toolTip().isEmpty());

        QTreeView* list = form_->TheList;
        QVERIFY(list->isHeaderHidden());
        QCOMPARE(list->columnWidth(0), 290);
        QCOMPARE(list->model()->headerData(0, Qt::Horizontal).toString(),
                 QStringLiteral("Filename"));
        QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(list->iconSize(), QSize(16, 16));
        QCOMPARE(form_->BaseDir->browseButton()->width(), 18);
        QVERIFY(!form_->BaseDir->browseButton()->icon().isNull());
        QCOMPARE(form_->sCreateFrom->upButton()->width(), 15);
    }

    // An image that is fully transparent would pass the test for hard edges, so the opaque pixels
    // are counted too: more than 30 of the 256 must be drawn.
    void listIconsAre16By16WithHardEdgedTransparency() {
        QCOMPARE(form_->myImages.size(), 2);
        for (const QIcon& icon : form_->myImages) {
            const QImage img = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
            // QIcon::pixmap() may return less than the size asked for but does not scale a picture
            // up, so this catches an icon that holds only a smaller one.
            QCOMPARE(img.size(), QSize(16, 16));
            int drawn = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int a = qAlpha(img.pixel(x, y));
                    QVERIFY2(a == 0 || a == 255, "partly transparent pixel");
                    drawn += a == 255;
                }
            QVERIFY(drawn > 30);
        }
        // The dummy icon: red-orange circle with a white exclamation mark in columns 6 to 8.
        const QImage dummy = form_->myImages[1].pixmap(16, 16).toImage();
        // Column 7 is white at rows 4 and 11 but red-orange at row 9, which shows the gap inside
        // the exclamation mark. The pixel at (3, 8) lies in the circle beside it.
        QCOMPARE(QColor(dummy.pixel(7, 4)), QColor(Qt::white));
        QCOMPARE(QColor(dummy.pixel(7, 11)), QColor(Qt::white));
        QCOMPARE(QColor(dummy.pixel(7, 9)), QColor(0xFF, 0x33, 0x00));
        QCOMPARE(QColor(dummy.pixel(3, 8)), QColor(0xFF, 0x33, 0x00));
    }

    // The focus starts on bExit, the last stop, so the first Tab wraps round to BaseDir. The tenth
    // Tab comes back to bExit, which closes the ring. Each key goes to the widget that has the
    // focus at that moment, so one wrong stop shows up at once.
    void initialFocusAndTabOrder() {
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->bExit));
        const QList<QWidget*> expected = {
            form_->BaseDir, form_->bReload,     form_->TheList,   form_->sDelFrom, form_->sDelTo,
            form_->bDelete, form_->sCreateFrom, form_->sCreateTo, form_->bCreate,  form_->bExit};
        for (QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget()->objectName(), next->objectName());
        }
    }

    // V and B each stand in several labels. Alt+V reaches sDelFrom rather than sCreateFrom, and
    // Alt+B reaches BaseDir rather than sDelTo or sCreateTo, as the winners come first in the tab
    // order. The second round proves that a repeated key does not move on to the next holder of
    // the letter.
    void accessKeysFollowTheFirstHolder() {
        QTest::keyClick(form_.get(), Qt::Key_V, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->sDelFrom));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_B, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->BaseDir));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->sDelFrom));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_B, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->BaseDir));
    }

    // The bare letter is tried only with the focus on a button. In the text fields a letter
    // without Alt is input, not an access key.
    void buttonAccessKeysClickWithoutMovingTheFocus_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("withAlt");
        QTest::newRow("Alt from a number field") << "sDelTo" << true;
        QTest::newRow("Alt from the directory field") << "BaseDir" << true;
        QTest::newRow("Alt from the close button") << "bExit" << true;
        QTest::newRow("bare letter on the close button") << "bExit" << false;
        QTest::newRow("bare letter on the reload button") << "bReload" << false;
    }
    // E is the access key of bCreate and L that of bDelete. The range 1 to 2 makes two files, and
    // the range 2 to 2 then removes just the second, so the files show which button was clicked
    // and that it read its own fields.
    void buttonAccessKeysClickWithoutMovingTheFocus() {
        QFETCH(QString, focus);
        QFETCH(bool, withAlt);
        QWidget* target = form_->findChild<QWidget*>(focus);
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        form_->sCreateFrom->setText("1");
        form_->sCreateTo->setText("2");
        const auto mods = withAlt ? Qt::AltModifier : Qt::NoModifier;
        QTest::keyClick(target, Qt::Key_E, mods);
        // The run may still be going on when keyClick() returns, so the files are looked for after
        // settle().
        QVERIFY(settle(*form_));
        QVERIFY(exists(base_.file("Image0001.jpg")));
        QVERIFY(exists(base_.file("Image0002.jpg")));
        QCOMPARE(QApplication::focusWidget(), target);
        form_->sDelFrom->setText("2");
        form_->sDelTo->setText("2");
        QTest::keyClick(target, Qt::Key_L, mods);
        QVERIFY(settle(*form_));
        QVERIFY(!exists(base_.file("Image0002.jpg")));
        QVERIFY(exists(base_.file("Image0001.jpg")));
        QCOMPARE(QApplication::focusWidget(), target);
    }

    void enterAndSpaceClickTheFocusedButton_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    // The range 7 to 7 gives exactly one file, whose presence proves the click. Return and keypad
    // Enter are different key codes in Qt, hence a row for each.
    void enterAndSpaceClickTheFocusedButton() {
        QFETCH(int, key);
        form_->sCreateFrom->setText("7");
        form_->sCreateTo->setText("7");
        form_->bCreate->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->bCreate));
        QTest::keyClick(form_->bCreate, Qt::Key(key));
        QVERIFY(settle(*form_));
        QVERIFY(exists(base_.file("Image0007.jpg")));
    }

    // The filter judges single characters and the length, not whether the result is a number:
    // "-+1" and "1.5" get through. Each refused key gives one refusal, so "1a2b" leaves "12" and
    // counts 2. A typed "$" is refused, although the field understands hex numbers set by the
    // program.
    void numberFieldKeyFilter_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("refused");
        QTest::newRow("digits") << "123"
                                << "123" << 0;
        QTest::newRow("signs") << "-+1"
                               << "-+1" << 0;
        QTest::newRow("decimal separator") << "1.5"
                                           << "1.5" << 0;
        QTest::newRow("letters refused") << "1a2b"
                                         << "12" << 2;
        QTest::newRow("blank refused") << "1 2"
                                       << "12" << 1;
        QTest::newRow("fifth character refused") << "12345"
                                                 << "1234" << 1;
        QTest::newRow("other punctuation") << "$x,/"
                                           << "" << 4;
    }
    void numberFieldKeyFilter() {
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(int, refused);
        SpinEdit* field = form_->sCreateFrom;
        // The field starts with "0", which would take one of the four places and make the fourth
        // digit the refused one.
        field->clear();
        field->setFocus();
        QSignalSpy refusals(field, &SpinEdit::refused);
        QTest::keyClicks(field, typed);
        QCOMPARE(field->text(), text);
        QCOMPARE(refusals.count(), refused);
    }

    void numberFieldRefusesEnterAndKeepsEditingKeys() {
        SpinEdit* field = form_->sDelTo;
        field->setFocus();
        // setText() leaves the cursor at the end. Backspace therefore takes the 2, and after Home,
        // Delete takes the 1, which empties the field. The refusal count stays at the 1 that
        // Return caused.
        field->setText("12");
        QSignalSpy refusals(field, &SpinEdit::refused);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(refusals.count(), 1);
        QCOMPARE(field->text(), QStringLiteral("12"));
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Home);
        QTest::keyClick(field, Qt::Key_Delete);
        QCOMPARE(field->text(), QString());
        QCOMPARE(refusals.count(), 1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
    }

    // A step reads the text as a number, moves by one and holds the result within 0 to 9999. From
    // -7, down lands on 0. Text that is no number counts as 0, so "ab" goes up to 1. "$10" is 16
    // and goes up to 17, written in decimal.
    void numberFieldStepsWithinItsRange_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("result");
        QTest::newRow("up") << "5" << int(Qt::Key_Up) << "6";
        QTest::newRow("down") << "5" << int(Qt::Key_Down) << "4";
        QTest::newRow("up at the top") << "9999" << int(Qt::Key_Up) << "9999";
        QTest::newRow("down at the bottom") << "0" << int(Qt::Key_Down) << "0";
        QTest::newRow("down below the range") << "-7" << int(Qt::Key_Down) << "0";
        QTest::newRow("up from no number") << "ab" << int(Qt::Key_Up) << "1";
        QTest::newRow("up from hex") << "$10" << int(Qt::Key_Up) << "17";
    }
    void numberFieldStepsWithinItsRange() {
        QFETCH(QString, start);
        QFETCH(int, key);
        QFETCH(QString, result);
        SpinEdit* field = form_->sCreateTo;
        field->setFocus();
        field->setText(start);
        QTest::keyClick(field, Qt::Key(key));
        QCOMPARE(field->text(), result);
        // The key has already changed the text, so the start value is put back before the arrow
        // button has to give the same result.
        field->setText(start);
        QTest::mouseClick(key == Qt::Key_Up ? field->upButton() : field->downButton(),
                          Qt::LeftButton);
        QCOMPARE(field->text(), result);
    }

    // The press gives 1 at once, the first repeat follows after 400 ms and the next ones every 100
    // ms. The value 4 is thus due after about 600 ms, and 3000 ms leaves room for a slow machine.
    void arrowHeldDownRepeats() {
        SpinEdit* field = form_->sDelFrom;
        field->setText("0");
        QCOMPARE(field->upButton()->autoRepeatDelay(), 400);
        QCOMPARE(field->upButton()->autoRepeatInterval(), 100);
        QTest::mousePress(field->upButton(), Qt::LeftButton);
        QCOMPARE(field->text(), QStringLiteral("1")); // the first step comes at once
        QTRY_VERIFY_WITH_TIMEOUT(field->value() >= 4, 3000);
        QTest::mouseRelease(field->upButton(), Qt::LeftButton);
        const int held = field->value();
        // The wait spans three repeat intervals, so a repeat still going on after the release
        // would change the value within it.
        QVERIFY(!QTest::qWaitFor([&] { return field->value() != held; }, 300));
    }

    // A number inside the range keeps its spelling: "$FF" is 255 and is not rewritten in decimal.
    // "-$A" is -10 and becomes 0. Text that is no whole number stays as typed, unlike in a step,
    // where it counts as 0.
    void leavingTheFieldBringsANumberIntoRange_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::newRow("below") << "-5"
                               << "0";
        QTest::newRow("inside") << "42"
                                << "42";
        QTest::newRow("hex inside") << "$FF"
                                    << "$FF";
        QTest::newRow("hex below") << "-$A"
                                   << "0";
        QTest::newRow("no number keeps its text") << "1.5"
                                                  << "1.5";
        QTest::newRow("lone sign") << "-"
                                   << "-";
    }
    void leavingTheFieldBringsANumberIntoRange() {
        QFETCH(QString, typed);
        QFETCH(QString, after);
        SpinEdit* field = form_->sCreateFrom;
        field->setFocus();
        // The correction comes with the loss of focus, so the field must really have the focus
        // before Tab takes it away.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        // Set by the program, as the key filter would refuse the "$" of the hex rows.
        field->setText(typed);
        QTest::keyClick(field, Qt::Key_Tab);
        QTRY_VERIFY(!field->hasFocus());
        QCOMPARE(field->text(), after);
    }

    void directoryFieldRaisesOneChangePerChangeOfText() {
        DirectoryEdit* field = form_->BaseDir;
        QSignalSpy changes(field, &DirectoryEdit::changed);
        field->setText(field->text());
        QCOMPARE(changes.count(), 0);
        field->setFocus();
        field->selectAll();
        // The first key replaces the selected path. That is one change, not a removal and an
        // insertion, so three keys give 3.
        QTest::keyClicks(field, "/tm");
        QCOMPARE(changes.count(), 3);
        QTest::keyClick(field, Qt::Key_Backspace);
        QCOMPARE(changes.count(), 4);
        // Enter, with or without Ctrl, must neither change the text nor report a change.
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(changes.count(), 4);
        QCOMPARE(field->text(), QStringLiteral("/t"));
        QApplication::clipboard()->setText(QStringLiteral("mp/x"));
        // The cursor stands behind "/t", so the pasted "mp/x" completes "/tmp/x". Four characters
        // arrive as one change, and the undo that follows is one change too.
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field->text(), QStringLiteral("/tmp/x"));
        QCOMPARE(changes.count(), 5);
        QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(changes.count(), 6);
        field->setText(QStringLiteral("/TMP/X"));
        QCOMPARE(changes.count(), 7);
    }

    // A path copied with its line end, as a terminal or a text file gives it, must not leave
    // an invisible line break in the one-line field. Each way in is one change of text.
    void pastedOrDroppedTextKeepsItsFirstLine_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        // Each of the four ways in meets the same five texts, which makes 20 rows. The text ends
        // at the first LF or CR, whichever comes first, and what follows is dropped: "/a\n/b\n"
        // gives "/a".
        for (const char* way : {"Ctrl+V", "Shift+Insert", "context menu", "drop"}) {
            const QString w = QString::fromLatin1(way);
            QTest::addRow("%s, trailing LF", way) << w << "/home/anna/Bilder\n"
                                                  << "/home/anna/Bilder";
            QTest::addRow("%s, CRLF", way) << w << "/home/anna/Bilder\r\n"
                                           << "/home/anna/Bilder";
            QTest::addRow("%s, break in the middle", way) << w << "/a\n/b\n"
                                                          << "/a";
            QTest::addRow("%s, lone CR", way) << w << "/a\r/b"
                                              << "/a";
            QTest::addRow("%s, one line", way) << w << "/c"
                                               << "/c";
        }
    }
    void pastedOrDroppedTextKeepsItsFirstLine() {
        QFETCH(QString, way);
        QFETCH(QString, given);
        QFETCH(QString, expected);
        DirectoryEdit* field = form_->BaseDir;
        field->setText(QStringLiteral("/alt"));
        field->setFocus();
        field->selectAll();
        // The spy is set up after the field has been filled, so it counts nothing but the paste or
        // drop.
        QSignalSpy changes(field, &DirectoryEdit::changed);
        if (way == QLatin1String("drop")) {
            QMimeData data;
            data.setText(given);
            QDropEvent drop(QPointF(field->rect().center()), Qt::CopyAction, &data, Qt::LeftButton,
                            Qt::NoModifier);
            // Straight to the field: without a drag under way the application would not pass it on.
            static_cast<QObject*>(field)->event(&drop);
            // A drop inserts at the drop point and leaves the selected text alone, where a paste
            // replaces it. The centre of the field lies to the right of the short "/alt", so the
            // new text is appended.
            QCOMPARE(field->text(), QStringLiteral("/alt") + expected);
        } else {
            QApplication::clipboard()->setText(given);
            if (way == QLatin1String("Ctrl+V")) {
                QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            } else if (way == QLatin1String("Shift+Insert")) {
                QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
            } else {
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                                            field->mapToGlobal(QPoint(5, 5)));
                QApplication::sendEvent(field, &menuEvent);
                QMenu* menu = nullptr;
                // The menu may open only after the event has been handled, so each try asks anew
                // for the active popup and keeps it in menu.
                QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) !=
                            nullptr);
                QAction* paste = nullptr;
                // The label is translated in the same context as the menu's own entries, so it
                // matches in any language. The comparison is with the start only, as the entry's
                // text can carry its shortcut behind the label.
                for (QAction* a : menu->actions())
                    if (a->text().startsWith(QLineEdit::tr("&Paste")))
                        paste = a;
                QVERIFY(paste);
                paste->trigger();
                // trigger() runs the action without closing the menu, and an open popup would go
                // on taking the input.
                menu->close();
            }
            QCOMPARE(field->text(), expected);
        }
        QCOMPARE(changes.count(), 1);
    }

    // Cutting to the first line belongs to pasting and dropping. A line feed is legal in a Unix
    // path, so a path set through setText() has to come back unchanged.
    void programWriteOfALineBreakIsLeftAsItIs() {
        form_->BaseDir->setText(QStringLiteral("/a\n/b"));
        QCOMPARE(form_->BaseDir->text(), QStringLiteral("/a\n/b"));
    }

    // The runner stands in for the real dialog, and its empty result leaves no folder to take
    // over. The counts are compared without waiting, so the runner must have been called by the
    // time keyClick() and mouseClick() return. It refers to the local counter, so it must not be
    // called once this method has ended; cleanup() then destroys the form.
    void f4AndTheButtonOpenTheBrowser() {
        int opened = 0;
        form_->BaseDir->setDialogRunner([&opened](QFileDialog&) -> std::optional<QString> {
            ++opened;
            return std::nullopt;
        });
        form_->BaseDir->setFocus();
        QTest::keyClick(form_->BaseDir, Qt::Key_F4);
        QCOMPARE(opened, 1);
        QTest::mouseClick(form_->BaseDir->browseButton(), Qt::LeftButton);
        QCOMPARE(opened, 2);
        // The click on the browse button must not take the focus out of the field.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->BaseDir));
    }
};

QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
