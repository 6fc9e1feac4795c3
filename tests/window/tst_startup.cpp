// Start-up and shutdown of the main window: the settings file beside the program, the first
// listing, and every way of closing.

#include "app/bitbtn.h"
#include "app/changenotifier.h"
#include "app/directoryedit.h"
#include "dummies/listing.h"
#include "platform/collate.h"
#include "support/faults.h"
#include "support/mounts.h"
#include "windowtest.h"

#include <QProcess>
#include <QSignalSpy>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace morlaken;
using namespace morlaken::test;

// Opens main windows on temporary program directories, closes them again, and checks what the list
// and the settings file hold afterwards. The usual path is to prepare the directory, open a form
// on it, let the listing settle, close, and compare Morlaken.prp with the expected bytes. Tests
// build their own directories and forms, so the order of the test functions carries no state.
// Directories and mounts are declared before the form that uses them, so the form is destroyed
// first. A few tests need no form: they run the built program as a separate process, or call the
// error box and handler functions directly.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot once, before the first test function.
    void initTestCase() { initApplication(); }

    void applicationIdentity() {
        QCOMPARE(QApplication::applicationVersion(), QStringLiteral("1.0.1.1"));
        QCOMPARE(QApplication::applicationDisplayName(),
                 QStringLiteral("Norva Dummy Bilder Verwaltung"));
        TempDir program;
        auto form = openForm(program);
        QCOMPARE(form->windowTitle(), QStringLiteral("Norva Dummy Bilder Verwaltung"));
        QVERIFY(!form->windowIcon().isNull());
    }

    void firstRunListsTheProgramDirectoryAndStoresIt() {
        TempDir program;
        program.write("Image0002.jpg", "JFIF");
        program.write("apple.jpg", "");
        program.write("image0001.jpg", "");
        program.write("notes.txt", "");
        auto form = openForm(program);
        // Without a settings file the start value is the program directory with its trailing
        // slash, and the watcher gets the same text as its root.
        QCOMPARE(form->BaseDir->text(), qs(program.slash()));
        QCOMPARE(form->MyWatcher->root(), qs(program.slash()));
        QVERIFY(settle(*form));
        // Watching begins on another thread, so it can come later than the settled list; a plain
        // check could fail by chance.
        QTRY_VERIFY(form->MyWatcher->watching());
        QCOMPARE(captions(*form), (QStringList{"apple.jpg", "image0001.jpg", "Image0002.jpg"}));
        // Row 2 is Image0002.jpg, which holds "JFIF" and shows the picture icon. Row 0 is
        // apple.jpg, which is empty and shows the dummy icon.
        QCOMPARE(form->listModel().rows()[2].icon, int(kPictureIcon));
        QCOMPARE(form->listModel().rows()[0].icon, int(kDummyIcon));
        // Opening the window must not create the file; the close writes it.
        QVERIFY(!exists(program.file("Morlaken.prp")));
        form->show();
        QVERIFY(form->close());
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 qs("[Settings]\nBaseDir=" + program.slash() + "\n"));
        // A successful close leaves no settings object behind. After a failed one it is still
        // there, as the test with the unwritable file checks.
        QVERIFY(form->settingsFile() == nullptr);
    }

    void storedMissingDirectoryIsShownEmptyAndWrittenBackUnchanged() {
        TempDir program;
        program.write("Morlaken.prp", "[Settings]\nBaseDir=/gibt/es/nicht/\n");
        // A decoy: if the window fell back to the program directory, this file would give one row
        // instead of none.
        program.write("x.jpg", "");
        auto form = openForm(program);
        QCOMPARE(form->BaseDir->text(), QStringLiteral("/gibt/es/nicht/"));
        QCOMPARE(form->MyWatcher->root(), QStringLiteral("/gibt/es/nicht/"));
        QVERIFY(settle(*form));
        // The watching thread decides a moment after the start; it must not come to watch.
        QVERIFY(!QTest::qWaitFor([&form] { return form->MyWatcher->watching(); }, 400));
        QCOMPARE(form->listModel().rowCount(), 0);
        QVERIFY(form->close());
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 QStringLiteral("[Settings]\nBaseDir=/gibt/es/nicht/\n"));
    }

    // A copy of the program on a FAT stick, which keeps no modes or owners: the close writes
    // its settings, and the other sections stay byte for byte.
    void copyOnAFatStickClosesAndKeepsTheOtherSections() {
        TestMount stick(FsKind::fat);
        if (!stick.mounted())
            QSKIP(qPrintable("cannot mount FAT: missing " + qs(stick.missing())));
        const std::string prp = stick.file("Morlaken.prp");
        // Binary mode and CRLF line ends, with one section before [Settings] and one after it, so
        // that the comparison after the close also catches changed line ends or a lost blank line.
        std::ofstream(prp, std::ios::binary)
            << "[Fremd]\r\nA=1\r\n[Settings]\r\nBaseDir=/alt/\r\n\r\n[Z]\r\n";
        TForm1 form(stick.path() + "/");
        QCOMPARE(form.BaseDir->text(), QStringLiteral("/alt/"));
        QVERIFY(settle(form));
        form.BaseDir->setText(qs(stick.path() + "/"));
        // Nothing may still list the stick when it is unmounted at the end.
        QVERIFY(settle(form));
        form.show();
        QVERIFY(form.close());
        QCOMPARE(qs(readFile(prp)), qs("[Fremd]\r\nA=1\r\n[Settings]\r\nBaseDir=" + stick.path() +
                                       "/\r\n\r\n[Z]\r\n"));
    }

    // A folder from an old Latin-1 archive: its name is no valid UTF-8.
    void baseDirectoryThatIsNoUtf8IsListedWatchedAndStoredUnchanged() {
        TempDir program;
        TempDir root;
        // In Latin-1 the byte E9 is an e with an acute accent, while FF and FE occur nowhere in
        // UTF-8. The slash at the end lets file names be appended to base directly.
        const std::string base = root.file("caf\xe9 \xff\xfe/");
        std::filesystem::create_directories(base);
        std::ofstream(base + "Image0001.jpg");
        // The stray E9 in the other section checks that bytes outside the BaseDir line survive
        // too.
        const std::string stored = "[Settings]\nBaseDir=" + base + "\n[Andere]\nX=\xe9\n";
        program.write("Morlaken.prp", stored);
        auto form = openForm(program);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // A byte that is not valid UTF-8 stands in the field as a lone surrogate, DC00 plus the
        // byte: E9 becomes U+DCE9. That keeps it distinct from a real accented letter, so it can
        // be turned back into the same byte.
        QVERIFY(form->BaseDir->text().contains(QChar(0xDCE9)));
        QVERIFY(settle(*form));
        QCOMPARE(captions(*form), QStringList{"Image0001.jpg"});
        QTRY_VERIFY(form->MyWatcher->watching());
        // Made only once the directory is watched, and nothing here asks for a reload, so the
        // second caption shows that the watch works on a path with these bytes.
        std::ofstream(base + "Image0002.jpg");
        QTRY_COMPARE(captions(*form), (QStringList{"Image0001.jpg", "Image0002.jpg"}));
        QVERIFY(form->close());
        // Compared as raw bytes, without a conversion to text that could hide a difference.
        QVERIFY(readFile(program.file("Morlaken.prp")) == stored);
    }

    void baseDirectoryLongerThan2047BytesComesBackWhole() {
        TempDir program;
        std::string base = program.path();
        // Each round adds 201 bytes, a slash and 200 letters, so base ends between 3000 and 3200
        // bytes. That is well past 2047 but below the 4096 bytes Linux allows for a path, and each
        // name stays below the usual limit of 255.
        while (base.size() < 3000)
            base += "/" + std::string(200, 'p');
        std::filesystem::create_directories(base);
        std::ofstream(base + "/tief.jpg");
        program.write("Image0001.jpg", ""); // in an ancestor: must not be listed
        program.write("Morlaken.prp", "[Settings]\nBaseDir=" + base + "\n");
        auto form = openForm(program);
        QCOMPARE(form->BaseDir->text(), qs(base));
        QVERIFY(settle(*form));
        QCOMPARE(captions(*form), QStringList{"tief.jpg"});
    }

    void settingsFileThatIsAFifoReadsAsMissingAndRefusesTheClose() {
        TempDir program;
        // A blocking open of a FIFO for reading waits for a writer, so a start that opened the
        // file without regard to its type would hang here.
        QVERIFY(::mkfifo(program.file("Morlaken.prp").c_str(), 0666) == 0);
        program.write("x.jpg", "");
        auto form = openForm(program); // nobody writes to the FIFO: any wait would never end
        QCOMPARE(form->BaseDir->text(), qs(program.slash()));
        QVERIFY(settle(*form));
        QCOMPARE(captions(*form), QStringList{"x.jpg"});
        form->show();
        // Set up before the close, so that the box the close brings up is recorded.
        ErrorBoxWatch boxes;
        QVERIFY(!form->close());
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text,
                 qs("In " + program.file("Morlaken.prp") + " kann nicht geschrieben werden."));
        QVERIFY(form->isVisible());
    }

    void startRecoversWhatAKilledDeletionRunLeft() {
        TempDir program;
        TempDir base;
        // The two leftovers differ in content. The empty one is removed for good; the one with
        // data gets its name Image0002.jpg back with its bytes intact, so the list has a single
        // row with the picture icon.
        base.write(".Image0001.jpg.4242.deleting", "");
        base.write(".Image0002.jpg.4242.deleting", "JFIF");
        program.write("Morlaken.prp", "[Settings]\nBaseDir=" + base.slash() + "\n");
        auto form = openForm(program);
        QVERIFY(settle(*form));
        QCOMPARE(captions(*form), QStringList{"Image0002.jpg"});
        QCOMPARE(form->listModel().rows()[0].icon, int(kPictureIcon));
        QVERIFY(!exists(base.file(".Image0001.jpg.4242.deleting")));
        QCOMPARE(qs(readFile(base.file("Image0002.jpg"))), QStringLiteral("JFIF"));
    }

    // A copy in a folder the user cannot write, with an administrator's preset beside it: the
    // preset is the start value, the close writes the user's own file, the preset stays.
    void presetBesideACopyTheUserCannotWriteIsTheStartValue() {
        TempDir program, home, config;
        const std::string preset = "[Settings]\nBaseDir=/var/\n";
        program.write("Morlaken.prp", preset);
        // Both variables must be set before the form is opened, because the place of the user's
        // own file depends on them.
        ScopedEnv homeEnv("HOME", home.path());
        ScopedEnv configEnv("XDG_CONFIG_HOME", config.path());
        // Bound only after the preset is written, since nothing can be put into the directory
        // afterwards. A read-only mount is used because file modes would not stop root, and making
        // the mount needs root.
        ReadOnlyBind readOnly(program.path());
        if (!readOnly.mounted())
            QSKIP("cannot make a read-only bind mount here (needs root)");
        auto form = openForm(program);
        QCOMPARE(form->BaseDir->text(), QStringLiteral("/var/"));
        QVERIFY(settle(*form));
        form->show();
        form->BaseDir->setText(qs(home.slash()));
        QVERIFY(settle(*form));
        QVERIFY(form->close());
        QCOMPARE(qs(readFile(config.file("Morlaken/Morlaken.prp"))),
                 qs("[Settings]\nBaseDir=" + home.slash() + "\n"));
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))), qs(preset));
        // From now on the user's own file wins.
        auto again = openForm(program);
        // Both files exist now and disagree: the preset still says /var/, the user's file names
        // the home directory.
        QCOMPARE(again->BaseDir->text(), qs(home.slash()));
        QVERIFY(settle(*again));
    }

    // Installed as `make install` leaves it: the settings go to the user's configuration
    // directory, which the first close makes. A failed write there keeps the window open and
    // every later close tries again.
    void installedCopyStoresInTheUsersConfigurationAndRetriesAFailedWrite() {
        TempDir prefix, home, config;
        prefix.mkdir("bin");
        prefix.mkdir("share/applications");
        // This layout, bin with a desktop file under the neighbouring share/applications, stands
        // for an installed copy. Copies in a bare directory store their settings beside the
        // program.
        prefix.write("share/applications/" MORLAKEN_APP_ID ".desktop", "[Desktop Entry]\n");
        ScopedEnv homeEnv("HOME", home.path());
        ScopedEnv configEnv("XDG_CONFIG_HOME", config.path());
        auto form = std::make_unique<TForm1>(prefix.file("bin/"));
        // The start value is the home directory here, not the program directory as in a copy that
        // is not installed.
        QCOMPARE(form->BaseDir->text(), qs(home.slash()));
        QVERIFY(settle(*form));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const std::string file = config.file("Morlaken/Morlaken.prp");
        {
            // The mount lasts only for this block. Once it is gone the directory can be written
            // again, and the close below succeeds with the same form.
            ReadOnlyBind readOnly(config.path());
            if (!readOnly.mounted())
                QSKIP("cannot make a read-only bind mount here (needs root)");
            // The second round shows that a failed close is not taken as done. The watch is made
            // anew in each round, so one box is expected each time.
            for (int attempt = 0; attempt < 2; ++attempt) {
                ErrorBoxWatch boxes;
                QVERIFY(!form->close());
                QCOMPARE(boxes.seen.size(), std::size_t(1));
                QCOMPARE(boxes.seen[0].text, qs("In " + file + " kann nicht geschrieben werden."));
                QVERIFY(form->isVisible());
            }
        }
        QVERIFY(form->close());
        QCOMPARE(qs(readFile(file)), qs("[Settings]\nBaseDir=" + home.slash() + "\n"));
        QVERIFY(!exists(prefix.file("bin/Morlaken.prp")));
    }

    void presentEmptyKeyLeavesTheFieldEmptyAndListsTheRoot() {
        TempDir program;
        // A key that is present but empty counts as a value and is kept. Only a missing or
        // unusable file leads to the default directory.
        program.write("Morlaken.prp", "[Settings]\nBaseDir=\n");
        auto form = openForm(program);
        QCOMPARE(form->BaseDir->text(), QString());
        QCOMPARE(form->MyWatcher->root(), QString());
        QVERIFY(settle(*form));
        platform::Collator collator;
        // What lies in "/" differs between machines, so the expected rows are read there directly.
        // This holds for the start; the tracking tests expect a field emptied in a running window
        // to give no rows.
        QCOMPARE(form->listModel().rows(), listJpgEntries("/", collator));
    }

    void fieldEmptiedBeforeCloseIsStoredEmptyAndRestoredEmpty() {
        TempDir program;
        {
            // The block destroys the first form before the second one reads the file.
            auto form = openForm(program);
            QVERIFY(settle(*form));
            form->BaseDir->clear();
            QVERIFY(settle(*form));
            QVERIFY(form->close());
        }
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 QStringLiteral("[Settings]\nBaseDir=\n"));
        auto again = openForm(program);
        QCOMPARE(again->BaseDir->text(), QString());
        QVERIFY(settle(*again));
    }

    void otherContentOfTheSettingsFileIsKeptByteForByte() {
        TempDir program;
        // Holds what a rewrite could lose: a comment line, CRLF ends, a second key in [Settings],
        // a non-ASCII letter, a blank line, and sections on both sides.
        const std::string before =
            "; von Hand\r\n[Fenster]\r\nLinks=10\r\n[Settings]\r\nBaseDir=/alt/\r\n"
            "Farbe=grün\r\n\r\n[Zuletzt]\r\nDatei=x\r\n";
        program.write("Morlaken.prp", before);
        auto form = openForm(program);
        QVERIFY(settle(*form));
        form->BaseDir->setText(qs(program.slash()));
        QVERIFY(settle(*form));
        QVERIFY(form->close());
        std::string expected = before;
        // 13 is the length of "BaseDir=/alt/", 8 for the key with its equals sign and 5 for the
        // old value. The rest of the text is expected as it was.
        expected.replace(expected.find("BaseDir=/alt/"), 13, "BaseDir=" + program.slash());
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))), qs(expected));
    }

    void unwritableSettingsFileKeepsTheWindowOpenAndEveryCloseTriesAgain() {
        TempDir program;
        program.mkdir("Morlaken.prp"); // a directory where the file belongs: no write, even as root
        auto form = openForm(program);
        QVERIFY(settle(*form));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QString expectedText =
            qs("In " + program.file("Morlaken.prp") + " kann nicht geschrieben werden.");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            ErrorBoxWatch boxes;
            QVERIFY(!form->close());
            QCOMPARE(boxes.seen.size(), std::size_t(1));
            QCOMPARE(boxes.seen[0].title, QStringLiteral("Norva Dummy Bilder Verwaltung"));
            QCOMPARE(boxes.seen[0].text, expectedText);
            QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
            QVERIFY(boxes.seen[0].okOnly);
            QVERIFY(form->isVisible());
            // The settings object must outlive the failed close, as the next close still has
            // something to store.
            QVERIFY(form->settingsFile() != nullptr);
        }
        // The window still works.
        form->BaseDir->setText(QStringLiteral("/tmp/"));
        QVERIFY(settle(*form));
        // This removes only an empty directory, so it also relies on the failed closes having left
        // nothing inside. With the name free, the next close can create the file.
        std::filesystem::remove(program.file("Morlaken.prp"));
        ErrorBoxWatch none;
        QVERIFY(form->close());
        QVERIFY(none.seen.empty());
        QVERIFY(!form->isVisible());
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 QStringLiteral("[Settings]\nBaseDir=/tmp/\n"));
    }

    void lateCloseAfterASuccessfulOneTouchesNothing() {
        TempDir program;
        auto form = openForm(program);
        QVERIFY(settle(*form));
        form->show();
        QVERIFY(form->close());
        const std::string stored = readFile(program.file("Morlaken.prp"));
        // The field now differs from what was stored, so a second write would show in the file.
        form->BaseDir->setText(QStringLiteral("/anders/"));
        QVERIFY(settle(*form));
        form->show();
        QVERIFY(form->close());
        // Called directly as well, without going through a close of the window.
        form->FormClose();
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))), qs(stored));
    }

    void everyWayOfClosingStoresTheBaseDirectory_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("button click") << "click";
        QTest::newRow("Enter on the focused button") << "enter";
        QTest::newRow("Space on the focused button") << "space";
        QTest::newRow("Alt+F4") << "altf4";
        QTest::newRow("close box") << "closebox";
    }
    void everyWayOfClosingStoresTheBaseDirectory() {
        QFETCH(QString, how);
        TempDir program;
        TempDir base;
        auto form = openForm(program);
        QVERIFY(settle(*form));
        form->show();
        // A widget gets the keyboard focus only in an active window, so the focus check below
        // depends on this wait.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // The path has no trailing slash, and the expected file has none either: the text is
        // stored as it stands in the field.
        form->BaseDir->setText(qs(base.path()));
        QVERIFY(settle(*form));
        form->bExit->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->bExit));
        if (how == "click")
            QTest::mouseClick(form->bExit, Qt::LeftButton);
        else if (how == "enter")
            QTest::keyClick(form->bExit, Qt::Key_Return);
        else if (how == "space")
            QTest::keyClick(form->bExit, Qt::Key_Space);
        else if (how == "altf4")
            QTest::keyClick(form.get(), Qt::Key_F4, Qt::AltModifier);
        else
            form->windowHandle()->close(); // what the close box asks for
        QTRY_VERIFY(!form->isVisible());
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 qs("[Settings]\nBaseDir=" + base.path() + "\n"));
    }

    // The end of the desktop session, or SIGTERM, ends the program without storing anything.
    void terminationSignalEndsTheProgramWithoutStoring() {
        TempDir program;
        TempDir base;
        const std::string exe = program.file("morlaken");
        // The copy has to run from the temporary directory to find the Morlaken.prp written there.
        std::filesystem::copy_file(MORLAKEN_EXECUTABLE, exe);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        // Blanks around "=": any write by the program would change these bytes.
        const std::string stored = "[Settings]\nBaseDir = " + base.path() + "\n";
        program.write("Morlaken.prp", stored);
        QProcess proc;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child needs no display this way.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        proc.setProcessEnvironment(env);
        proc.start(qs(exe), {});
        QVERIFY(proc.waitForStarted());
        // Start-up is done once the watcher watches the stored directory.
        const QString fdDir = QStringLiteral("/proc/%1/fdinfo").arg(proc.processId());
        // Linux gives an inotify descriptor one "inotify wd:" line in fdinfo for each watch it
        // holds, so a descriptor that has no watch yet does not count. One that is closed between
        // the listing and the open is passed over.
        auto watching = [&fdDir] {
            for (const QString& fd : QDir(fdDir).entryList(QDir::Files)) {
                QFile f(fdDir + "/" + fd);
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains("inotify wd:"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(watching(), 20000);
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
        QVERIFY(proc.waitForFinished(10000));
        // QProcess reports death by a signal as CrashExit. A program that caught SIGTERM and quit
        // in an orderly way would give NormalExit.
        QCOMPARE(proc.exitStatus(), QProcess::CrashExit);
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))), qs(stored));
    }

    void errorBoxTextGetsAFullStopAfterLettersDigitsAndUmlauts_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Zugriff"
                                << "Zugriff.";
        QTest::newRow("digit") << "E/A-Fehler 5"
                               << "E/A-Fehler 5.";
        QTest::newRow("umlaut") << "Größe"
                                << "Größe.";
        QTest::newRow("period") << "Ende."
                                << "Ende.";
        QTest::newRow("comma") << "Ende,"
                               << "Ende,";
        QTest::newRow("hyphen") << "Ende-"
                                << "Ende-";
        QTest::newRow("parenthesis") << "(Ende)"
                                     << "(Ende)";
        QTest::newRow("blank") << "Ende "
                               << "Ende ";
        // There is no last character to judge, so the text stays empty and does not become a lone
        // full stop.
        QTest::newRow("empty") << ""
                               << "";
        // A slash gets the full stop, unlike the other punctuation in this table.
        QTest::newRow("slash") << "a/"
                               << "a/.";
    }
    void errorBoxTextGetsAFullStopAfterLettersDigitsAndUmlauts() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(qs(errorBoxText(message.toStdString())), shown);
        // The caller owns the box that is returned, hence the unique_ptr.
        std::unique_ptr<QMessageBox> box(createErrorBox(message.toStdString()));
        QCOMPARE(box->text(), shown);
        QCOMPARE(box->windowTitle(), QStringLiteral("Norva Dummy Bilder Verwaltung"));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->standardButton(box->buttons().front()), QMessageBox::Ok);
    }

    void handlerExceptionIsShownAndTheProgramGoesOn() {
        ErrorBoxWatch boxes;
        bool after = false;
        // runHandler returns false when the handler threw and true when it ran to its end. The
        // second call shows that the exception did not get past the first.
        QVERIFY(!runHandler([] { throw EIniFileException("kaputt"); }));
        QVERIFY(runHandler([&after] { after = true; }));
        QVERIFY(after);
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("kaputt."));
    }

    // What a library throws is never shown as its own bare English text.
    void libraryExceptionsAreShownInTheProgramsWords() {
        ErrorBoxWatch boxes;
        // Running out of memory has a fixed text of its own. The other exception keeps its
        // message, but in parentheses behind the program's words; as the text then ends in ")", no
        // full stop is added.
        QVERIFY(!runHandler([] { throw std::bad_alloc(); }));
        QVERIFY(!runHandler([] { throw std::length_error("basic_string::_M_create"); }));
        QCOMPARE(boxes.seen.size(), std::size_t(2));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("Zu wenig Arbeitsspeicher."));
        QCOMPARE(boxes.seen[1].text,
                 QStringLiteral("Unerwarteter Fehler (basic_string::_M_create)"));
    }

    // A settings file far too large to be one (sparse, 200 GB) is damaged: the window starts
    // with the default and no message, and closes, keeping the damaged file aside.
    void settingsFileTooLargeStartsWithTheDefaultAndCloses() {
        TempDir program;
        // The file starts with valid content, so the default directory below shows that even this
        // readable part is not used.
        program.write("Morlaken.prp", "[Settings]\nBaseDir=/alt/\n");
        // Growing a file with truncate leaves a hole that takes hardly any disk space, while
        // reading it whole would need 200 GB of memory. The LL suffix matters: 200 * 1024 * 1024 *
        // 1024 does not fit into a 32-bit int.
        QCOMPARE(::truncate(program.file("Morlaken.prp").c_str(), 200LL * 1024 * 1024 * 1024), 0);
        ErrorBoxWatch boxes;
        auto form = openForm(program);
        QCOMPARE(form->BaseDir->text(), qs(program.slash()));
        QVERIFY(settle(*form));
        form->show();
        QVERIFY(form->close());
        // Counted after the close, so it covers both the start and the close.
        QCOMPARE(boxes.seen.size(), std::size_t(0));
        QCOMPARE(qs(readFile(program.file("Morlaken.prp"))),
                 qs("[Settings]\nBaseDir=" + program.slash() + "\n"));
        // The damaged file is moved aside under this name, and the file checked above is a fresh
        // one with only the BaseDir entry.
        QVERIFY(exists(program.file("Morlaken.prp.damaged")));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc file has to be included after it;
// otherwise the program would not link.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
