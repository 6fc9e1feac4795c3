#pragma once

#include "dummies/listing.h"
#include "settings/inifile.h"
#include "settings/place.h"

#include <QIcon>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QEvent;
class QGroupBox;
class QShortcut;
class QTreeView;

namespace morlaken {

class AccelLabel;
class BitBtn;
class ChangeNotifier;
class DirectoryEdit;
class FileListModel;
class InputHold;
class ListRefresher;
class RangeRunner;
class SpinEdit;

// The main window: three groups (create a range of dummy files, delete a range, the base
// directory with the list of its ".jpg" entries) and the close button.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // `programDir` is the executable's directory, with its trailing '/', which decides where
    // the settings file lives and the default base directory; empty means the real one.
    explicit TForm1(std::string programDir = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Components, named by their role.
    BitBtn* bExit;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox2;
    QGroupBox* GroupBox3;
    AccelLabel* Label1;
    AccelLabel* Label2;
    AccelLabel* Label3;
    AccelLabel* Label4;
    AccelLabel* BaseDirLabel;
    SpinEdit* sCreateFrom;
    SpinEdit* sCreateTo;
    SpinEdit* sDelFrom;
    SpinEdit* sDelTo;
    BitBtn* bCreate;
    BitBtn* bDelete;
    BitBtn* bReload;
    DirectoryEdit* BaseDir;
    QTreeView* TheList;
    ChangeNotifier* MyWatcher;
    QList<QIcon> myImages;

    const FileListModel& listModel() const { return *listModel_; }
    const IniFile* settingsFile() const { return SettingsFile.get(); }

    // Rebuilds the whole list from a fresh search of the base directory. The search runs in
    // the background; the rows replace the list when they arrive.
    void ReloadList();
    // True while a create or delete run, or a refill, is under way.
    bool isBusy() const;
    // True while a create or delete run is under way. What the user types or presses in the
    // window meanwhile waits, and takes effect after the run in the order given. Called
    // meanwhile, bCreateClick(), bDeleteClick() and bReloadClick() do nothing, and a report of
    // the watcher waits for the run's end; BaseDirChange() lists the new directory at once.
    bool isRunning() const;
    const RangeRunner& rangeRunner() const { return *runner_; }

    // The access key `letter` as Alt+letter gives it: the first holder of the letter wins.
    // Returns false when no control holds it.
    bool runAccessKey(QChar letter);

    // Handlers.
    void FormCreate();
    void FormClose();
    void bExitClick();
    void bCreateClick();
    void bDeleteClick();
    void BaseDirChange();
    void bReloadClick();
    void MyWatcherChange();

signals:
    // Emitted after every refill or emptying of the list, for observers such as tests.
    void listRefilled();
    // Emitted when nothing is under way any more (see isBusy()).
    void settled();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct AccessKey {
        QChar letter;
        std::function<void()> action;
    };

    void createControls();
    void createAccessKeys();
    void describeForScreenReaders();
    void setTabOrderChain();
    void place(QWidget* w, int left, int top, int width, int height) const;
    // A measure at 96 dpi on this screen.
    int scaled(int pixels) const;
    QSize scaled(QSize size) const;
    std::string baseDirText() const;
    void showRows(std::vector<ListRow> rows);
    void startRun(bool create, int from, int to);
    void runEndedWith(const std::optional<std::string>& error);
    bool closeAfterRun();
    bool closesAtOnce(QObject* receiver, QEvent* event);
    void runEnded(bool refill);
    void holdInputDuringRun();
    void emitSettledWhenIdle();

    std::string programDir_;
    SettingsPlace place_;
    std::unique_ptr<IniFile> SettingsFile;
    FileListModel* listModel_;
    std::vector<AccessKey> accessKeys_;
    ListRefresher* refresher_;
    RangeRunner* runner_;
    InputHold* inputHold_;
    bool shownOnce_ = false;
    bool creating_ = false;              // inside FormCreate
    bool reportDuringRun_ = false;       // the watcher reported while a run was under way
    bool closeAfterRun_ = false;         // a close request stopped the run under way
    unsigned long long closeMark_ = 0;   // what was typed before that close request
    QShortcut* closeShortcut_ = nullptr; // Alt+F4 without a window manager
};

} // namespace morlaken
