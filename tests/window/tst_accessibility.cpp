// What a screen reader learns of the window, through Qt's accessibility interfaces; Qt's own
// texts in German; the list icons at higher device pixel ratios.

#include "app/accellabel.h"
#include "app/bitbtn.h"
#include "app/directoryedit.h"
#include "app/spinedit.h"
#include "windowtest.h"

#include <QAccessible>
#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeView>
#include <cmath>

using namespace morlaken;
using namespace morlaken::test;

namespace {

// The interface belongs to Qt's accessibility cache, so callers must not delete it. A null object
// gives a null interface, which is why tests that look a widget up by name check the result first.
QAccessibleInterface* a11y(QObject* o) {
    return QAccessible::queryAccessibleInterface(o);
}

// The objects that the interface names as its labels.
QList<QObject*> labelsOf(QAccessibleInterface* iface) {
    QList<QObject*> out;
    for (const auto& [other, relation] : iface->relations(QAccessible::Label))
        out << other->object();
    return out;
}

// Reduces a button, label or menu text to its words: what follows a tab, where a menu shows the
// shortcut, is cut off, then the mnemonic marks go. "&Undo\tCtrl+Z" becomes "Undo".
QString plain(QString s) {
    return s.section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
}

} // namespace

// Each test function, and each data row, runs between init() and cleanup() with a newly opened
// form. The two directories last for the whole run and init() writes the same files into them
// again, so a test that added files to them would change what later tests see in the list.
class TestAccessibility : public QObject {
    Q_OBJECT

