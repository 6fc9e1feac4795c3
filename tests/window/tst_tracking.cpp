// The list follows the base directory field and the directory itself.

#include "app/bitbtn.h"
#include "app/bytetext.h"
#include "app/changenotifier.h"
#include "app/directoryedit.h"
#include "app/spinedit.h"
#include "platform/collate.h"
#include "platform/fs.h"
#include "support/mounts.h"
#include "watch/listingpace.h"
#include "windowtest.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QScreen>
#include <QSignalSpy>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morlaken;
using namespace morlaken::test;

namespace {

// Runs `work` in a separate process, as another program changing the directory would.
void inOtherProcess(const std::function<void()>& work) {
    // fork() copies the whole test process, but only the calling thread runs on in the child, so
    // `work` should stick to plain file operations and leave the window and its event loop alone.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child ends through _exit() right after this, so no destructors and no exit handlers
        // run in it; the copies of the window and the directories it inherited are simply dropped.
        work();
        ::_exit(0);
    }
    // The parent blocks here without running its event loop. When the helper returns the changes
    // are complete, and the window's thread handles what came of them in the caller's next wait.
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace

class TestTracking : public QObject {
    Q_OBJECT

    TempDir program_;
    // Declared before the window, so that the window is destroyed first in the implicit order as
    // well. The program directory above is shared by all tests of the run; init() rewrites its
    // settings file each time.
    std::unique_ptr<TempDir> base_;
    std::unique_ptr<TForm1> form_;

    // Waits a while for a refill that must not come.
    static bool noRefill(QSignalSpy& spy) {
        // The wait runs the event loop and ends early at the first signal, so a true result costs
        // the full 400 ms. The spy counts from its creation: it must be empty when passed in, or
        // the answer is false at once.
        return !QTest::qWaitFor([&spy] { return spy.count() > 0; }, 400);
    }

private slots:
    void initTestCase() { initApplication(); }
    // The picture and the settings file must exist before openForm(), because the window takes its
    // base directory from those settings. Tests rely on the starting state reached here: one row,
    // da.jpg, and a running watch.
    void init() {
        base_ = std::make_unique<TempDir>();
        base_->write("da.jpg", "");
        program_.write("Morlaken.prp", "[Settings]\nBaseDir=" + base_->path() + "\n");
        form_ = openForm(program_);
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QVERIFY(settle(*form_));
        // settle() covers the listing but not the watch, which starts on a thread of its own.
        // Without this wait a test could change the directory before anything is there to report
        // it.
        QTRY_VERIFY(form_->MyWatcher->watching());
    }
    // The window goes before the directory object it was opened on. Resetting an already empty
    // pointer does nothing, so a test may destroy the window itself.
    void cleanup() {
        form_.reset();
        base_.reset();
    }

    // Types a path key by key and records text and row count at each refill, then checks the
    // record as a whole, since which of the typed texts get shown depends on timing.
    void typingRunsTheHandlerOncePerCharacter() {
        base_->mkdir("ab");
        base_->write("ab/x.jpg", "");
        struct Seen {
            QString text;
            int rows;
        };
        std::vector<Seen> seen;
        connect(form_.get(), &TForm1::listRefilled, this, [&seen, this] {
            seen.push_back({form_->BaseDir->text(), form_->listModel().rowCount()});
            // A failing QCOMPARE returns from this lambda only; the failure is still recorded and
            // the test function runs on.
            QCOMPARE(form_->MyWatcher->root(), form_->BaseDir->text());
        });
        form_->BaseDir->setFocus();
        // Clearing the field is a change too and gives its own refill. Settling and then emptying
        // `seen` leaves only the texts typed below in the record.
        form_->BaseDir->clear();
        QVERIFY(settle(*form_));
        seen.clear();
        const QString path = qs(base_->file("ab"));
        QSignalSpy changes(form_->BaseDir, &DirectoryEdit::changed);
        QTest::keyClicks(form_->BaseDir, path);
        // One signal per key: a path such as /tmp/t1/ab has 10 characters and must give 10
        // changes, however many of them lead to a refill.
        QCOMPARE(changes.count(), int(path.size()));
        QVERIFY(settle(*form_));
        // The listings run in the background: a listing for a text that has been typed past is
        // not shown, so the list shows fewer texts than were typed, each of them in the order
        // typed and with the rows of that text, and it ends on the whole path.
        QVERIFY(!seen.empty());
        // Equal lengths pass, because the same text may be listed twice; a shorter text after a
        // longer one fails.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            QVERIFY(path.startsWith(seen[i].text));
            QVERIFY(!seen[i].text.isEmpty());
            if (i > 0)
                QVERIFY(seen[i].text.size() >= seen[i - 1].text.size());
            // Rows are checked only for prefixes that name no directory, such as the path without
            // its last letter. Other prefixes, "/" for one, are real directories whose content the
            // test does not control.
            if (!platform::isDirectory(seen[i].text.toStdString()))
                QCOMPARE(seen[i].rows, 0);
        }
        QCOMPARE(seen.back().text, path);
        QCOMPARE(captions(*form_), QStringList{"x.jpg"});
    }

