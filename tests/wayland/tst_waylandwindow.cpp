// The browse dialog as a Wayland compositor is told of it: its toplevel's title is "Select
// Directory", without the program's name that Qt's Wayland plugin appends to titles, and the
// main window's title is the program's name.

#include "app/application.h"
#include "app/directoryedit.h"
#include "app/form1.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QFileDialog>
#include <QRegularExpression>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace morlaken;
using namespace morlaken::test;

namespace {

// The client's side of the protocol, as libwayland prints it with WAYLAND_DEBUG=client: every
// request goes to standard error, which is kept in this file for the whole run.
std::string gProtocolLog;

// The titles the compositor was told, in order.
QStringList titlesSent() {
    QFile log(QString::fromStdString(gProtocolLog));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList titles;
    static const QRegularExpression setTitle(
        QStringLiteral(R"re(xdg_toplevel@\d+\.set_title\("(.*)"\))re"));
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QRegularExpressionMatch m = setTitle.match(QString::fromUtf8(line));
        if (m.hasMatch())
            titles << m.captured(1);
    }
    return titles;
}

} // namespace

class TestWaylandWindow : public QObject {
    Q_OBJECT

    TempDir program_;

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("wayland"))
            QSKIP("needs a Wayland compositor (tests/wayland/with_weston.sh)");
        initApplication();
    }

    void dialogHasItsOwnTitle() {
        TForm1 form(program_.slash());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTRY_VERIFY(titlesSent().contains(QStringLiteral("Norva Dummy Bilder Verwaltung")));
        const qsizetype before = titlesSent().size();
        bool exposed = false;
        form.BaseDir->setDialogRunner([&](QFileDialog& d) -> std::optional<QString> {
            d.show();
            exposed = QTest::qWaitForWindowExposed(&d);
            d.hide();
            return std::nullopt;
        });
        form.BaseDir->browse();
        QVERIFY(exposed);
        const QStringList sent = titlesSent().mid(before);
        QVERIFY2(!sent.isEmpty(), "no title was sent for the dialog");
        for (const QString& title : sent)
            QCOMPARE(title, QStringLiteral("Select Directory"));
        QCOMPARE(QGuiApplication::applicationDisplayName(),
                 QStringLiteral("Norva Dummy Bilder Verwaltung"));
    }
};

int main(int argc, char* argv[]) {
    char path[] = "/tmp/morlaken-wayland-log-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return 1;
    gProtocolLog = path;
    const int stderrCopy = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    ::setenv("WAYLAND_DEBUG", "client", 1); // read when the connection is made
    int rc = 0;
    {
        QApplication app(argc, argv);
        TestWaylandWindow test;
        rc = QTest::qExec(&test, argc, argv);
    }
    std::fflush(stderr);
    ::dup2(stderrCopy, 2);
    ::unlink(path);
    return rc;
}

#include "tst_waylandwindow.moc"
