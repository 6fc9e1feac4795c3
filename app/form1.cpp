#include "app/form1.h"

#include "app/accellabel.h"
#include "app/application.h"
#include "app/bitbtn.h"
#include "app/bytetext.h"
#include "app/changenotifier.h"
#include "app/directoryedit.h"
#include "app/filelist.h"
#include "app/inputhold.h"
#include "app/listrefresher.h"
#include "app/rangerunner.h"
#include "app/scaling.h"
#include "app/spinedit.h"
#include "dummies/dummies.h"
#include "dummies/listing.h"
#include "platform/fs.h"
#include "settings/place.h"
#include "settings/userdirs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <cmath>

namespace morlaken {

namespace {

constexpr int kClientWidth = 342;
constexpr int kClientHeight = 430;
const char* const kSection = "Settings";
const char* const kKey = "BaseDir";

} // namespace

TForm1::TForm1(std::string programDir, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      programDir_(programDir.empty() ? platform::executableDirectory() : std::move(programDir)) {
    initResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(applicationTitle());
    setWindowIcon(QApplication::windowIcon());

    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    createControls();
    refresher_ = new ListRefresher(this);
    runner_ = new RangeRunner(this);
    inputHold_ = new InputHold(this);
    inputHold_->setTakeAtOnce(
        [this](QObject* receiver, QEvent* event) { return closesAtOnce(receiver, event); });
    // Once a run has begun, no folder dialog opens until it has ended.
    BaseDir->setMayOpenDialog([this] { return !runner_->running(); });
    connect(refresher_, &ListRefresher::rowsReady, this,
            [this](const std::shared_ptr<ListRefresher::Result>& r) {
                runHandler([this, &r] {
                    if (r->listed)
                        MyWatcher->listed(r->baseDir, std::move(r->names), r->startedAt);
                    showRows(std::move(r->rows));
                });
            });
    connect(refresher_, &ListRefresher::settled, this, &TForm1::emitSettledWhenIdle);
    setTabOrderChain();
    createAccessKeys();
    setFixedSize(scaled(kClientWidth), scaled(kClientHeight));

    connect(bExit, &QPushButton::clicked, this, [this] { runHandler([this] { bExitClick(); }); });
    connect(bCreate, &QPushButton::clicked, this,
            [this] { runHandler([this] { bCreateClick(); }); });
    connect(bDelete, &QPushButton::clicked, this,
            [this] { runHandler([this] { bDeleteClick(); }); });
    connect(bReload, &QPushButton::clicked, this,
            [this] { runHandler([this] { bReloadClick(); }); });
    connect(BaseDir, &DirectoryEdit::changed, this,
            [this] { runHandler([this] { BaseDirChange(); }); });
    connect(MyWatcher, &ChangeNotifier::change, this,
            [this] { runHandler([this] { MyWatcherChange(); }); });

    bExit->setFocus(Qt::OtherFocusReason);
    runHandler([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

int TForm1::scaled(int pixels) const {
    return scaledToScreen(*this, pixels);
}

QSize TForm1::scaled(QSize size) const {
    return {scaled(size.width()), scaled(size.height())};
}

void TForm1::place(QWidget* w, int left, int top, int width, int height) const {
    w->setGeometry(scaled(left), scaled(top), scaled(width), scaled(height));
}

void TForm1::createControls() {
    // Each list icon is drawn at 16, 24 and 32 pixels; Qt takes the drawing that fits the
    // device pixel ratio instead of enlarging the small one.
    auto listIcon = [](const QString& name) {
        QIcon icon;
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(name), QSize(16, 16));
        icon.addFile(QStringLiteral(":/icons/%1-24.png").arg(name), QSize(24, 24));
        icon.addFile(QStringLiteral(":/icons/%1-32.png").arg(name), QSize(32, 32));
        return icon;
    };
    myImages = {listIcon(QStringLiteral("picture")), listIcon(QStringLiteral("dummy"))};

    bExit = new BitBtn(QStringLiteral("Schließen"), QStringLiteral(":/icons/exit.svg"), this);
    bExit->setObjectName(QStringLiteral("bExit"));
    place(bExit, 256, 400, 75, 25);

    auto group = [this](const char* name, const QString& title, int top, int height) {
        auto* g = new QGroupBox(title, this);
        g->setObjectName(QString::fromLatin1(name));
        g->setFocusPolicy(Qt::NoFocus);
        // The frame runs through the middle of the title, so that the controls' places
        // (measured from the box's top) leave the title line free.
        g->setStyleSheet(QStringLiteral(
            "QGroupBox { border: 1px solid palette(mid); border-radius: 3px; margin-top: 6px; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
            " left: 6px; padding: 0px; }"));
        place(g, 8, top, 329, height);
        return g;
    };
    GroupBox1 = group("GroupBox1", QStringLiteral(" Verzeichnisinformation "), 152, 241);
    GroupBox2 = group("GroupBox2", QStringLiteral(" Löschen "), 80, 65);
    GroupBox3 = group("GroupBox3", QStringLiteral(" Erzeugen "), 8, 65);

    auto label = [this](const char* name, const QString& caption, QWidget* parent, int left,
                        int top, int width) {
        auto* l = new AccelLabel(caption, parent);
        l->setObjectName(QString::fromLatin1(name));
        place(l, left, top, width, 13);
        return l;
    };
    auto spin = [this](const char* name, QWidget* parent, int left) {
        auto* s = new SpinEdit(kFirstDummyNumber, kLastDummyNumber, parent);
        s->setObjectName(QString::fromLatin1(name));
        place(s, left, 32, 81, 22);
        return s;
    };
    auto button = [this](const char* name, const QString& caption, const QString& picture,
                         QWidget* parent) {
        auto* b = new BitBtn(caption, picture, parent);
        b->setObjectName(QString::fromLatin1(name));
        place(b, 248, 32, 75, 25);
        return b;
    };

    Label1 = label("Label1", QStringLiteral("&Von"), GroupBox3, 8, 16, 81);
    Label2 = label("Label2", QStringLiteral("&Bis"), GroupBox3, 104, 16, 81);
    sCreateFrom = spin("sCreateFrom", GroupBox3, 8);
    sCreateTo = spin("sCreateTo", GroupBox3, 104);
    bCreate = button("bCreate", QStringLiteral("&Erzeugen"), QStringLiteral(":/icons/create.svg"),
                     GroupBox3);

    Label3 = label("Label3", QStringLiteral("&Von"), GroupBox2, 8, 16, 81);
    Label4 = label("Label4", QStringLiteral("&Bis"), GroupBox2, 104, 16, 81);
    sDelFrom = spin("sDelFrom", GroupBox2, 8);
    sDelTo = spin("sDelTo", GroupBox2, 104);
    bDelete = button("bDelete", QStringLiteral("&Löschen"), QStringLiteral(":/icons/delete.svg"),
                     GroupBox2);

    BaseDirLabel =
        label("BaseDirLabel", QStringLiteral("&Basisverzeichnis"), GroupBox1, 8, 19, 281);
    BaseDir = new DirectoryEdit(GroupBox1);
    BaseDir->setObjectName(QStringLiteral("BaseDir"));
    place(BaseDir, 8, 36, 281, 21);

    bReload = new BitBtn(QString(), QStringLiteral(":/icons/reload.svg"), GroupBox1);
    bReload->setObjectName(QStringLiteral("bReload"));
    bReload->setIconSize(scaled(QSize(10, 10)));
    bReload->setToolTip(QStringLiteral("Aktualisieren"));
    place(bReload, 296, 36, 25, 21);

    TheList = new QTreeView(GroupBox1);
    TheList->setObjectName(QStringLiteral("TheList"));
    listModel_ = new FileListModel(myImages, TheList);
    TheList->setModel(listModel_);
    TheList->setHeaderHidden(true);
    TheList->setRootIsDecorated(false);
    TheList->setItemsExpandable(false);
    TheList->setUniformRowHeights(true);
    TheList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TheList->setSelectionMode(QAbstractItemView::SingleSelection);
    TheList->setIconSize(scaled(QSize(16, 16)));
    TheList->header()->setStretchLastSection(false);
    TheList->setColumnWidth(0, scaled(290));
    place(TheList, 8, 64, 313, 169);

    MyWatcher = new ChangeNotifier(this);
    MyWatcher->setObjectName(QStringLiteral("MyWatcher"));

    describeForScreenReaders();
}

void TForm1::describeForScreenReaders() {
    GroupBox3->setAccessibleName(QStringLiteral("Erzeugen"));
    GroupBox2->setAccessibleName(QStringLiteral("Löschen"));
    GroupBox1->setAccessibleName(QStringLiteral("Verzeichnisinformation"));
    // Each label names its field: the label relation, and the field's name.
    const std::pair<AccelLabel*, QWidget*> labelled[] = {{Label1, sCreateFrom},
                                                         {Label2, sCreateTo},
                                                         {Label3, sDelFrom},
                                                         {Label4, sDelTo},
                                                         {BaseDirLabel, BaseDir}};
    for (const auto& [label, field] : labelled) {
        label->setBuddy(field);
        field->setAccessibleName(label->text());
    }
    for (BitBtn* b : {bCreate, bDelete, bExit})
        b->setAccessibleName(QString(b->text()).remove(QLatin1Char('&')));
    bReload->setAccessibleName(bReload->toolTip());
    TheList->setAccessibleName(QStringLiteral("Dateien"));
}

void TForm1::setTabOrderChain() {
    const QList<QWidget*> chain = {bExit,  BaseDir, bReload,     TheList,   sDelFrom,
                                   sDelTo, bDelete, sCreateFrom, sCreateTo, bCreate};
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void TForm1::createAccessKeys() {
    // Holders in the order they are searched: the close button, then each group with its
    // labels before its other controls. The first holder of a letter wins.
    struct Holder {
        QString caption;
        std::function<void()> action;
    };
    auto focusTo = [](QWidget* w) { return [w] { w->setFocus(Qt::ShortcutFocusReason); }; };
    auto clickOf = [this](void (TForm1::*handler)()) {
        return [this, handler] { runHandler([this, handler] { (this->*handler)(); }); };
    };
    const std::vector<Holder> holders = {
        {bExit->text(), clickOf(&TForm1::bExitClick)},
        {BaseDirLabel->caption(), focusTo(BaseDir)},
        {bReload->text(), clickOf(&TForm1::bReloadClick)},
        {Label3->caption(), focusTo(sDelFrom)},
        {Label4->caption(), focusTo(sDelTo)},
        {bDelete->text(), clickOf(&TForm1::bDeleteClick)},
        {Label1->caption(), focusTo(sCreateFrom)},
        {Label2->caption(), focusTo(sCreateTo)},
        {bCreate->text(), clickOf(&TForm1::bCreateClick)},
    };
    for (const Holder& h : holders) {
        const QChar letter = accessKeyOf(h.caption);
        if (letter.isNull())
            continue;
        const bool taken = std::any_of(accessKeys_.begin(), accessKeys_.end(),
                                       [letter](const AccessKey& k) { return k.letter == letter; });
        if (taken)
            continue;
        accessKeys_.push_back({letter, h.action});
        auto* shortcut = new QShortcut(this);
        const auto key = static_cast<Qt::Key>(letter.unicode());
        shortcut->setKeys({QKeySequence(Qt::ALT | key), QKeySequence(Qt::ALT | Qt::SHIFT | key)});
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, letter] { runAccessKey(letter); });
    }
    for (BitBtn* b : {bExit, bCreate, bDelete, bReload})
        connect(b, &BitBtn::letterTyped, this, [this](QChar c) { runAccessKey(c); });

    // Without a window manager nobody else turns Alt+F4 into a close request.
    closeShortcut_ = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), this);
    connect(closeShortcut_, &QShortcut::activated, this, &QWidget::close);
}

bool TForm1::runAccessKey(QChar letter) {
    const QChar upper = letter.toUpper();
    for (const AccessKey& k : accessKeys_) {
        if (k.letter == upper) {
            k.action();
            return true;
        }
    }
    return false;
}

void TForm1::showEvent(QShowEvent* event) {
    if (!shownOnce_) {
        shownOnce_ = true;
        if (const QScreen* s = screen()) {
            const QRect avail = s->availableGeometry();
            move(avail.center() - QPoint(width() / 2, height() / 2));
        }
    }
    QWidget::showEvent(event);
}

std::string TForm1::baseDirText() const {
    return bytesFromText(BaseDir->text());
}

void TForm1::showRows(std::vector<ListRow> rows) {
    TheList->setUpdatesEnabled(false);
    listModel_->setRows(std::move(rows));
    // The rows are laid out now, not at the view's next idle moment: whoever is told that the
    // list was refilled (a screen reader, a test) finds them in the view.
    TheList->doItemsLayout();
    TheList->setUpdatesEnabled(true);
    emit listRefilled();
}

void TForm1::ReloadList() {
    MyWatcher->rearm();
    refresher_->request(ListRefresher::Reason::refresh, baseDirText(), MyWatcher->session());
}

bool TForm1::isBusy() const {
    return runner_->running() || refresher_->busy();
}

bool TForm1::isRunning() const {
    return runner_->running();
}

void TForm1::emitSettledWhenIdle() {
    if (!isBusy())
        emit settled();
}

void TForm1::FormCreate() {
    place_ = findSettingsPlace(programDir_, MORLAKEN_APP_ID);
    SettingsFile = std::make_unique<IniFile>(place_.file);
    const std::string value =
        IniFile(place_.startFile()).readString(kSection, kKey, place_.defaultBaseDir);
    // The field's change points the watcher at the text; the one listing of the start-up
    // follows below, after the recovery of an interrupted deletion, both in the background.
    creating_ = true;
    BaseDir->setText(textFromBytes(value)); // runs BaseDirChange when the text changes
    creating_ = false;
    MyWatcher->setRoot(BaseDir->text());
    refresher_->request(ListRefresher::Reason::startUp, baseDirText(), MyWatcher->session());
}

void TForm1::FormClose() {
    if (!SettingsFile)
        return;         // a late close request after the settings were stored
    if (place_.perUser) // should this fail, so does the write, with its message
        makeDirectories(place_.file.substr(0, place_.file.rfind('/')));
    SettingsFile->writeString(kSection, kKey, baseDirText());
    const std::unique_ptr<IniFile> released = std::move(SettingsFile);
    released->updateFile();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (runner_->running()) {
        // Every way of closing during a run acts the same: what was typed before the close
        // takes effect first, then the run stops between two files (or is given up, should a
        // share hold it), then the window closes (closeAfterRun()).
        if (!closeAfterRun_) {
            closeAfterRun_ = true;
            closeMark_ = inputHold_->mark();
        }
        event->ignore();
        runner_->stop(); // may end the run at once
        return;
    }
    if (runHandler([this] { FormClose(); }))
        event->accept();
    else
        event->ignore();
}

void TForm1::bExitClick() {
    close();
}

void TForm1::holdInputDuringRun() {
    // Input waits while a run goes on, and is handed on after it (runEndedWith()).
    inputHold_->hold();
}

void TForm1::startRun(bool create, int from, int to) {
    reportDuringRun_ = false;
    holdInputDuringRun();
    // No poll of the directory competes with the run for it (see ChangeNotifier::holdPolling()).
    MyWatcher->holdPolling(true);
    runner_->start(create ? RangeRunner::Kind::create : RangeRunner::Kind::remove, baseDirText(),
                   from, to,
                   [this](const RangeRunner::Outcome& outcome) { runEndedWith(outcome.error); });
}

void TForm1::runEndedWith(const std::optional<std::string>& error) {
    bool handOn = true;
    runHandler([this, &error, &handOn] {
        MyWatcher->holdPolling(false);
        if (closeAfterRun_ && closeAfterRun()) {
            handOn = false;
            return;
        }
        runEnded(!error);
        // The refill goes on behind the box. While the box is up, the keys typed during the
        // run are its keys, and the clicks made on the window are dropped.
        if (error)
            showErrorBox(*error, [this](QMessageBox& box) {
                inputHold_->releaseWhile([&box] { return box.isVisible(); });
            });
    });
    // What the user did during the run takes effect now, in order; it may start the next run.
    if (handOn)
        inputHold_->release();
}

bool TForm1::closeAfterRun() {
    // What was typed before the close takes effect first.
    inputHold_->releaseBefore(closeMark_);
    if (runner_->running()) {
        // It started another run: that one stops at once, and the close follows its end.
        runner_->stop();
        return true;
    }
    closeAfterRun_ = false;
    // False when the settings could not be stored: the window stays, and the run ends as any
    // other.
    return close();
}

bool TForm1::closesAtOnce(QObject* receiver, QEvent* event) {
    // A close during a run does not wait behind the run: it stops the run (closeEvent()).
    if (!runner_->running())
        return false;
    if (receiver == closeShortcut_ && event->type() == QEvent::Shortcut) {
        close();
        return true;
    }
    if (receiver != bExit)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto* click = static_cast<QMouseEvent*>(event);
        if (click->button() != Qt::LeftButton)
            return false;
        // The click on Schließen is taken whole, and closes when the button is let go on it.
        if (event->type() == QEvent::MouseButtonRelease &&
            bExit->rect().contains(click->position().toPoint()))
            close();
        return true;
    }
    default:
        return false;
    }
}

