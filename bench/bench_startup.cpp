// The start-up of the window whose settings name a directory of 10,000 entries: from the
// construction of TForm1 and show() until the window is exposed, against an empty QWidget of
// the same size shown the same way in the same run; and the time until the first listing is
// shown ("first_list_ms", from the construction until its rows are painted). The counter
// "ratio" is window time / empty widget time. The first window of the process and the first
// empty widget after it are shown before the timed rounds, with their times as "cold_form_ms"
// and "cold_empty_ms": they pay for what Qt loads once per process.
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM names another one (xcb on an X server
// gives a window system's own expose).

#include "app/application.h"
#include "app/filelist.h"
#include "app/form1.h"
#include "bench/benchclock.h"
#include "bench/qtmain.h"
#include "dummies/dummies.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QEvent>
#include <QTreeView>
#include <QWidget>
#include <QWindow>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using morlaken::TForm1;
using morlaken::bench::Clock;
using morlaken::bench::kCount;
using morlaken::bench::seconds;
using morlaken::test::TempDir;

namespace {

void fill(const TempDir& dir) {
    for (int n = 0; n < kCount; ++n) {
        const std::string path = dir.file(morlaken::dummyFileName(n));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (n % 3 == 0)
            (void)!::write(fd, "JFIF", 4);
        ::close(fd);
    }
}

// Runs the event loop until `done` holds; false after `limitMs` without that.
template <class Pred> bool waitUntil(Pred done, int limitMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The moment the window of a widget is first exposed, taken from the expose event itself (a
// wait that looks now and then would round it up to its own step).
class ExposeWatch : public QObject {
public:
    explicit ExposeWatch(const QWidget* widget) : widget_(widget) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~ExposeWatch() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool exposed() const { return exposed_; }
    Clock::time_point at() const { return at_; }
    // Runs the event loop until the window is exposed.
    bool wait() {
        return waitUntil([this] { return exposed_; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!exposed_ && event->type() == QEvent::Expose && watched == widget_->windowHandle() &&
            widget_->windowHandle()->isExposed()) {
            exposed_ = true;
            at_ = Clock::now();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QWidget* widget_;
    bool exposed_ = false;
    Clock::time_point at_;
};

std::string programDirFor(const TempDir& base, const TempDir& program) {
    program.write("Morlaken.prp", "[Settings]\nBaseDir=" + base.path() + "\n");
    return program.slash();
}

struct FormTimes {
    double exposed = -1;   // seconds from the construction until the window was exposed
    double firstList = -1; // until the first listing was shown and painted
    QSize size;
};

FormTimes startForm(const std::string& programDir) {
    FormTimes times;
    const auto t0 = Clock::now();
    auto form = std::make_unique<TForm1>(programDir);
    ExposeWatch watch(form.get());
    form->show();
    if (!watch.wait())
        return times;
    times.exposed = seconds(t0, watch.at());
    times.size = form->size();
    if (!waitUntil([&] { return !form->isBusy() && form->listModel().rowCount() == kCount; }))
        return times;
    form->TheList->viewport()->repaint();
    times.firstList = seconds(t0, Clock::now());
    return times;
}

double startEmpty(QSize size) {
    const auto t0 = Clock::now();
    auto widget = std::make_unique<QWidget>();
    widget->setFixedSize(size);
    ExposeWatch watch(widget.get());
    widget->show();
    if (!watch.wait())
        return -1;
    return seconds(t0, watch.at());
}

void BM_StartUp(benchmark::State& state) {
    TempDir base, program;
    fill(base);
    const std::string programDir = programDirFor(base, program);

    const FormTimes cold = startForm(programDir);
    const QSize size = cold.size;
    const double coldEmpty = startEmpty(size);
    if (cold.firstList < 0 || coldEmpty < 0) {
        state.SkipWithError("a window was not exposed or the first listing did not come");
        return;
    }
    double formTotal = 0, emptyTotal = 0, listTotal = 0;
    for (auto _ : state) {
        const double empty = startEmpty(size);
        const FormTimes form = startForm(programDir);
        if (empty < 0 || form.firstList < 0) {
            state.SkipWithError("a window was not exposed or the first listing did not come");
            return;
        }
        emptyTotal += empty;
        formTotal += form.exposed;
        listTotal += form.firstList;
        state.SetIterationTime(form.exposed);
    }
    state.counters["empty_ms"] =
        benchmark::Counter(emptyTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["first_list_ms"] =
        benchmark::Counter(listTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cold_form_ms"] = cold.exposed * 1e3;
    state.counters["cold_empty_ms"] = coldEmpty * 1e3;
    state.counters["ratio"] = formTotal / emptyTotal; // at most 1.5 is the aim
}

} // namespace

BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
    return morlaken::bench::runWithApplication(argc, argv);
}
