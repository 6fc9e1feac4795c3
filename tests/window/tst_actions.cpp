// Creating and deleting the dummy files of a range from the window, what the user does while a
// run goes on (it waits and takes effect after the run, in the order given), and how a failed
// run ends: its error box on top, with the refill going on behind it.

#include "app/bitbtn.h"
#include "app/changenotifier.h"
#include "app/directoryedit.h"
#include "app/rangerunner.h"
#include "app/spinedit.h"
#include "dummies/dummies.h"
#include "windowtest.h"

#include <QProgressDialog>
#include <QSignalSpy>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace morlaken;
using namespace morlaken::test;

namespace {

int dummiesIn(const TempDir& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        n += isDummyFileName(e.path().filename().string()) && e.is_regular_file();
    return n;
}

bool progressDialogVisible() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QProgressDialog*>(w) && w->isVisible())
            return true;
    return false;
}

// Runs `look` every 20 ms while the application's error box is open, until it returns true or
// `limit` has passed; then confirms the box with one Return, as a user would. The box runs its
// own event loop, so all of this happens from timers inside it.
class WhileTheBoxIsOpen : public QObject {
public:
    WhileTheBoxIsOpen(std::function<bool()> look, int limit)
        : look_(std::move(look)), limit_(limit) {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(20);
        clock_.start();
    }
    bool boxSeen = false;          // an error box was the active modal window
    bool somethingCovered = false; // another modal window came up over the box
    bool lookSucceeded = false;
    bool confirmedByOneReturn = false; // the one Return closed the box
    bool done = false;                 // the box is closed, or the watch has ended
    QString text;

private:
    void tick() {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (boxSeen && (!box_ || modal != box_)) {
            if (!box_ || !box_->isVisible()) { // closed: by the Return, unless the watch gave up
                confirmedByOneReturn = !gaveUp_;
                stop();
                return;
            }
            somethingCovered = true;
        }
        if (!box) {
            if (boxSeen && box_ && clock_.elapsed() > limit_ + 2000)
                giveUp();
            if (clock_.elapsed() > 15000)
                stop();
            return;
        }
        if (!boxSeen) {
            boxSeen = true;
            box_ = box;
            text = box->text();
            clock_.restart();
        }
        if (returned_) {
            // The Return did not reach the box (something else had the focus).
            if (clock_.elapsed() > limit_ + 2000)
                giveUp();
            return;
        }
        lookSucceeded = lookSucceeded || look_();
        // The Return is pressed once the box has the focus, as a user presses it: pressed
        // before, on a busy machine, it goes to the window's button that still has the focus.
        QWidget* focus = QApplication::focusWidget();
        const bool boxHasFocus = focus && (focus == box || box->isAncestorOf(focus));
        if ((lookSucceeded || clock_.elapsed() > limit_) && boxHasFocus) {
            returned_ = true;
            QTest::keyClick(focus, Qt::Key_Return);
        } else if (clock_.elapsed() > limit_ + 2000) {
            giveUp();
        }
    }
    void stop() {
        timer_.stop();
        done = true;
    }
    // Closes whatever is open, so that the test ends with a failure instead of waiting.
    void giveUp() {
        gaveUp_ = true;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->isModal() && !qobject_cast<TForm1*>(w))
                w->close();
        if (box_)
            box_->reject();
    }

    QPointer<QMessageBox> box_;
    bool gaveUp_ = false;
    std::function<bool()> look_;
    int limit_;
    bool returned_ = false;
    QTimer timer_;
    QElapsedTimer clock_;
};

// Counts the error boxes that come up. A box still up after `patience` is closed, as by a user
// who gave up waiting, and marked as such: input that should have confirmed it did not.
class BoxCount : public QObject {
public:
    explicit BoxCount(int patience) : patience_(patience) { qApp->installEventFilter(this); }
    ~BoxCount() override { qApp->removeEventFilter(this); }
    int shown = 0;
    int closed = 0;
    bool closedByTheWatch = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box)
            return false;
        if (event->type() == QEvent::Show) {
            ++shown;
            QTimer::singleShot(patience_, box, [this, box] {
                if (box->isVisible()) {
                    closedByTheWatch = true;
                    box->reject();
                }
            });
        } else if (event->type() == QEvent::Hide) {
            ++closed;
        }
        return false;
    }

private:
    int patience_;
};

} // namespace

