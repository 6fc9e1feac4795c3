// The window goes on answering whatever the base directory's file system does: a share that
// stops answering, a slow one, a long run. Runs show their progress and stop on Abbrechen.

#include "app/bitbtn.h"
#include "app/changenotifier.h"
#include "app/directoryedit.h"
#include "app/rangerunner.h"
#include "app/spinedit.h"
#include "dummies/dummies.h"
#include "support/daemon.h"
#include "support/mounts.h"
#include "windowtest.h"
#include "work/workers.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <thread>

using namespace morlaken;
using namespace morlaken::test;

namespace {

// How late a 10 ms timer fires at worst while the event loop runs: a window that does not
// answer shows as a timer that fires seconds late. A stall that lasts just now counts too.
class Heartbeat {
public:
    Heartbeat() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_ - 10);
            last_ = now;
        });
        clock_.start();
        timer_.start(10);
    }
    qint64 worstLateness() const { return std::max(worst_, clock_.elapsed() - last_ - 10); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// Slows a FUSE daemon down as a distant share would be: stopped most of the time, let run in
// short slices.
class Throttle {
public:
    Throttle(pid_t daemon, int stoppedMs, int runningMs) {
        thread_ = std::jthread([=](std::stop_token stop) {
            while (!stop.stop_requested()) {
                ::kill(daemon, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(stoppedMs));
                ::kill(daemon, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(runningMs));
            }
            ::kill(daemon, SIGCONT);
        });
    }

private:
    std::jthread thread_;
};

// A share that stops answering for a while: its daemon is stopped, and let run again after
// `ms` at the latest, or earlier by end(). A window that waits for the share then shows as a
// stall of that length rather than as a test that never ends.
class Outage {
public:
    Outage(pid_t daemon, int ms) : daemon_(daemon) {
        ::kill(daemon_, SIGSTOP);
        thread_ = std::jthread([this, ms](std::stop_token stop) {
            std::mutex m;
            std::unique_lock lock(m);
            std::condition_variable_any().wait_for(lock, stop, std::chrono::milliseconds(ms),
                                                   [] { return false; });
            ::kill(daemon_, SIGCONT);
        });
    }
    void end() {
        thread_.request_stop();
        thread_.join();
    }

private:
    pid_t daemon_;
    std::jthread thread_;
};

QStringList jpgNamesIn(const std::string& dir) {
    QStringList out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".jpg"))
            out << qs(name);
    }
    out.sort();
    return out;
}

int threadsOfThisProcess() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.path().filename().string().front() != '.';
    return n;
}

QStringList privateNamesIn(const std::string& dir) {
    QStringList out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.front() == '.' || e.is_directory())
            out << qs(name);
    }
    return out;
}

QStringList sortedCaptions(const TForm1& form) {
    QStringList out = captions(form);
    out.sort();
    return out;
}

} // namespace

class TestResponsive : public QObject {
    Q_OBJECT

    TempDir program_;
    std::unique_ptr<TestMount> share_;
    std::unique_ptr<TForm1> form_;
    pid_t daemon_ = -1;

    bool openOnShare() {
        share_ = std::make_unique<TestMount>(FsKind::bindfs);
        if (!share_->mounted())
            return false;
        daemon_ = daemonOf("bindfs", share_->path());
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + share_->path() + "\n");
        return daemon_ > 0;
    }
    bool progressShown() const {
        const QProgressDialog* dialog = form_->rangeRunner().progressDialog();
        return dialog && dialog->isVisible();
    }
    void openForm() {
        form_ = test::openForm(program_);
        form_->show();
    }