void TForm1::runEnded(bool refill) {
    // What the watcher reported during the run is in the run's own refill; a run that ends
    // with an error has none, and the watcher's report gives it.
    if (refill || reportDuringRun_)
        ReloadList();
    reportDuringRun_ = false;
    emitSettledWhenIdle();
}

void TForm1::bCreateClick() {
    if (runner_->running())
        return;
    startRun(true, sCreateFrom->value(), sCreateTo->value());
}

void TForm1::bDeleteClick() {
    if (runner_->running())
        return;
    startRun(false, sDelFrom->value(), sDelTo->value());
}

void TForm1::BaseDirChange() {
    MyWatcher->setRoot(BaseDir->text());
    if (creating_)
        return; // the start-up lists once, after the recovery
    refresher_->request(ListRefresher::Reason::newText, baseDirText(), MyWatcher->session());
}

void TForm1::bReloadClick() {
    if (runner_->running())
        return;
    // Asked for by the user: on a share too, the listing does not wait for the pace of the
    // watcher's refills.
    MyWatcher->rearm();
    refresher_->request(ListRefresher::Reason::reload, baseDirText(), MyWatcher->session());
}

void TForm1::MyWatcherChange() {
    if (runner_->running()) {
        reportDuringRun_ = true;
        return;
    }
    ReloadList();
}

} // namespace morlaken
