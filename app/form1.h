#pragma once

#include "dummies/listing.h"
#include "platform/collate.h"
#include "settings/inifile.h"
#include "settings/place.h"

#include <QIcon>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QGroupBox;
class QTreeView;

namespace morlaken {

class AccelLabel;
class BitBtn;
class ChangeNotifier;
class DirectoryEdit;
class FileListModel;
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
    const std::string& programDir() const { return programDir_; }

    // Rebuilds the whole list from a fresh search of the base directory.
    void ReloadList();
    bool CreateDummyFile(int n);
    bool DeleteDummyFile(int n);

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

    std::string programDir_;
    SettingsPlace place_;
    std::unique_ptr<IniFile> SettingsFile;
    platform::Collator collator_;
    FileListModel* listModel_;
    std::vector<AccessKey> accessKeys_;
    bool shownOnce_ = false;
};

} // namespace morlaken