private slots:
    void initTestCase() { initApplication(); }
    void cleanup() {
        if (daemon_ > 0)
            ::kill(daemon_, SIGCONT);
        form_.reset();
        share_.reset();
        daemon_ = -1;
    }

    // The share's daemon stops answering. The window goes on painting and answering, a local
    // directory typed into the field is listed, and the close stores the settings. Once the
    // share answers again, its list is right and nothing was lost. The share may be named by
    // its mount point or reached through a symbolic link on the local disk (~/nas -> /mnt/nas).
    void hungShareNeverHoldsTheWindow_data() {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("named by its mount point") << false;
        QTest::newRow("through a symbolic link") << true;
    }
    void hungShareNeverHoldsTheWindow() {
        QFETCH(bool, throughLink);
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        TempDir home;
        const std::string link = home.file("nas");
        QCOMPARE(::symlink(share_->path().c_str(), link.c_str()), 0);
        const std::string base = throughLink ? link : share_->path();
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + base + "\n");
        std::ofstream(share_->backing() + "/bild.jpg") << "JFIF";
        std::ofstream(share_->backing() + "/" + dummyFileName(1));
        openForm();
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), (QStringList{"bild.jpg", qs(dummyFileName(1))}));
        TempDir local;
        local.write("lokal.jpg", "");

        Heartbeat heartbeat;
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        form_->bReloadClick();                   // a refill that cannot end
        form_->BaseDir->setText(qs(base + "/")); // a re-point and a directory test on the share
        QTest::qWait(1500);                      // the poll's ticks come and go meanwhile
        form_->BaseDir->setText(qs(local.path()));
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{"lokal.jpg"}, 1000);
        form_->BaseDir->setText(qs(base));
        QTest::qWait(300);
        QVERIFY2(
            heartbeat.worstLateness() < 1000,
            qPrintable(
                QString("the event loop stood still for %1 ms").arg(heartbeat.worstLateness())));

        QElapsedTimer closing;
        closing.start();
        QVERIFY(form_->close());
        form_.reset();
        QVERIFY2(closing.elapsed() < 2000,
                 qPrintable(QString("closing took %1 ms").arg(closing.elapsed())));
        QVERIFY(readFile(program_.file("Morlaken.prp")).find("BaseDir=" + base + "\n") !=
                std::string::npos);

        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        openForm();
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), (QStringList{"bild.jpg", qs(dummyFileName(1))}));
        QCOMPARE(readFile(share_->backing() + "/bild.jpg"), std::string("JFIF"));
    }

    // The folder dialog asked for while the share does not answer: the window goes on
    // answering, and the dialog starts on a folder that answers, with its title and Cancel.
    // F4 again while the dialog is on its way opens no second one; Esc meanwhile opens none.
    // Once the share answers again, the dialog starts on it.
    void browserOnAHungShareStartsWhereTheFileSystemAnswers() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        std::ofstream(share_->backing() + "/bild.jpg");
        openForm();
        QVERIFY(settle(*form_));
        DirectoryEdit* field = form_->BaseDir;
        QStringList starts;
        QString title;
        bool cancelShown = false;
        field->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            starts << d.directory().absolutePath();
            title = d.windowTitle();
            QPushButton* cancel =
                d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
            // The user looks at the shown dialog a moment, then presses Cancel.
            QTimer::singleShot(400, &d, [&d, cancel, &cancelShown] {
                cancelShown = cancel && cancel->isVisible() && d.isVisible();
                if (cancel)
                    cancel->click();
                else
                    d.reject();
            });
            if (d.exec() != QDialog::Accepted)
                return std::nullopt;
            return d.selectedFiles().value(0);
        });
        field->setFocus();
        const QString text = field->text();
        QCOMPARE(text, qs(share_->path()));

        Heartbeat heartbeat;
        Outage outage(daemon_, 5000);
        // F4 once more while the first is on its way.
        QTimer::singleShot(0, field, [field] { QTest::keyClick(field, Qt::Key_F4); });
        QTest::keyClick(field, Qt::Key_F4);
        QVERIFY2(
            heartbeat.worstLateness() < 1000,
            qPrintable(
                QString("the event loop stood still for %1 ms").arg(heartbeat.worstLateness())));
        QCOMPARE(starts.size(), 1);
        QVERIFY2(!starts.front().startsWith(text), qPrintable(starts.front()));
        QVERIFY(QFileInfo(starts.front()).isDir());
        QCOMPARE(title, QStringLiteral("Select Directory"));
        QVERIFY(cancelShown);
        QCOMPARE(field->text(), text);
        QCOMPARE(form_->focusWidget(), static_cast<QWidget*>(field));

        QTimer::singleShot(0, field, [field] { QTest::keyClick(field, Qt::Key_Escape); });
        QTest::mouseClick(field->browseButton(), Qt::LeftButton);
        QCOMPARE(starts.size(), 1); // Esc came before the dialog: none opens
        QTest::keyClick(field, Qt::Key_F4);
        QCOMPARE(starts.size(), 2);
        QVERIFY2(!starts.back().startsWith(text), qPrintable(starts.back()));
        QTest::qWait(200);
        QVERIFY2(
            heartbeat.worstLateness() < 1000,
            qPrintable(
                QString("the event loop stood still for %1 ms").arg(heartbeat.worstLateness())));

        outage.end();
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), QStringList{"bild.jpg"});
        QTest::keyClick(field, Qt::Key_F4);
        QCOMPARE(starts.size(), 3);
        QCOMPARE(starts.back(), text);
        QCOMPARE(field->text(), text);
    }

    // F4, and Alt+E while the folder look waits for a share that does not answer: the run
    // begins, and no folder dialog opens over it. F4 during the run waits for the run's end,
    // and the folder chosen then goes into the field; never one chosen during the run.
    void noFolderDialogOpensOverARun() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        openForm();
        QVERIFY(settle(*form_));
        TempDir local;
        DirectoryEdit* field = form_->BaseDir;
        int opened = 0;
        bool openedDuringARun = false;
        field->setDialogRunner([&](QFileDialog&) -> std::optional<QString> {
            ++opened;
            openedDuringARun = openedDuringARun || form_->isRunning();
            return qs(local.path());
        });
        form_->sCreateFrom->setText("0");
        form_->sCreateTo->setText("99");
        field->setFocus();
        const QString text = field->text();

        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        QTimer::singleShot(0, field,
                           [field] { QTest::keyClick(field, Qt::Key_E, Qt::AltModifier); });
        QTest::keyClick(field, Qt::Key_F4); // returns once the look has waited its while
        QVERIFY(form_->isRunning());
        QCOMPARE(opened, 0);
        QTest::keyClick(field, Qt::Key_F4); // waits for the run
        QVERIFY(!QTest::qWaitFor([&opened] { return opened > 0; }, 300));
        QCOMPARE(field->text(), text);

        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        QTRY_COMPARE_WITH_TIMEOUT(opened, 1, 20000);
        QVERIFY(!openedDuringARun);
        QCOMPARE(field->text(), qs(local.path()));
        QVERIFY(settle(*form_));
        QCOMPARE(int(jpgNamesIn(share_->backing()).size()), 100);
    }

    // Every way of closing during a run acts the same: what was typed before the close takes
    // effect first, then the run stops between two files (here it is given up, as the share
    // does not answer), then the window closes with the settings stored.
    void everyWayOfClosingDuringARunActsTheSame_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("the window's close (title bar, window manager's Alt+F4)") << "close";
        QTest::newRow("Alt+F4 without a window manager") << "Alt+F4";
        QTest::newRow("a click on Schließen") << "click";
    }
    void everyWayOfClosingDuringARunActsTheSame() {
        QFETCH(QString, how);
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        openForm();
        QVERIFY(settle(*form_));
        form_->sCreateFrom->setText("0");
        form_->sCreateTo->setText("1999");
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        form_->bCreateClick();
        QVERIFY(form_->isRunning());
        // Into the field, as a user types: a click, then keys to the focus.
        QTest::mouseClick(form_->BaseDir, Qt::LeftButton);
        QTest::keyClick(form_->focusWidget(), Qt::Key_End);
        QTest::keyClicks(form_->focusWidget(), "/zz");
        if (how == QLatin1String("close"))
            QVERIFY(!form_->close()); // the run stops first
        else if (how == QLatin1String("Alt+F4"))
            QTest::keyClick(form_->focusWidget(), Qt::Key_F4, Qt::AltModifier);
        else
            QTest::mouseClick(form_->bExit, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!form_->isVisible(), 10000);
        QVERIFY(!form_->isRunning());
        const std::string stored = readFile(program_.file("Morlaken.prp"));
        QVERIFY2(stored.find("BaseDir=" + share_->path() + "/zz\n") != std::string::npos,
                 stored.c_str());
        form_.reset();

        // Once the share answers, the run's thread goes on to its stop: far before the end of
        // the range, as the stop came before the share answered anything.
        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!work::workers().busy(), 20000);
        const int made = int(jpgNamesIn(share_->backing()).size());
        QVERIFY2(made < 2000, qPrintable(QString::number(made)));
    }

    // A delete run on a share that stops answering: after a second its progress shows, and
    // Abbrechen gives the window back although the run's thread is still held. When the share
    // answers again the run stops, every dummy is either deleted or back under its name, and
    // the list is right.
    void abbrechenGivesUpARunOnAHungShare() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        for (int n = 0; n < 50; ++n)
            std::ofstream(share_->backing() + "/" + dummyFileName(n));
        openForm();
        QVERIFY(settle(*form_));
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("49");
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        Heartbeat heartbeat;
        form_->bDeleteClick();
        QVERIFY(form_->isRunning());
        // Meanwhile nothing starts another handler: what is typed into the field waits for the
        // run's end, and the buttons' handlers do nothing.
        const QString text = form_->BaseDir->text();
        QTest::keyClick(form_->BaseDir, Qt::Key_End);
        QTest::keyClicks(form_->BaseDir, "/x");
        QCOMPARE(form_->BaseDir->text(), text);
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        form_->bCreateClick();
        form_->bReloadClick();
        QTRY_VERIFY_WITH_TIMEOUT(progressShown(), 5000);
        QProgressDialog* dialog = form_->rangeRunner().progressDialog();
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->labelText(), QStringLiteral("Dummy-Dateien werden gelöscht …"));
        auto* cancel = dialog->findChild<QPushButton*>();
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QStringLiteral("Abbrechen"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!form_->isRunning(), 3000);
        QCOMPARE(form_->BaseDir->text(), text + "/x"); // what was typed during the run
        QCOMPARE(refills.count(), 0); // the refill after the run waits for the share
        form_->BaseDir->setText(text);
        QVERIFY(heartbeat.worstLateness() < 1000);

        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        QVERIFY(settle(*form_));
        // The held thread goes on to its stop once the share answers; the watcher follows it.
        QTRY_COMPARE_WITH_TIMEOUT(sortedCaptions(*form_), jpgNamesIn(share_->backing()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                for (const auto& e : std::filesystem::directory_iterator(share_->backing()))
                    if (e.path().filename().string().front() == '.')
                        return false;
                return true;
            }(),
            10000);
    }

    // A long run on a slow share shows "n von m" and stops on Esc between two files; what was
    // done stays and the list is refilled. A short run shows nothing.
    void escStopsALongRunInTheMiddle() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        for (int n = 0; n < 2000; ++n)
            std::ofstream(share_->backing() + "/" + dummyFileName(n));
        openForm();
        QVERIFY(settle(*form_));
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("1999");
        {
            Throttle slow(daemon_, 40, 4);
            form_->bDeleteClick();
            QTRY_VERIFY_WITH_TIMEOUT(progressShown(), 10000);
            QProgressDialog* dialog = form_->rangeRunner().progressDialog();
            auto* bar = dialog->findChild<QProgressBar*>();
            QVERIFY(bar);
            QTRY_VERIFY(bar->value() > 0);
            QVERIFY2(bar->text().endsWith(" von 2000"), qPrintable(bar->text()));
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            QTest::keyClick(dialog, Qt::Key_Escape);
            QTRY_VERIFY_WITH_TIMEOUT(!form_->isRunning(), 5000);
        }
        QVERIFY(settle(*form_));
        const int left = int(jpgNamesIn(share_->backing()).size());
        QVERIFY2(left > 0 && left < 2000, qPrintable(QString::number(left)));
        QCOMPARE(sortedCaptions(*form_), jpgNamesIn(share_->backing()));

        // A short local run: no dialog at all.
        TempDir local;
        form_->BaseDir->setText(qs(local.path()));
        form_->sCreateFrom->setText("0");
        form_->sCreateTo->setText("99");
        form_->bCreateClick();
        QVERIFY(settle(*form_));
        QVERIFY(!form_->rangeRunner().lastRunShowedProgress());
        QCOMPARE(captions(*form_).size(), 100);
    }

    // A close request during a run stops the run between two files, then closes as usual,
    // with the settings stored.
    void closeDuringARunStopsItAndCloses() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        openForm();
        QVERIFY(settle(*form_));
        form_->sCreateFrom->setText("0");
        form_->sCreateTo->setText("1999");
        {
            Throttle slow(daemon_, 40, 4);
            form_->bCreateClick();
            QTRY_VERIFY(!jpgNamesIn(share_->backing()).isEmpty());
            QVERIFY(!form_->close()); // the run ends first
            QTRY_VERIFY_WITH_TIMEOUT(!form_->isVisible(), 3000);
        }
        QVERIFY(!form_->isRunning());
        QVERIFY(readFile(program_.file("Morlaken.prp")).find("BaseDir=" + share_->path() + "\n") !=
                std::string::npos);
        const int made = int(jpgNamesIn(share_->backing()).size());
        QVERIFY2(made > 0 && made < 2000, qPrintable(QString::number(made)));
        // What was made is the start of the range.
        for (int n = 0; n < made; ++n)
            QVERIFY(exists(share_->backing() + "/" + dummyFileName(n)));
    }

    // The window is on the screen before the first listing of a share that does not answer.
    void startOnAHungShareShowsTheWindowAtOnce() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        openForm();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QVERIFY(form_->isBusy());
        QCOMPARE(form_->BaseDir->text(), qs(share_->path()));
        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        QVERIFY(settle(*form_));
    }

    // A directory in the way of one number, on a slow share with calls in flight: the numbers
    // before it are created, the error box says access denied, and the numbers after it are
    // not created.
    void createStopsAtTheFirstErrorOnASlowShare() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        std::filesystem::create_directory(share_->backing() + "/" + dummyFileName(5));
        openForm();
        QVERIFY(settle(*form_));
        form_->sCreateFrom->setText("3");
        form_->sCreateTo->setText("7");
        ErrorBoxWatch boxes;
        {
            Throttle slow(daemon_, 20, 5);
            form_->bCreateClick();
            QTRY_COMPARE_WITH_TIMEOUT(int(boxes.seen.size()), 1, 10000);
        }
        QCOMPARE(boxes.seen.front().text, QStringLiteral("Dateizugriff verweigert."));
        QVERIFY(settle(*form_));
        for (const int n : {3, 4})
            QVERIFY(exists(share_->backing() + "/" + dummyFileName(n)));
        for (const int n : {6, 7})
            QVERIFY2(!exists(share_->backing() + "/" + dummyFileName(n)),
                     qPrintable(qs(dummyFileName(n))));
        // The watcher's report of the new names refills the list after the box.
        QTRY_COMPARE_WITH_TIMEOUT(sortedCaptions(*form_), jpgNamesIn(share_->backing()), 5000);
    }

    // The share goes away under the list and comes back: the list empties, and within
    // seconds of the share's return it shows its names again and follows changes behind it,
    // as after a NAS reconnects or a stick is plugged in again.
    void listFollowsAShareThatComesBack_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("unmounted and mounted again") << "unmount";
        QTest::newRow("daemon killed, mounted anew") << "kill";
        QTest::newRow("mount point replaced") << "replace";
    }
    void listFollowsAShareThatComesBack() {
        QFETCH(QString, how);
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        std::ofstream(share_->backing() + "/a.jpg");
        openForm();
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), QStringList{"a.jpg"});
        const std::string point = share_->path();
        if (how == "kill") {
            QCOMPARE(::kill(daemon_, SIGKILL), 0);
            daemon_ = -1;
            QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{}, 5000);
            QCOMPARE(::umount2(point.c_str(), MNT_DETACH), 0);
        } else {
            QCOMPARE(::umount2(point.c_str(), 0), 0);
            if (how == "replace") {
                std::filesystem::rename(point, point + ".alt");
                std::filesystem::create_directory(point);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{}, 5000);
        QCOMPARE(runCommand({"bindfs", share_->backing(), point}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{"a.jpg"}, 5000);
        std::ofstream(share_->backing() + "/b.jpg");
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), (QStringList{"a.jpg", "b.jpg"}), 5000);
    }

    // Behind the share, an editor saves a picture over a dummy by renaming its temporary file
    // onto the name: the list shows the picture without Aktualisieren. And one file created
    // through the mount gives one refill, not one from inotify and one from the poll.
    void shareWatcherSeesRenamesAndRefillsOncePerChange() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        std::ofstream(share_->backing() + "/c.jpg");
        openForm();
        QVERIFY(settle(*form_));
        QTRY_VERIFY(form_->MyWatcher->polling());
        QCOMPARE(form_->listModel().rows().front().icon, int(kDummyIcon));
        std::ofstream(share_->backing() + "/c.tmp") << "pic";
        std::filesystem::rename(share_->backing() + "/c.tmp", share_->backing() + "/c.jpg");
        QTRY_COMPARE_WITH_TIMEOUT(form_->listModel().rows().front().icon, int(kPictureIcon), 3000);
        QVERIFY(settle(*form_));
        QTest::qWait(2500); // the poll's settle window after the change passes

        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        std::ofstream(share_->file("neu.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), (QStringList{"c.jpg", "neu.jpg"}), 3000);
        QTest::qWait(3000); // several polls
        QCOMPARE(refills.count(), 1);
    }

    // The user edits the path letter by letter while the share does not answer: every change
    // re-points the watcher and asks for a listing, but the share holds one thread per kind of
    // work, not one per letter. A local directory typed afterwards is listed at once.
    void typingOnAHungShareTakesABoundedNumberOfThreads() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        openForm();
        QVERIFY(settle(*form_));
        TempDir local;
        local.write("lokal.jpg", "");
        const int before = threadsOfThisProcess();
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        Heartbeat heartbeat;
        form_->BaseDir->setFocus();
        QTest::keyClick(form_->BaseDir, Qt::Key_End);
        QTest::keyClick(form_->BaseDir, Qt::Key_Slash);
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(form_->BaseDir, char('a' + i % 26));
            QTest::qWait(20); // a user types a few letters a second
        }
        const int during = threadsOfThisProcess();
        QVERIFY2(during <= before + 8,
                 qPrintable(QString("%1 threads before, %2 after").arg(before).arg(during)));
        form_->BaseDir->setText(qs(local.path()));
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{"lokal.jpg"}, 1000);
        QVERIFY(heartbeat.worstLateness() < 1000);
        QCOMPARE(::kill(daemon_, SIGCONT), 0);
        QVERIFY(settle(*form_));
    }

    // The progress dialog shows the whole title, asks for no minimize or maximize button, and
    // once shown stays long enough to be read, even when the run ends right after.
    void theProgressDialogIsWholeAndStaysReadable() {
        if (!openOnShare())
            QSKIP(qPrintable("cannot mount bindfs: " + qs(share_->missing())));
        for (int n = 0; n < 20; ++n)
            std::ofstream(share_->backing() + "/" + dummyFileName(n));
        openForm();
        QVERIFY(settle(*form_));
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("19");
        QCOMPARE(::kill(daemon_, SIGSTOP), 0);
        form_->bDeleteClick();
        QTRY_VERIFY_WITH_TIMEOUT(progressShown(), 5000);
        QElapsedTimer shown;
        shown.start();
        QProgressDialog* dialog = form_->rangeRunner().progressDialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Norva Dummy Bilder Verwaltung"));
        QVERIFY(!(dialog->windowFlags() &
                  (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QFont titleFont = dialog->font();
        titleFont.setBold(true);
        QVERIFY(dialog->width() >
                QFontMetrics(titleFont).horizontalAdvance(dialog->windowTitle()) + 60);
        QCOMPARE(::kill(daemon_, SIGCONT), 0); // the run ends at once now
        QTRY_VERIFY_WITH_TIMEOUT(!form_->isRunning(), 10000);
        QVERIFY2(shown.elapsed() >= RangeRunner::kReadableMilliseconds - 100,
                 qPrintable(QString("shown for %1 ms").arg(shown.elapsed())));
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), QStringList{});
    }

    // On an SMB share, Esc as soon as the progress shows and then Schließen: the program ends
    // only once the run has resolved every private name; nothing is left under one.
    void aStopAndACloseOnSmbLeaveNoPrivateName() {
        share_ = std::make_unique<TestMount>(FsKind::smb);
        if (!share_->mounted())
            QSKIP(qPrintable("cannot mount SMB: " + qs(share_->missing())));
        for (int n = 0; n < 400; ++n)
            std::ofstream(share_->backing() + "/" + dummyFileName(n));
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + share_->path() + "\n");
        openForm();
        QVERIFY(settle(*form_, 60000));
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("399");
        // The share stops answering until the progress shows: however fast the machine, the run
        // is then not about to end when the window decides whether to show it.
        pid_t smbnetfs = -1;
        for (std::string at = share_->path(); smbnetfs < 0 && at.size() > 1;
             at = at.substr(0, at.rfind('/')))
            smbnetfs = daemonOf("smbnetfs", at);
        QVERIFY(smbnetfs > 0);
        QCOMPARE(::kill(smbnetfs, SIGSTOP), 0);
        form_->bDeleteClick();
        const bool shown = QTest::qWaitFor([&] { return progressShown(); }, 10000);
        QCOMPARE(::kill(smbnetfs, SIGCONT), 0);
        QVERIFY(shown);
        QProgressDialog* dialog = form_->rangeRunner().progressDialog();
        QTest::keyClick(dialog, Qt::Key_Escape);
        form_->close();
        QTRY_VERIFY_WITH_TIMEOUT(!form_->isVisible(), 60000);
        work::workers().waitWhileSettling(
            std::chrono::milliseconds(RangeRunner::kGraceMilliseconds));
        QCOMPARE(privateNamesIn(share_->backing()), QStringList{});
        QVERIFY(readFile(program_.file("Morlaken.prp")).find("BaseDir=" + share_->path() + "\n") !=
                std::string::npos);
    }
};

QTEST_MAIN(TestResponsive)
#include "tst_responsive.moc"
