// What the user does while a run goes on, and how a run ends: input waits and takes effect
// after the run in the order given; the error box of a failed run is on top, with the refill
// going on behind it.

#include "windowtest.h"

#include "app/bitbtn.h"
#include "app/directoryedit.h"
#include "app/rangerunner.h"
#include "app/spinedit.h"
#include "dummies/dummies.h"

#include <QProgressDialog>
#include <filesystem>
#include <functional>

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
    WhileTheBoxIsOpen(std::function<bool()> look, int limit) : look_(std::move(look)), limit_(limit) {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(20);
        clock_.start();
    }
    bool boxSeen = false;     // an error box was the active modal window
    bool lookSucceeded = false;
    bool confirmedByOneReturn = false;
    QString text;

private:
    void tick() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            if (boxSeen) { // the Return reached it
                confirmedByOneReturn = true;
                timer_.stop();
            }
            if (clock_.elapsed() > 10000)
                timer_.stop();
            return;
        }
        if (!boxSeen) {
            boxSeen = true;
            text = box->text();
            clock_.restart();
        }
        if (returned_) {
            // The Return did not reach the box (something else had the focus): give up.
            if (clock_.elapsed() > limit_ + 2000)
                box->reject();
            return;
        }
        lookSucceeded = lookSucceeded || look_();
        if (lookSucceeded || clock_.elapsed() > limit_) {
            returned_ = true;
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, Qt::Key_Return);
        }
    }

    std::function<bool()> look_;
    int limit_;
    bool returned_ = false;
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace

class TestRunInput : public QObject {
    Q_OBJECT

    TempDir program_;
    std::unique_ptr<TempDir> base_;
    std::unique_ptr<TForm1> form_;

    void setRange(SpinEdit* from, int a, SpinEdit* to, int b) {
        from->setText(QString::number(a));
        to->setText(QString::number(b));
    }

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
        setRange(form_->sCreateFrom, from, form_->sCreateTo, to);
        bool dialogOverTheBox = false;
        WhileTheBoxIsOpen watch(
            [&] {
                dialogOverTheBox = dialogOverTheBox || progressDialogVisible();
                return false; // keep looking until the limit
            },
            RangeRunner::kShowAfterMilliseconds + 800);
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(watch.confirmedByOneReturn, 15000);
        QCOMPARE(watch.text, qs(errorBoxText(ioErrorMessage(code))));
        QVERIFY(!dialogOverTheBox);
        QVERIFY(!progressDialogVisible());
        QVERIFY(settle(*form_));
    }

    // The run that failed made the numbers before the failure; the watcher's report of them
    // refills the list while the box is still open.
    void aFailedRunRefillsTheListBehindItsBox() {
        base_->mkdir(dummyFileName(5));
        setRange(form_->sCreateFrom, 3, form_->sCreateTo, 7);
        WhileTheBoxIsOpen watch(
            [this] {
                const QStringList shown = captions(*form_);
                return shown.contains(qs(dummyFileName(3))) && shown.contains(qs(dummyFileName(4)));
            },
            5000);
        QTest::mouseClick(form_->bCreate, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(watch.confirmedByOneReturn, 15000);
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
    }
    void inputDuringARunTakesEffectAfterIt() {
        QFETCH(QString, then);
        QFETCH(int, dummiesAfter);
        QFETCH(QString, fieldEndsWith);
        setRange(form_->sCreateFrom, 0, form_->sCreateTo, 9999);
        setRange(form_->sDelFrom, 0, form_->sDelTo, 9999);
        const QString field = form_->BaseDir->text();
        ErrorBoxWatch boxes; // a wrong order would show up as a box

        QTest::keyClick(form_.get(), Qt::Key_E, Qt::AltModifier);
        QVERIFY(form_->isRunning());
        for (const QString& step : then.split(QStringLiteral(", "))) {
            if (step == QLatin1String("Alt+L")) {
                QTest::keyClick(form_.get(), Qt::Key_L, Qt::AltModifier);
            } else if (step == QLatin1String("click bDelete")) {
                QTest::mouseClick(form_->bDelete, Qt::LeftButton);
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
};

QTEST_MAIN(TestRunInput)
#include "tst_runinput.moc"