    // isBusy() is asked right after setText(), before any event is processed, so a listing started
    // by the call itself would show. The wait afterwards catches one started later.
    void writingTheSameTextChangesNothing() {
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        form_->BaseDir->setText(form_->BaseDir->text());
        QVERIFY(!form_->isBusy());
        QVERIFY(noRefill(refills));
        QCOMPARE(form_->MyWatcher->root(), qs(base_->path()));
    }

    void textThatNamesNoDirectoryEmptiesTheListAndStopsReports_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("missing") << "/gibt/es/nicht";
        // "FILE" is a marker. Qt Test calls the data function before init(), when the test's
        // directory does not exist yet, so the test function puts in the real path.
        QTest::newRow("a file") << "FILE";
    }
    void textThatNamesNoDirectoryEmptiesTheListAndStopsReports() {
        QFETCH(QString, text);
        if (text == "FILE")
            text = qs(base_->file("da.jpg"));
        QCOMPARE(form_->listModel().rowCount(), 1);
        form_->BaseDir->setText(text);
        // Compared before settling: the root takes over the text at once, even when it names
        // nothing that can be watched.
        QCOMPARE(form_->MyWatcher->root(), text);
        QVERIFY(settle(*form_));
        QCOMPARE(form_->listModel().rowCount(), 0);
        // The watching thread decides a moment after the re-point; it must not come to watch.
        QVERIFY(!QTest::qWaitFor([this] { return form_->MyWatcher->watching(); }, 400));
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        // Written into the directory the field named before. A refill now would mean that the old
        // watch is still alive.
        base_->write("neu.jpg", "");
        QVERIFY(noRefill(refills));
        // Back to an existing directory: watched again.
        form_->BaseDir->setText(qs(base_->path()));
        // neu.jpg was made while nothing watched, so it is the new listing that finds it.
        // danach.jpg, written after that, needs a working watch to appear.
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), (QStringList{"da.jpg", "neu.jpg"}));
        base_->write("danach.jpg", "");
        QTRY_COMPARE(captions(*form_), (QStringList{"da.jpg", "danach.jpg", "neu.jpg"}));
    }

    // The text stays the same throughout, so both the emptying and the recovery have to come from
    // the watcher.
    void directoryRemovedAndMadeAgainIsWatchedAgainWithoutTyping() {
        QCOMPARE(captions(*form_), QStringList{"da.jpg"});
        std::filesystem::remove_all(base_->path());
        QTRY_COMPARE(form_->listModel().rowCount(), 0);
        QTRY_VERIFY(!form_->MyWatcher->watching());
        std::filesystem::create_directories(base_->path());
        // The new file is made only once the watch is back. Made earlier, it could be picked up by
        // the listing that follows the directory's return, and the test would not show that
        // reports work again.
        QTRY_VERIFY(form_->MyWatcher->watching());
        inOtherProcess([this] { base_->write("zurueck.jpg", ""); });
        QTRY_COMPARE(captions(*form_), QStringList{"zurueck.jpg"});
        QCOMPARE(form_->BaseDir->text(), qs(base_->path()));
    }

    // The wait ends as soon as polling() turns true, so polling at any check within the 400 ms
    // fails the test.
    void localDirectoryIsNotPolled() {
        QTRY_VERIFY(form_->MyWatcher->watching());
        QVERIFY(!QTest::qWaitFor([this] { return form_->MyWatcher->polling(); }, 400));
    }

    // A share: what another machine does there reaches the list through the poll, within
    // 3 s, and a second change close behind the first is not lost.
    void shareFollowsAnotherMachinesChanges() {
        TestMount share(FsKind::bindfs);
        if (!share.mounted())
            QSKIP(qPrintable("cannot mount bindfs: missing " + qs(share.missing())));
        const std::string remote = share.backing();
        std::ofstream(remote + "/alt.jpg") << "JFIF";
        form_->BaseDir->setText(qs(share.path()));
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), QStringList{"alt.jpg"});
        QTRY_VERIFY(form_->MyWatcher->polling());

        std::ofstream(remote + "/neu.jpg") << "";
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), (QStringList{"alt.jpg", "neu.jpg"}), 3000);
        std::filesystem::remove(remote + "/alt.jpg");
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{"neu.jpg"}, 3000);

        std::ofstream(remote + "/eins.jpg") << "";
        QTest::qWait(400);
        std::ofstream(remote + "/zwei.jpg") << "";
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_),
                                  (QStringList{"eins.jpg", "neu.jpg", "zwei.jpg"}), 3000);

        // Back on a local disk, nothing polls any more.
        form_->BaseDir->setText(qs(base_->path()));
        QVERIFY(settle(*form_));
        QTRY_VERIFY(form_->MyWatcher->watching());
        QVERIFY(!QTest::qWaitFor([this] { return form_->MyWatcher->polling(); }, 400));
    }

    // A delete run on a share: no listing of the poll holds the directory against the run's
    // calls while it goes on, however long it takes (here: held at its start, waiting for the
    // directory's turn that another copy of the program has). What another machine did
    // meanwhile is in the run's own refill, and the poll follows the directory again after it.
    void shareIsNotPolledWhileARunGoesOn() {
        TestMount share(FsKind::bindfs);
        if (!share.mounted())
            QSKIP(qPrintable("cannot mount bindfs: missing " + qs(share.missing())));
        const std::string remote = share.backing();
        std::ofstream(remote + "/Image0000.jpg") << "";
        std::ofstream(remote + "/alt.jpg") << "JFIF";
        form_->BaseDir->setText(qs(share.path()));
        QVERIFY(settle(*form_));
        QTRY_VERIFY(form_->MyWatcher->polling());
        QCOMPARE(captions(*form_), (QStringList{"alt.jpg", "Image0000.jpg"}));

        // Another copy's delete run has the directory's turn.
        const int turn = ::open(share.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(turn >= 0);
        QCOMPARE(::flock(turn, LOCK_EX), 0);
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("0");
        form_->bDelete->click();
        QVERIFY(form_->isRunning());
        const std::size_t listed = form_->MyWatcher->pollListings();
        std::ofstream(remote + "/neu.jpg") << "";
        // The poll would have listed within a second or two of the change.
        const bool pollListed =
            QTest::qWaitFor([&] { return form_->MyWatcher->pollListings() > listed; }, 3000);
        ::close(turn);
        QVERIFY2(!pollListed, "the poll listed the directory during the run");
        QVERIFY(form_->isRunning());

        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), (QStringList{"alt.jpg", "neu.jpg"}));
        std::ofstream(remote + "/zwei.jpg") << "";
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), (QStringList{"alt.jpg", "neu.jpg", "zwei.jpg"}),
                                  3000);

        form_->BaseDir->setText(qs(base_->path()));
        QVERIFY(settle(*form_));
    }

    // Another program that makes file after file through a share's mount, as a camera import
    // does: the window refills its list at most once per pace, not once per file, and still
    // shows the last file within 3 s.
    void burstOfChangesThroughAShareGivesFewRefills() {
        TestMount share(FsKind::bindfs);
        if (!share.mounted())
            QSKIP(qPrintable("cannot mount bindfs: missing " + qs(share.missing())));
        std::ofstream(share.backing() + "/alt.jpg") << "JFIF";
        form_->BaseDir->setText(qs(share.path()));
        QVERIFY(settle(*form_));
        QTRY_VERIFY(form_->MyWatcher->polling());
        QVERIFY(settleQuietly(*form_));

        constexpr int kFiles = 30;
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        QElapsedTimer burst;
        burst.start();
        const std::string dir = share.path();
        const pid_t other = ::fork();
        if (other == 0) {
            for (int i = 0; i < kFiles; ++i) {
                std::ofstream(dir + "/neu" + std::to_string(100 + i) + ".jpg");
                ::usleep(100 * 1000);
            }
            ::_exit(0);
        }
        QVERIFY(other > 0);
        const auto ended = [other] { return ::waitpid(other, nullptr, WNOHANG) == other; };
        QVERIFY(QTest::qWaitFor(ended, 20000));
        const qint64 burstMs = burst.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(form_->listModel().rowCount(), kFiles + 1, 3000);
        QVERIFY(settleQuietly(*form_, 1500));
        // One refill per shortest wait of the pace while the files came, the first one, the
        // one after the last file and one the poll may add.
        const qint64 bound = 3 + burstMs / watch::ListingPace::kShortestWait.count();
        const QString seen = QStringLiteral("%1 refills for %2 files in %3 ms")
                                 .arg(refills.count())
                                 .arg(kFiles)
                                 .arg(burstMs);
        QVERIFY2(refills.count() <= bound, qPrintable(seen));
        QCOMPARE(form_->listModel().rowCount(), kFiles + 1);

        form_->BaseDir->setText(qs(base_->path()));
        QVERIFY(settle(*form_));
    }

    // An SMB share through smbnetfs: what another client puts there, or takes away, reaches
    // the list through the poll within 3 s.
    void smbShareFollowsAnotherClientsChanges() {
        TestMount share(FsKind::smb);
        if (!share.mounted())
            QSKIP(qPrintable("cannot mount an SMB share: missing " + qs(share.missing())));
        const std::string smbclient = commandPath("smbclient");
        if (smbclient.empty())
            QSKIP("smbclient (not installed)");
        const auto otherClient = [&share, &smbclient](const std::string& command) {
            const SmbAccess& smb = share.smb();
            std::string out;
            const int rc =
                runCommand({smbclient, "-s", smb.clientConf, smb.service(), "-p",
                            std::to_string(smb.port), "-U", smb.credentials(), "-c", command},
                           &out);
            if (rc != 0)
                qWarning("smbclient %s: %s", command.c_str(), out.c_str());
            return rc == 0;
        };
        std::ofstream(share.backing() + "/alt.jpg") << "JFIF";
        form_->BaseDir->setText(qs(share.path()));
        QVERIFY(settle(*form_));
        QCOMPARE(captions(*form_), QStringList{"alt.jpg"});
        QTRY_VERIFY(form_->MyWatcher->polling());

        TempDir local;
        local.write("bild.jpg", "JFIF from another client");
        QVERIFY(otherClient("put " + local.file("bild.jpg") + " neu.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), (QStringList{"alt.jpg", "neu.jpg"}), 3000);
        QCOMPARE(form_->listModel().rows()[1].icon, int(kPictureIcon));
        QVERIFY(otherClient("rm alt.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(captions(*form_), QStringList{"neu.jpg"}, 3000);

        form_->BaseDir->setText(qs(base_->path()));
        QVERIFY(settle(*form_));
    }

    void reloadButtonRefillsWithoutADirectoryTest() {
        form_->BaseDir->setText(QString());
        QVERIFY(settle(*form_));
        QCOMPARE(form_->listModel().rowCount(), 0);
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        QTest::mouseClick(form_->bReload, Qt::LeftButton);
        QVERIFY(settle(*form_));
        QCOMPARE(refills.count(), 1);
        QCOMPARE(form_->listModel().rows(),
                 (std::vector<ListRow>(listJpgEntries("/", platform::Collator()))));
    }

    void fiftyFilesFromAnotherProgramAllAppear() {
        inOtherProcess([this] {
            for (int i = 0; i < 50; ++i)
                std::ofstream(base_->file("fremd" + std::to_string(i) + ".jpg"));
        });
        // The 50 new files and da.jpg make 51 rows. The number of refills is left open, since
        // several files may be answered by one.
        QTRY_COMPARE(form_->listModel().rowCount(), 51);
    }

    void anyFileNameChangeIsReported() {
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        inOtherProcess([this] { std::ofstream(base_->file("notiz.txt")); });
        QTRY_VERIFY(refills.count() >= 1);
        QCOMPARE(captions(*form_), QStringList{"da.jpg"});
        refills.clear();
        inOtherProcess([this] {
            std::rename(base_->file("da.jpg").c_str(), base_->file("dort.jpg").c_str());
        });
        QTRY_COMPARE(captions(*form_), QStringList{"dort.jpg"});
    }

    // Three changes that must stay silent: a new subdirectory, a file inside it, and new content
    // in a listed file. The list is thus out of date on purpose until the reload button is
    // clicked.
    void subdirectoriesAndContentAreNotReported() {
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        inOtherProcess([this] {
            base_->mkdir("ordner.jpg");
            std::ofstream(base_->file("ordner.jpg/innen.jpg"));
            std::ofstream(base_->file("da.jpg")) << "JFIF";
        });
        QVERIFY(noRefill(refills));
        // da.jpg now holds picture data on disk, but its row keeps the icon from the time the file
        // was empty.
        QCOMPARE(form_->listModel().rows()[0].icon, int(kDummyIcon));
        QTest::mouseClick(form_->bReload, Qt::LeftButton);
        QVERIFY(settle(*form_));
        // The reload proves that the changes were really there: the directory shows up because its
        // name ends in .jpg, and da.jpg has its picture icon.
        QCOMPARE(captions(*form_), (QStringList{"da.jpg", "ordner.jpg"}));
        QCOMPARE(form_->listModel().rows()[0].icon, int(kPictureIcon));
    }

    void ownCreateRunIsFollowedByAWatcherRefill() {
        // Both ends count: 0 to 9999 are 10000 files, with da.jpg 10001 rows.
        form_->sCreateFrom->setText("0");
        form_->sCreateTo->setText("9999");
        QSignalSpy refills(form_.get(), &TForm1::listRefilled);
        int refillsDuringARun = 0;
        // Context object of the connection below. It is declared after the counter the lambda
        // refers to, so it is destroyed first and takes the connection with it, also when a check
        // returns early.
        QObject watch;
        connect(form_.get(), &TForm1::listRefilled, &watch,
                [this, &refillsDuringARun] { refillsDuringARun += form_->isRunning() ? 1 : 0; });
        form_->bCreate->click();
        QVERIFY(settle(*form_));
        // The run's own refill, not interrupted by a report: what the watcher reports while the
        // run goes on waits for the run's end and is answered by that refill. A report that
        // arrives after the end gives one more refill, of the same rows.
        QVERIFY(refills.count() >= 1);
        QCOMPARE(refillsDuringARun, 0);
        QCOMPARE(form_->listModel().rowCount(), 10001);
        // Lets a late report be answered before the delete run starts; the refill count taken next
        // then belongs to the create run.
        QVERIFY(settleQuietly(*form_));
        QCOMPARE(form_->listModel().rowCount(), 10001);
        form_->sDelFrom->setText("0");
        form_->sDelTo->setText("9999");
        const auto beforeDelete = refills.count();
        form_->bDelete->click();
        QVERIFY(settle(*form_));
        QVERIFY(refills.count() > beforeDelete);
        QCOMPARE(refillsDuringARun, 0);
        QCOMPARE(captions(*form_), QStringList{"da.jpg"});
    }

    void letterCaseOfTheRootCounts() {
        base_->mkdir("Pics");
        base_->mkdir("pics");
        form_->BaseDir->setText(qs(base_->file("Pics")));
        // Set without waiting for the first directory's listing. The two names differ in case
        // alone, so a comparison that ignored case would keep the watcher on Pics.
        form_->BaseDir->setText(qs(base_->file("pics")));
        QCOMPARE(form_->MyWatcher->root(), qs(base_->file("pics")));
        QVERIFY(settle(*form_));
        inOtherProcess([this] { std::ofstream(base_->file("pics/klein.jpg")); });
        QTRY_COMPARE(captions(*form_), QStringList{"klein.jpg"});
    }

    void destroyingTheWindowWithReportsPendingEndsCleanly() {
        inOtherProcess([this] {
            for (int i = 0; i < 200; ++i)
                std::ofstream(base_->file("p" + std::to_string(i) + ".jpg"));
        });
        // The event loop has not run since the 200 files were made, so their reports are still
        // outstanding when the window goes.
        form_.reset();
        // Delivers whatever is still queued. The real check is that the process survives this: an
        // event that still reached for the destroyed window would fail here.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QVERIFY(!form_);
    }

    // The folder dialog: start folder, placement, OK and Cancel.
    void browseDialog_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("chosen"); // empty: Cancel
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("changes");
        const QString dir = qs(base_ ? base_->path() : std::string());
        QTest::newRow("trailing slash removed, same folder replaces the text") << "BASE/"
                                                                               << "BASE"
                                                                               << "BASE"
                                                                               << "BASE" << 1;
        QTest::newRow("same path changes nothing") << "BASE"
                                                   << "BASE"
                                                   << "BASE"
                                                   << "BASE" << 0;
        QTest::newRow("other folder") << "BASE"
                                      << "BASE"
                                      << "BASE/sub"
                                      << "BASE/sub" << 1;
        QTest::newRow("cancel") << "BASE/"
                                << "BASE"
                                << ""
                                << "BASE/" << 0;
        QTest::newRow("empty text starts in the working directory") << ""
                                                                    << "CWD"
                                                                    << "BASE"
                                                                    << "BASE" << 1;
        QTest::newRow("root") << "/"
                              << "/"
                              << "/"
                              << "/" << 0;
    }
    void browseDialog() {
        QFETCH(QString, text);
        QFETCH(QString, start);
        QFETCH(QString, chosen);
        QFETCH(QString, result);
        QFETCH(int, changes);
        base_->mkdir("sub");
        const QString baseDir = qs(base_->path());
        auto fill = [&](QString s) {
            return s.replace("BASE", baseDir).replace("CWD", QDir::currentPath());
        };
        form_->BaseDir->setText(fill(text));
        QString seenTitle, seenStart;
        bool dirsOnly = false;
        QRect seenGeometry;
        form_->BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            seenTitle = d.windowTitle();
            seenStart = d.directory().absolutePath();
            dirsOnly =
                d.fileMode() == QFileDialog::Directory && d.testOption(QFileDialog::ShowDirsOnly);
            seenGeometry = d.frameGeometry();
            if (chosen.isEmpty())
                return std::nullopt;
            return fill(chosen);
        });
        QSignalSpy changed(form_->BaseDir, &DirectoryEdit::changed);
        QTest::keyClick(form_->BaseDir, Qt::Key_F4);
        QCOMPARE(seenTitle, QStringLiteral("Select Directory"));
        QCOMPARE(seenStart, fill(start));
        QVERIFY(dirsOnly);
        QCOMPARE(seenGeometry.top(),
                 form_->BaseDir->mapToGlobal(QPoint(0, form_->BaseDir->height())).y());
        QCOMPARE(form_->BaseDir->text(), fill(result));
        QCOMPARE(changed.count(), changes);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->BaseDir));
    }

    void browseDialogGoesAboveTheFieldWhenBelowIsTooSmall() {
        const QRect screen = form_->screen()->availableGeometry();
        // QRect::bottom() is the last row inside the rectangle, hence the + 1: on a screen of rows
        // 0 to 1023 a window 400 high goes to y 624 and covers 624 to 1023.
        form_->move(form_->x(), screen.bottom() - form_->height() + 1);
        QRect seen;
        QMargins frame;
        form_->BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            // As the user sees it: shown, framed by the window system.
            d.show();
            // If the dialog never gets exposed, `seen` stays null and the check after browse()
            // fails, instead of comparing numbers that mean nothing.
            if (QTest::qWaitForWindowExposed(&d)) {
                frame = d.windowHandle()->frameMargins();
                seen = d.frameGeometry();
            }
            d.hide();
            return std::nullopt;
        });
        form_->BaseDir->browse();
        QVERIFY(!seen.isNull());
        QVERIFY(frame.top() > 0);
        const int fieldTop = form_->BaseDir->mapToGlobal(QPoint(0, 0)).y();
        // Makes sure the case is the intended one: field and dialog together must reach past the
        // screen's last row, or the dialog would rightly open below.
        QVERIFY(fieldTop + form_->BaseDir->height() + seen.height() > screen.bottom() + 1);
        QCOMPARE(seen.bottom() + 1, fieldTop);
        // The dialog itself is 320 high; title bar and lower border come on top of that.
        QCOMPARE(seen.height(), 320 + frame.top() + frame.bottom());
    }

    // The frame's top-left corner for a field at y 500..520 on a screen of 0..1023.
    void dialogFramePosition_data() {
        QTest::addColumn<QRect>("field");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("below") << QRect(100, 500, 281, 21) << QSize(490, 350) << QPoint(100, 521);
        QTest::newRow("below, to the last row")
            << QRect(100, 500, 281, 21) << QSize(490, 503) << QPoint(100, 521);
        QTest::newRow("above, title bar counted")
            << QRect(100, 700, 281, 21) << QSize(490, 354) << QPoint(100, 346);
        QTest::newRow("neither: as low as it goes")
            << QRect(100, 300, 281, 21) << QSize(490, 900) << QPoint(100, 124);
        QTest::newRow("taller than the screen")
            << QRect(100, 300, 281, 21) << QSize(490, 1100) << QPoint(100, 0);
        QTest::newRow("kept inside at the right")
            << QRect(900, 100, 281, 21) << QSize(490, 350) << QPoint(790, 121);
    }
    void dialogFramePosition() {
        QFETCH(QRect, field);
        QFETCH(QSize, frame);
        QFETCH(QPoint, expected);
        QCOMPARE(DirectoryEdit::dialogFramePosition(field, frame, QRect(0, 0, 1280, 1024)),
                 expected);
    }

    // A base directory whose name is not UTF-8: the dialog shows that folder, with what is in
    // it, and not the one above it. A folder chosen in it goes into the field with the
    // folder's own bytes; the folder itself, chosen as it opened, leaves the field as it was.
    // The name under which the dialog was shown the folder is gone afterwards.
    void browseDialogOpensAFolderWhoseNameIsNotUtf8_data() {
        QTest::addColumn<QString>("choose");
        QTest::addColumn<QString>("tail");
        QTest::newRow("the folder itself") << "."
                                           << "";
        QTest::newRow("a folder in it") << "sub"
                                        << "/sub";
        QTest::newRow("Cancel") << ""
                                << "";
    }
    void browseDialogOpensAFolderWhoseNameIsNotUtf8() {
        QFETCH(QString, choose);
        QFETCH(QString, tail);
        const std::string folder = base_->file("caf\xe9 \xff");
        std::filesystem::create_directories(folder + "/sub");
        const QString text = textFromBytes(folder);
        form_->BaseDir->setText(text);
        const auto aliases = [] {
            return QDir::temp().entryList({"morlaken-folder-*"}, QDir::AllEntries | QDir::Hidden);
        };
        const QStringList aliasesBefore = aliases();
        QStringList listed;
        form_->BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            // What the user sees in it.
            auto* model = d.findChild<QFileSystemModel*>();
            const QModelIndex shown = model->index(d.directory().absolutePath());
            if (QTest::qWaitFor([&] { return model->rowCount(shown) > 0; }, 5000))
                for (int row = 0; row < model->rowCount(shown); ++row)
                    listed << model->index(row, 0, shown).data().toString();
            if (choose.isEmpty())
                return std::nullopt;
            return QDir::cleanPath(d.directory().absoluteFilePath(choose));
        });
        QTest::keyClick(form_->BaseDir, Qt::Key_F4);
        QCOMPARE(listed, QStringList{"sub"});
        QCOMPARE(bytesFromText(form_->BaseDir->text()), folder + tail.toStdString());
        QCOMPARE(aliases(), aliasesBefore);
    }

    // The window system's title is checked under X (tst_xwindow); here that the program's
    // display name is back once the dialog's window exists.
    void dialogLeavesTheDisplayNameAsItWas() {
        form_->BaseDir->setDialogRunner(
            [](QFileDialog&) -> std::optional<QString> { return std::nullopt; });
        form_->BaseDir->browse();
        QCOMPARE(QGuiApplication::applicationDisplayName(),
                 QStringLiteral("Norva Dummy Bilder Verwaltung"));
    }
};

// Supplies main() with the application object. The moc output is included after it because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestTracking)
#include "tst_tracking.moc"