class TestActions : public QObject {
    Q_OBJECT

    TempDir program_;
    std::unique_ptr<TempDir> base_;
    std::unique_ptr<TForm1> form_;

    void setRange(SpinEdit* from, const QString& a, SpinEdit* to, const QString& b) {
        from->setText(a);
        to->setText(b);
    }
    std::string dummy(int n) const { return base_->file(dummyFileName(n)); }

private slots:
    void initTestCase() { initApplication(); }
    void init() {
        base_ = std::make_unique<TempDir>();
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + base_->path() + "\n");
        form_ = openForm(program_);
        form_->show();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
        QVERIFY(settle(*form_));
    }
    void cleanup() {
        form_.reset();
        base_.reset();
    }

    void createsTheRangeAndListsTheNewDummies() {
        setRange(form_->sCreateFrom, "1", form_->sCreateTo, "3");
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QVERIFY(settle(*form_));
        for (int n = 1; n <= 3; ++n) {
            struct stat st {};
            QCOMPARE(::stat(dummy(n).c_str(), &st), 0);
            QCOMPARE(st.st_size, off_t(0));
        }
        QVERIFY(!exists(dummy(0)));
        QVERIFY(!exists(dummy(4)));
        QCOMPARE(captions(*form_),
                 (QStringList{"Image0001.jpg", "Image0002.jpg", "Image0003.jpg"}));
        for (const auto& row : form_->listModel().rows())
            QCOMPARE(row.icon, int(kDummyIcon));
    }

    void rangeBounds_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QList<int>>("created");
        QTest::newRow("Bis below Von touches nothing") << "5"
                                                       << "4" << QList<int>{};
        QTest::newRow("Von equals Bis") << "5"
                                        << "5" << QList<int>{5};
        QTest::newRow("empty Von reads 0") << ""
                                           << "1" << QList<int>{0, 1};
        QTest::newRow("lone minus reads 0") << "-"
                                            << "0" << QList<int>{0};
        QTest::newRow("hex") << "$A"
                             << "x0B" << QList<int>{10, 11};
        QTest::newRow("letters read 0") << "abc"
                                        << "0" << QList<int>{0};
        QTest::newRow("top of the range") << "9998"
                                          << "9999" << QList<int>{9998, 9999};
    }
    void rangeBounds() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QList<int>, created);
        form_->sCreateFrom->setText(from);
        form_->sCreateTo->setText(to);
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        form_->bCreateClick();
        QVERIFY(settle(*form_));
        // The list is refilled even for an empty range. The watcher's report of the new files
        // may come after the run's end and give one more refill of the same rows.
        QVERIFY(refills.count() >= 1);
        QStringList names;
        for (int n : created)
            names << qs(dummyFileName(n));
        QCOMPARE(captions(*form_), names);
        // The same range deletes exactly these again.
        form_->sDelFrom->setText(from);
        form_->sDelTo->setText(to);
        form_->bDeleteClick();
        QVERIFY(settle(*form_));
        QCOMPARE(form_->listModel().rowCount(), 0);
    }

    void picturesAndProtectedEntriesSurviveBothOperations() {
        base_->write("Image0001.jpg", "\xFF\xD8 JFIF");
        base_->write("Image0002.jpg", "");
        base_->write("Image0003.jpg", "");
        ::chmod(dummy(3).c_str(), 0444);
        base_->mkdir("Image0004.jpg");
        base_->write("Image0006.jpg", "");
        setRange(form_->sDelFrom, "0", form_->sDelTo, "9999");
        ErrorBoxWatch boxes;
        QTest::mouseClick(form_->bDelete, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QVERIFY(boxes.seen.empty());
        QCOMPARE(qs(readFile(dummy(1))), qs("\xFF\xD8 JFIF"));
        QVERIFY(!exists(dummy(2)));
        QVERIFY(exists(dummy(3)));
        QVERIFY(exists(dummy(4)));
        QVERIFY(!exists(dummy(6)));
        QCOMPARE(captions(*form_),
                 (QStringList{"Image0001.jpg", "Image0003.jpg", "Image0004.jpg"}));
    }

    void directoryInTheCreateRangeStopsTheRunWithAccessDenied() {
        QTRY_VERIFY(form_->MyWatcher->watching());
        base_->mkdir("Image0005.jpg");
        setRange(form_->sCreateFrom, "3", form_->sCreateTo, "7");
        {
            // The handler only starts the run; the run's end shows its error (I/O error 5).
            ErrorBoxWatch boxes;
            form_->bCreateClick();
            QVERIFY(settle(*form_));
            QCOMPARE(boxes.seen.size(), std::size_t(1));
            QCOMPARE(boxes.seen[0].text, qs(errorBoxText(ioErrorMessage(5))));
        }
        QVERIFY(exists(dummy(3)));
        QVERIFY(exists(dummy(4)));
        QVERIFY(!exists(dummy(6)));
        QVERIFY(!exists(dummy(7)));
        // A run that ends with an error does not refill the list itself; the files it made
        // before the error reach the list through the watcher's report.
        QTRY_COMPARE(captions(*form_),
                     (QStringList{"Image0003.jpg", "Image0004.jpg", "Image0005.jpg"}));

        // As the user sees it: the box, and the program carries on. Numbers 3 and 4 are there
        // already, so this run changes no name, and no refill follows its error.
        QVERIFY(settleQuietly(*form_));
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        ErrorBoxWatch boxes;
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Dateizugriff verweigert."));
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Norva Dummy Bilder Verwaltung"));
        QVERIFY(!exists(dummy(6)));
        QVERIFY(form_->isVisible());
        QVERIFY(!QTest::qWaitFor([&refills] { return !refills.isEmpty(); }, 400));

        setRange(form_->sDelFrom, "5", form_->sDelTo, "5");
        QTest::mouseClick(form_->bDelete, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QVERIFY(exists(dummy(5)));
    }

    void missingBaseDirectory() {
        form_->BaseDir->setText(qs(base_->file("fehlt")));
        QVERIFY(settle(*form_));
        setRange(form_->sCreateFrom, "0", form_->sCreateTo, "2");
        ErrorBoxWatch boxes;
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Ungültiger Dateiname."));
        QVERIFY(!exists(base_->file("fehlt")));

        setRange(form_->sDelFrom, "0", form_->sDelTo, "2");
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        QTest::mouseClick(form_->bDelete, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(refills.count(), 1);
        QCOMPARE(form_->listModel().rowCount(), 0);
    }

    void separatorAtTheEndOfTheBaseDirectory_data() {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("inBase");
        QTest::newRow("slash") << "/" << true;
        QTest::newRow("no separator") << "" << true;
        QTest::newRow("backslash is part of the name") << "\\" << false;
    }
    void separatorAtTheEndOfTheBaseDirectory() {
        QFETCH(QString, suffix);
        QFETCH(bool, inBase);
        if (!inBase)
            base_->mkdir("x\\");
        const QString text = inBase ? qs(base_->path()) + suffix : qs(base_->file("x")) + suffix;
        form_->BaseDir->setText(text);
        QVERIFY(settle(*form_));
        setRange(form_->sCreateFrom, "8", form_->sCreateTo, "8");
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(exists(dummy(8)), inBase);
        if (!inBase)
            QVERIFY(exists(base_->file("x\\/Image0008.jpg")));
        QCOMPARE(captions(*form_), QStringList{"Image0008.jpg"});
    }

    void valueTypedIntoTheFocusedFieldIsReadClamped_data() {
        QTest::addColumn<bool>("byAccessKey");
        QTest::newRow("Alt+E with the focus in the field") << true;
        QTest::newRow("mouse click") << false;
    }
    void valueTypedIntoTheFocusedFieldIsReadClamped() {
        QFETCH(bool, byAccessKey);
        form_->sCreateTo->setText("2");
        form_->sCreateFrom->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->sCreateFrom));
        form_->sCreateFrom->clear();
        QTest::keyClicks(form_->sCreateFrom, "-3");
        if (byAccessKey) {
            QTest::keyClick(form_->sCreateFrom, Qt::Key_E, Qt::AltModifier);
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->sCreateFrom));
            QCOMPARE(form_->sCreateFrom->text(), QStringLiteral("-3"));
        } else {
            QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        }
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_),
                 (QStringList{"Image0000.jpg", "Image0001.jpg", "Image0002.jpg"}));
    }

    void createLeavesExistingFilesUntouchedAndDeleteKeepsAFileInUse() {
        base_->write("Image0001.jpg", "");
        base_->write("Image0002.jpg", "Bild");
        struct stat before {};
        ::stat(dummy(1).c_str(), &before);
        setRange(form_->sCreateFrom, "1", form_->sCreateTo, "2");
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QVERIFY(settle(*form_));
        struct stat after {};
        ::stat(dummy(1).c_str(), &after);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(qs(readFile(dummy(2))), QStringLiteral("Bild"));

        const int held = ::open(dummy(1).c_str(), O_WRONLY); // another program writing a picture
        QVERIFY(held >= 0);
        setRange(form_->sDelFrom, "1", form_->sDelTo, "2");
        QTest::mouseClick(form_->bDelete, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QVERIFY(exists(dummy(1)));
        ::close(held);
        QTest::mouseClick(form_->bDelete, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QVERIFY(!exists(dummy(1)));
        QCOMPARE(captions(*form_), QStringList{"Image0002.jpg"});
    }

    // A run that fails at once: its box is on top with the focus for as long as it is open
    // (longer than the progress dialog's delay), no progress dialog ever comes up over it,
    // and one Return confirms it.
    void theErrorBoxOfAQuickFailureStaysOnTop_data() {
        QTest::addColumn<bool>("missingDirectory");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("code");
        QTest::newRow("a directory in the way") << false << 3 << 7 << 5;
        QTest::newRow("a base directory that does not exist") << true << 1 << 3 << 3;
        QTest::newRow("a directory in the way of a long range") << false << 0 << 9999 << 5;
    }
    void theErrorBoxOfAQuickFailureStaysOnTop() {
        QFETCH(bool, missingDirectory);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, code);
        if (missingDirectory)
            form_->BaseDir->setText(qs(base_->file("fehlt")));
        else
            base_->mkdir(dummyFileName(to == 9999 ? 9990 : 5));
        QVERIFY(settle(*form_));
        setRange(form_->sCreateFrom, QString::number(from), form_->sCreateTo, QString::number(to));
        bool dialogOverTheBox = false;
        WhileTheBoxIsOpen watch(
            [&] {
                dialogOverTheBox = dialogOverTheBox || progressDialogVisible();
                return false; // keep looking until the limit
            },
            RangeRunner::kShowAfterMilliseconds + 800);
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(watch.done, 20000);
        QVERIFY(!watch.somethingCovered);
        QVERIFY(watch.confirmedByOneReturn);
        QCOMPARE(watch.text, qs(errorBoxText(ioErrorMessage(code))));
        QVERIFY(!dialogOverTheBox);
        QVERIFY(!progressDialogVisible());
        QVERIFY(settle(*form_));
    }

    // The run that failed made the numbers before the failure; the watcher's report of them
    // refills the list while the box is still open.
    void aFailedRunRefillsTheListBehindItsBox() {
        base_->mkdir(dummyFileName(5));
        setRange(form_->sCreateFrom, QString::number(3), form_->sCreateTo, QString::number(7));
        WhileTheBoxIsOpen watch(
            [this] {
                const QStringList shown = captions(*form_);
                return shown.contains(qs(dummyFileName(3))) && shown.contains(qs(dummyFileName(4)));
            },
            5000);
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(watch.done, 20000);
        QVERIFY(watch.confirmedByOneReturn);
        QVERIFY(watch.lookSucceeded);
    }

    // Keys and clicks made during a run wait for its end and then take effect in order, as
    // in a busy window: the second run starts, the letters are in the field.
    void inputDuringARunTakesEffectAfterIt_data() {
        QTest::addColumn<QString>("then");
        QTest::addColumn<int>("dummiesAfter");
        QTest::addColumn<QString>("fieldEndsWith");
        QTest::newRow("Alt+L") << "Alt+L" << 0 << "";
        QTest::newRow("a click on Löschen") << "click bDelete" << 0 << "";
        QTest::newRow("letters typed into the field") << "type /neu" << 10000 << "/neu";
        QTest::newRow("letters, then Alt+L") << "type /neu, Alt+L" << 10000 << "/neu";
        // Alt+B gives the field the focus when it is handed on; the letters typed after it go
        // to the focus, which is the field by then.
        QTest::newRow("Alt+B, then letters to the focus")
            << "Alt+B, type to the focus /neu" << 10000 << "/neu";
    }
    void inputDuringARunTakesEffectAfterIt() {
        QFETCH(QString, then);
        QFETCH(int, dummiesAfter);
        QFETCH(QString, fieldEndsWith);
        setRange(form_->sCreateFrom, QString::number(0), form_->sCreateTo, QString::number(9999));
        setRange(form_->sDelFrom, QString::number(0), form_->sDelTo, QString::number(9999));
        const QString field = form_->BaseDir->text();
        ErrorBoxWatch boxes; // a wrong order would show up as a box

        QTest::keyClick(form_.get(), Qt::Key_E, Qt::AltModifier);
        QVERIFY(form_->isRunning());
        for (const QString& step : then.split(QStringLiteral(", "))) {
            if (step == QLatin1String("Alt+L")) {
                QTest::keyClick(form_.get(), Qt::Key_L, Qt::AltModifier);
            } else if (step == QLatin1String("Alt+B")) {
                QTest::keyClick(form_->focusWidget(), Qt::Key_B, Qt::AltModifier);
            } else if (step == QLatin1String("click bDelete")) {
                QTest::mouseClick(form_->bDelete, Qt::LeftButton);
            } else if (step.startsWith(QLatin1String("type to the focus "))) {
                QTest::keyClick(form_->focusWidget(), Qt::Key_End);
                QTest::keyClicks(form_->focusWidget(), step.mid(18));
            } else {
                QTest::mouseClick(form_->BaseDir, Qt::LeftButton);
                QTest::keyClick(form_->BaseDir, Qt::Key_End);
                QTest::keyClicks(form_->BaseDir, step.mid(5));
            }
        }
        QVERIFY(form_->isRunning());
        QCOMPARE(form_->BaseDir->text(), field); // nothing has taken effect yet

        QVERIFY(settle(*form_, 60000));
        QTRY_VERIFY(!form_->isRunning() && !form_->isBusy());
        QCOMPARE(dummiesIn(*base_), dummiesAfter);
        QCOMPARE(form_->BaseDir->text(), field + fieldEndsWith);
        QVERIFY(boxes.seen.empty());
    }

    // Keys typed during a run that ends in an error box go to the box, as in a busy window,
    // where keys go to whatever has the focus when they are read: a Return (or a Space)
    // confirms the box and nothing else. Clicks made on the window before the box are dropped
    // once it is up, as on a window that the box disables.
    void keysTypedAheadOfAnErrorBoxGoToTheBox_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("typed");
        QTest::newRow("Return, Erzeugen has the focus") << "bCreate"
                                                        << "Return";
        QTest::newRow("Return, Schließen has the focus") << "bExit"
                                                         << "Return";
        QTest::newRow("Space, Erzeugen has the focus") << "bCreate"
                                                       << "Space";
        QTest::newRow("a click on Löschen, then Return") << "bCreate"
                                                         << "click bDelete, Return";
    }
    void keysTypedAheadOfAnErrorBoxGoToTheBox() {
        QFETCH(QString, focus);
        QFETCH(QString, typed);
        base_->mkdir(dummyFileName(5));
        setRange(form_->sCreateFrom, "3", form_->sCreateTo, "7");
        setRange(form_->sDelFrom, "3", form_->sDelTo, "7");
        auto* focused = form_->findChild<QWidget*>(focus);
        focused->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), focused);
        BoxCount boxes(3000);

        // Typed as the window system hands keys on: to the focus. The run's end reaches the
        // window only when its event loop runs, after all of this.
        QTest::keyClick(form_->focusWidget(), Qt::Key_E, Qt::AltModifier);
        QVERIFY(form_->isRunning());
        for (const QString& step : typed.split(QStringLiteral(", "))) {
            if (step == QLatin1String("click bDelete"))
                QTest::mouseClick(form_->bDelete, Qt::LeftButton);
            else
                QTest::keyClick(form_->focusWidget(),
                                step == QLatin1String("Space") ? Qt::Key_Space : Qt::Key_Return);
        }
        QVERIFY(form_->isRunning());

        QTRY_COMPARE_WITH_TIMEOUT(boxes.closed, 1, 20000);
        QVERIFY(settle(*form_));
        QVERIFY2(!boxes.closedByTheWatch, "what was typed did not confirm the box");
        QCOMPARE(boxes.shown, 1);    // no second run of Erzeugen
        QVERIFY(form_->isVisible()); // Schließen was not pressed
        QVERIFY(exists(dummy(3)));   // nor Löschen
        QVERIFY(exists(dummy(4)));
        QVERIFY(!form_->isRunning());
    }
};

QTEST_MAIN(TestActions)
#include "tst_actions.moc"
