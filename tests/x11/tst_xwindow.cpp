// The browse dialog as a window manager frames it: above the field, its whole frame (title bar
// included) ends at the field's top, and the window system's title is "Select Directory".

#include "app/application.h"
#include "app/directoryedit.h"
#include "app/form1.h"
#include "support/tempdir.h"

#include <QFileDialog>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <QtTest>

using namespace morlaken;
using namespace morlaken::test;

class TestXWindow : public QObject {
    Q_OBJECT

    // How long the window system may take to show, frame or move a window: long, for a busy
    // machine; every wait ends as soon as what it waits for has come.
    static constexpr int kWindowSystemMs = 30000;

    TempDir program_;

    // What the window system holds as the window's name.
    static QString netWmName(const QWidget& w) {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::number(w.winId()), QStringLiteral("-notype"),
                     QStringLiteral("_NET_WM_NAME")});
        if (!xprop.waitForFinished(5000))
            return {};
        const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        const auto first = out.indexOf(QLatin1Char('"'));
        return first < 0 ? out : out.mid(first + 1, out.lastIndexOf(QLatin1Char('"')) - first - 1);
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase() skips every test of the class.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server with a window manager (tests/x11/with_wm.sh)");
        initApplication();
    }

    void dialogAboveTheFieldLeavesItFreeAndHasItsOwnTitle_data() {
        QTest::addColumn<bool>("atTheBottom");
        QTest::newRow("below the field") << false;
        QTest::newRow("above the field") << true;
    }
    void dialogAboveTheFieldLeavesItFreeAndHasItsOwnTitle() {
        QFETCH(bool, atTheBottom);
        TForm1 form(program_.slash());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, kWindowSystemMs));
        QTRY_VERIFY_WITH_TIMEOUT(form.windowHandle()->frameMargins().top() > 0, kWindowSystemMs);
        const QRect screen = form.screen()->availableGeometry();
        if (atTheBottom)
            form.move(form.x(), screen.bottom() + 1 - form.frameGeometry().height());
        else
            form.move(form.x(), screen.top());
        QTRY_COMPARE_WITH_TIMEOUT(form.frameGeometry().bottom(),
                                  atTheBottom ? screen.bottom()
                                              : screen.top() + form.frameGeometry().height() - 1,
                                  kWindowSystemMs);

        QRect frame;
        QString title;
        form.BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            d.show();
            if (!QTest::qWaitForWindowExposed(&d, kWindowSystemMs))
                return std::nullopt;
            // Settled: the window manager's frame is known and the dialog stands where the
            // program put it, counting that frame.
            (void)QTest::qWaitFor([&d] { return d.windowHandle()->frameMargins().top() > 0; },
                                  kWindowSystemMs);
            const int fieldTop = form.BaseDir->mapToGlobal(QPoint(0, 0)).y();
            const int fieldBottom = fieldTop + form.BaseDir->height();
            (void)QTest::qWaitFor(
                [&] {
                    const QRect f = d.frameGeometry();
                    return f != d.geometry() &&
                           (atTheBottom ? f.bottom() + 1 == fieldTop : f.top() == fieldBottom);
                },
                kWindowSystemMs);
            frame = d.frameGeometry();
            title = netWmName(d);
            d.hide();
            return std::nullopt;
        });
        form.BaseDir->browse();
        const int fieldTop = form.BaseDir->mapToGlobal(QPoint(0, 0)).y();
        const int fieldBottom = fieldTop + form.BaseDir->height();
        QVERIFY(!frame.isNull());
        if (atTheBottom)
            QCOMPARE(frame.bottom() + 1, fieldTop);
        else
            QCOMPARE(frame.top(), fieldBottom);
        QCOMPARE(title, QStringLiteral("Select Directory"));
        QCOMPARE(netWmName(form), QStringLiteral("Norva Dummy Bilder Verwaltung"));
    }
};

QTEST_MAIN(TestXWindow)
#include "tst_xwindow.moc"
