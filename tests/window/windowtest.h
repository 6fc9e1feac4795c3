#pragma once

// Helpers shared by the window tests.

#include "app/application.h"
#include "app/filelist.h"
#include "app/form1.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace morlaken::test {

// Watches for the application's error box and confirms it as a user would, remembering what
// it showed.
class ErrorBoxWatch : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        int buttons;
        bool okOnly;
    };

    ErrorBoxWatch() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            const auto buttons = box->buttons();
            seen.push_back(
                {box->windowTitle(), box->text(), box->icon(), static_cast<int>(buttons.size()),
                 buttons.size() == 1 && box->standardButton(buttons.front()) == QMessageBox::Ok});
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        timer_.start(5);
    }
    std::vector<Seen> seen;

private:
    QTimer timer_;
};

// A directory that stands for the one the executable lives in.
inline std::unique_ptr<TForm1> openForm(const TempDir& programDir) {
    auto form = std::make_unique<TForm1>(programDir.slash());
    return form;
}

// Waits until the window has nothing under way any more: no create or delete run and no
// refill. The work on the base directory runs in the background, so a test looks at the
// list or the directory after an action only once the window has settled.
inline bool settle(const TForm1& form, int milliseconds = 20000) {
    return QTest::qWaitFor([&form] { return !form.isBusy(); }, milliseconds);
}

// Waits until the window has settled and no refill has come for `quietMilliseconds`: the
// watcher has answered every change of the directory made so far.
inline bool settleQuietly(TForm1& form, int quietMilliseconds = 400, int milliseconds = 20000) {
    QSignalSpy refills(&form, &TForm1::listRefilled);
    QElapsedTimer calm;
    calm.start();
    return QTest::qWaitFor(
        [&] {
            if (form.isBusy() || !refills.isEmpty()) {
                refills.clear();
                calm.restart();
                return false;
            }
            return calm.elapsed() >= quietMilliseconds;
        },
        milliseconds);
}

inline QStringList captions(const TForm1& form) {
    QStringList out;
    for (const auto& r : form.listModel().rows())
        out << QString::fromStdString(r.caption);
    return out;
}

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace morlaken::test