    TempDir program_;
    TempDir base_;
    // Declared after the directories, so it is destroyed before them. cleanup() normally closes
    // the form earlier, at the end of each test.
    std::unique_ptr<TForm1> form_;

private slots:
    void initTestCase() { initApplication(); }
    void init() {
        // One file of each kind the list tells apart: the empty one is shown as "Dummy", the one
        // with content as "Bild". The row test expects exactly these two.
        base_.write("Image0001.jpg", "");
        base_.write("Urlaub.jpg", "JFIF");
        // Has to be written before openForm(), so that the form starts in base_ with its two
        // files.
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + base_.path() + "\n");
        form_ = openForm(program_);
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QVERIFY(settle(*form_));
    }
    // Translations are installed for the whole application and outlive the form. Going back to
    // English keeps a test that installed German from changing the texts the next one sees.
    void cleanup() {
        form_.reset();
        installQtTranslations(QLocale(QLocale::English));
    }

    void windowIsAFrameNamedByTheTitle() {
        QAccessibleInterface* w = a11y(form_.get());
        QCOMPARE(w->role(), QAccessible::Window);
        QCOMPARE(w->text(QAccessible::Name), QStringLiteral("Norva Dummy Bilder Verwaltung"));
    }

    // The names are what is read out, so they carry no mnemonic mark: bCreate's text is
    // "&Erzeugen", its expected name "Erzeugen". The roles travel as int to fit a plain test
    // column.
    void controlsHaveTheirNamesAndRoles_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");
        QTest::newRow("Erzeugen group") << "GroupBox3"
                                        << "Erzeugen" << int(QAccessible::Grouping);
        QTest::newRow("Löschen group") << "GroupBox2"
                                       << "Löschen" << int(QAccessible::Grouping);
        QTest::newRow("directory group") << "GroupBox1"
                                         << "Verzeichnisinformation" << int(QAccessible::Grouping);
        QTest::newRow("directory field") << "BaseDir"
                                         << "Basisverzeichnis" << int(QAccessible::EditableText);
        QTest::newRow("reload") << "bReload"
                                << "Aktualisieren" << int(QAccessible::Button);
        QTest::newRow("create") << "bCreate"
                                << "Erzeugen" << int(QAccessible::Button);
        QTest::newRow("delete") << "bDelete"
                                << "Löschen" << int(QAccessible::Button);
        QTest::newRow("close") << "bExit"
                               << "Schließen" << int(QAccessible::Button);
        QTest::newRow("list") << "TheList"
                              << "Dateien" << int(QAccessible::Tree);
    }
    void controlsHaveTheirNamesAndRoles() {
        QFETCH(QString, object);
        QFETCH(QString, name);
        QFETCH(int, role);
        // A wrong object name makes findChild() return null, and so the interface too; the check
        // below then fails the row instead of crashing on it.
        QAccessibleInterface* iface = a11y(form_->findChild<QWidget*>(object));
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(int(iface->role()), role);
    }

    // The button's accessible name is given in full words, while the key that opens the dialog is
    // told by the tooltip only. The reload button's tooltip is compared whole, as it has the same
    // wording as its accessible name.
    void browseButtonIsNamedAndItsTooltipNamesF4() {
        QToolButton* browse = form_->BaseDir->browseButton();
        QAccessibleInterface* iface = a11y(browse);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Verzeichnis wählen"));
        QCOMPARE(iface->role(), QAccessible::Button);
        QVERIFY(browse->toolTip().contains(QStringLiteral("F4")));
        QCOMPARE(form_->bReload->toolTip(), QStringLiteral("Aktualisieren"));
    }

    void directoryFieldIsLabelledByItsLabel() {
        // Its group box labels it too, as Qt reports for every control in a group.
        QVERIFY(labelsOf(a11y(form_->BaseDir)).contains(form_->BaseDirLabel));
    }

    // "Von" and "Bis" each occur twice in the window, so the name alone would not show that a
    // field is tied to the right label. The label column names the label object that must be among
    // the field's relations.
    void numberFieldsAreSpinButtonsWithValues_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("name");
        QTest::newRow("create from") << "sCreateFrom"
                                     << "Label1"
                                     << "Von";
        QTest::newRow("create to") << "sCreateTo"
                                   << "Label2"
                                   << "Bis";
        QTest::newRow("delete from") << "sDelFrom"
                                     << "Label3"
                                     << "Von";
        QTest::newRow("delete to") << "sDelTo"
                                   << "Label4"
                                   << "Bis";
    }
    // Follows the value both ways: text set in the widget must show up in the interface, and a
    // value set through the interface must show up in the widget.
    void numberFieldsAreSpinButtonsWithValues() {
        QFETCH(QString, field);
        QFETCH(QString, label);
        QFETCH(QString, name);
        auto* spin = form_->findChild<SpinEdit*>(field);
        QAccessibleInterface* iface = a11y(spin);
        QCOMPARE(iface->role(), QAccessible::SpinBox);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QVERIFY(labelsOf(iface).contains(form_->findChild<QWidget*>(label)));
        QAccessibleValueInterface* value = iface->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->minimumValue().toInt(), 0);
        QCOMPARE(value->maximumValue().toInt(), 9999);
        spin->setText(QStringLiteral("12"));
        QCOMPARE(value->currentValue().toInt(), 12);
        QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("12"));
        value->setCurrentValue(345);
        QCOMPARE(spin->text(), QStringLiteral("345"));
        QCOMPARE(spin->value(), 345);
        // A value beyond the maximum is clamped, not refused: 123456 leaves 9999 in the field, not
        // the earlier 345.
        value->setCurrentValue(123456);
        QCOMPARE(spin->value(), 9999);

        QStringList arrows;
        // The arrows are picked by role, since the field may have other accessible children. Their
        // order counts: up comes before down.
        for (int i = 0; i < iface->childCount(); ++i) {
            QAccessibleInterface* child = iface->child(i);
            if (child->role() == QAccessible::Button)
                arrows << child->text(QAccessible::Name);
        }
        QCOMPARE(arrows, (QStringList{"Erhöhen", "Verringern"}));
    }

    // As Qt's own spin boxes: the text with caret and selection, which can be reviewed and
    // edited; what the field announces of typed digits refers to this text. (The offscreen
    // platform has no accessibility bridge, so the announcements themselves are not sent here.)
    void numberFieldsOfferTheirTextForReviewAndEditing() {
        // With everything selected, the typed digits replace whatever number the form started
        // with. The field then holds "12" with the caret behind it at 2, which the checks below
        // build on.
        auto* spin = form_->findChild<SpinEdit*>("sCreateFrom");
        spin->setFocus();
        spin->selectAll();
        QTest::keyClicks(spin, QStringLiteral("12"));

        QAccessibleInterface* iface = a11y(spin);
        QAccessibleTextInterface* text = iface->textInterface();
        QVERIFY(text);
        QCOMPARE(text->characterCount(), 2);
        QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("12"));
        QCOMPARE(text->cursorPosition(), 2);
        text->setCursorPosition(1);
        QCOMPARE(spin->cursorPosition(), 1);
        // A round trip through the screen: the middle of the rectangle of character 1, the "2",
        // must lead back to offset 1. It holds only if both calls use the same coordinates.
        QCOMPARE(text->offsetAtPoint(text->characterRect(1).center()), 1);
        // The first argument is the index of the selection, the others its start and its end, with
        // the end not included: 0 to 2 covers both digits. Reading it back starts from -1, so a
        // call that set nothing would fail the comparison.
        text->setSelection(0, 0, 2);
        QCOMPARE(spin->selectedText(), QStringLiteral("12"));
        int start = -1, end = -1;
        text->selection(0, &start, &end);
        QCOMPARE(std::make_pair(start, end), std::make_pair(0, 2));
        QCOMPARE(text->selectionCount(), 1);

        // Edits build on each other: "12" with "3" inserted at 2 is "123", without the characters
        // from 0 up to 1 it is "23", and replacing 0 up to 2 gives "9999". The last step also
        // checks that edited text reaches the numeric value.
        QAccessibleEditableTextInterface* edit = iface->editableTextInterface();
        QVERIFY(edit);
        edit->insertText(2, QStringLiteral("3"));
        QCOMPARE(spin->text(), QStringLiteral("123"));
        edit->deleteText(0, 1);
        QCOMPARE(spin->text(), QStringLiteral("23"));
        edit->replaceText(0, 2, QStringLiteral("9999"));
        QCOMPARE(spin->value(), 9999);
        QCOMPARE(iface->valueInterface()->currentValue().toInt(), 9999);
    }

    // Reads the list through the table interface although its role is a tree. Name and description
    // are joined per row, so one comparison checks the texts, their pairing and the row order.
    void rowsAreNamedByTheFileAndDescribedByTheirKind() {
        QAccessibleInterface* list = a11y(form_->TheList);
        QAccessibleTableInterface* table = list->tableInterface();
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 2);
        QStringList seen;
        for (int row = 0; row < table->rowCount(); ++row) {
            QAccessibleInterface* cell = table->cellAt(row, 0);
            seen << cell->text(QAccessible::Name) + QLatin1Char(':') +
                        cell->text(QAccessible::Description);
        }
        QCOMPARE(seen, (QStringList{"Image0001.jpg:Dummy", "Urlaub.jpg:Bild"}));
        // The kind is also offered as a tooltip, for those who see the icon but do not hear the
        // description.
        const QModelIndex first = form_->TheList->model()->index(0, 0);
        QCOMPARE(first.data(Qt::ToolTipRole).toString(), QStringLiteral("Dummy"));
    }

    // Qt's own texts follow the user's language; the program's own stay German anyway.
    void qtsOwnTextsAreGermanUnderAGermanLocale() {
        QVERIFY(installQtTranslations(QLocale(QLocale::German, QLocale::Germany)));
        QStringList buttons;
        QStringList labels;
        // The runner takes the place of showing the dialog: browse() hands it the dialog, it only
        // collects texts, and the empty optional stands for no directory chosen. The translation
        // must be installed before browse(), so that the dialog has its German texts by then.
        form_->BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            for (QPushButton* b : d.findChild<QDialogButtonBox*>()->findChildren<QPushButton*>())
                buttons << plain(b->text());
            for (QLabel* l : d.findChildren<QLabel*>())
                labels << plain(l->text());
            return std::nullopt;
        });
        form_->BaseDir->browse();
        // Sorted because the order in which findChildren() finds the buttons is not what is
        // tested. The labels are only searched for two texts, as the dialog may hold others.
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Abbrechen", "Auswählen"}));
        QVERIFY2(labels.contains(QStringLiteral("Suchen in:")), qPrintable(labels.join('|')));
        QVERIFY2(labels.contains(QStringLiteral("Verzeichnis:")), qPrintable(labels.join('|')));

        // The caller owns the menu that createStandardContextMenu() returns. Separators have no
        // text and are left out, so that first() and last() are real entries.
        std::unique_ptr<QMenu> menu(form_->BaseDir->createStandardContextMenu());
        QStringList items;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                items << plain(a->text());
        QCOMPARE(items.first(), QStringLiteral("Rückgängig"));
        QCOMPARE(items.last(), QStringLiteral("Alles auswählen"));
        QCOMPARE(form_->bCreate->text(), QStringLiteral("&Erzeugen"));
    }

    // German goes in first on purpose: the English "Undo" at the end then shows that the failed
    // installation also took the German texts away, and not merely that none were ever there.
    void localeWithoutTranslationKeepsQtsEnglish() {
        QVERIFY(installQtTranslations(QLocale(QLocale::German, QLocale::Germany)));
        QVERIFY(!installQtTranslations(QLocale(QLocale::Swahili, QLocale::Kenya)));
        std::unique_ptr<QMenu> menu(form_->BaseDir->createStandardContextMenu());
        QCOMPARE(plain(menu->actions().first()->text()), QStringLiteral("Undo"));
    }

    // Measures given at 96 dpi grow with the logical dpi, the pictures' sizes among them. Run
    // a second time at 144 dpi (MORLAKEN_TEST_DPI names the dpi that QT_FONT_DPI sets there).
    void measuresGrowWithTheLogicalDpi() {
        if (qEnvironmentVariableIsSet("MORLAKEN_TEST_DPI"))
            QCOMPARE(form_->logicalDpiX(), qEnvironmentVariableIntValue("MORLAKEN_TEST_DPI"));
        // At 144 dpi the scale is 1.5, so the window is expected at 513 x 645 and the list icons
        // at 24 x 24. lround() rounds halves up here: the browse icon's height of 11 gives 16.5
        // and so 17.
        const double scale = form_->logicalDpiX() / 96.0;
        auto px = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
        QCOMPARE(form_->size(), QSize(px(342), px(430)));
        QCOMPARE(form_->TheList->iconSize(), QSize(px(16), px(16)));
        QCOMPARE(form_->bReload->iconSize(), QSize(px(10), px(10)));
        QCOMPARE(form_->sCreateFrom->upButton()->width(), px(SpinEdit::kArrowWidth));
        QCOMPARE(form_->BaseDir->browseButton()->width(), px(DirectoryEdit::kButtonWidth));
        QCOMPARE(form_->BaseDir->browseButton()->iconSize(), QSize(px(12), px(11)));
    }

    // At a device pixel ratio of 2 the list shows the 32 x 32 drawing: hard edges, more detail,
    // not the 16 x 16 one with every pixel doubled.
    void listIconsAtHigherRatiosAreTheirOwnDrawings_data() {
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("name");
        QTest::newRow("dummy") << int(kDummyIcon) << "dummy";
        QTest::newRow("picture") << int(kPictureIcon) << "picture";
    }
    void listIconsAtHigherRatiosAreTheirOwnDrawings() {
        QFETCH(int, icon);
        QFETCH(QString, name);
        const QIcon& shown = form_->myImages[icon];
        const QSize logical = form_->TheList->iconSize();
        // The drawings below belong to a logical size of 16, so this test needs 96 dpi; at 144 dpi
        // the list's icon size would be 24.
        QCOMPARE(logical, QSize(16, 16));
        // The number in the file name is the size in device pixels: 16 x 1.5 is 24 and 16 x 2 is
        // 32.
        for (const auto& [ratio, file] : {std::pair{1.0, QString(":/icons/%1.png")},
                                          std::pair{1.5, QString(":/icons/%1-24.png")},
                                          std::pair{2.0, QString(":/icons/%1-32.png")}}) {
            // Both images are converted to one format, because QImage counts images of different
            // formats as unequal even when they look the same.
            const QImage got =
                shown.pixmap(logical, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage drawn = QImage(file.arg(name)).convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(got.size(), drawn.size());
            QVERIFY2(got == drawn, qPrintable(QStringLiteral("ratio %1").arg(ratio)));
            // Hard edges mean that a pixel is either fully transparent or fully opaque. Smooth
            // scaling would leave values in between along the outline.
            for (int y = 0; y < got.height(); ++y)
                for (int x = 0; x < got.width(); ++x)
                    QVERIFY(qAlpha(got.pixel(x, y)) == 0 || qAlpha(got.pixel(x, y)) == 255);
        }
        const QImage small = QImage(QStringLiteral(":/icons/%1.png").arg(name))
                                 .convertToFormat(QImage::Format_ARGB32);
        // FastTransformation repeats pixels without blending, so each one becomes a 2 x 2 block.
        // This is the picture that a ratio of 2 would show if only the small drawing were used.
        const QImage doubled = small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        QVERIFY(shown.pixmap(logical, 2.0).toImage().convertToFormat(QImage::Format_ARGB32) !=
                doubled);
    }
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
