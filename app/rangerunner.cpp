#include "app/rangerunner.h"

#include "app/application.h"
#include "dummies/rangerun.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace morlaken {

namespace {

QString labelFor(RangeRunner::Kind kind) {
    return kind == RangeRunner::Kind::create ? QStringLiteral("Dummy-Dateien werden erzeugt …")
                                             : QStringLiteral("Dummy-Dateien werden gelöscht …");
}

// Hands `call` to the user-interface thread, for as long as the runner lives.
template <class F> void onUiThread(const QPointer<RangeRunner>& runner, F call) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [runner, call = std::move(call)] {
            if (runner)
                call(*runner);
        },
        Qt::QueuedConnection);
}

} // namespace

RangeRunner::RangeRunner(QWidget* window)
    : QObject(window), window_(window), showTimer_(new QTimer(this)), stopTimer_(new QTimer(this)) {
    showTimer_->setSingleShot(true);
    connect(showTimer_, &QTimer::timeout, this, &RangeRunner::considerShowing);
    stopTimer_->setInterval(100);
    connect(stopTimer_, &QTimer::timeout, this, &RangeRunner::checkStopped);
}

RangeRunner::~RangeRunner() {
    if (stop_)
        stop_->request_stop();
}

void RangeRunner::start(Kind kind, const std::string& baseDir, int from, int to,
                        std::function<void(const Outcome&)> done) {
    // A delete run before may still wait for other programs to let go of its dummies: it stops
    // now, and what they hold is the recovery's of this run.
    if (stop_)
        stop_->request_stop();
    const unsigned long long number = ++number_;
    kind_ = kind;
    running_ = true;
    ended_ = false;
    showed_ = false;
    total_ = std::max(to - from + 1, 0);
    done_ = 0;
    doneCallback_ = std::move(done);
    outcome_ = {};
    stop_ = std::make_shared<std::stop_source>();
    liveness_ = std::make_shared<work::Liveness>();
    started_.start();
    showTimer_->start(kShowAfterMilliseconds);

    QPointer<RangeRunner> self(this);
    work::Workers::Job job;
    job.liveness = liveness_;
    job.settles = kind == Kind::remove; // its private names are resolved before the program ends
    job.work = [self, number, kind, baseDir, from, to, stop = stop_] {
        if (stop->stop_requested()) { // waited in its lane behind a run that was given up
            onUiThread(self, [number](RangeRunner& r) { r.takeOutcome(number, {}); });
            return;
        }
        // Progress is handed over a few times a second at most: each hand-over is an event.
        auto last = std::chrono::steady_clock::now();
        const RangeProgress progress = [&](int doneCount, int totalCount) {
            const auto now = std::chrono::steady_clock::now();
            if (doneCount != totalCount && now - last < std::chrono::milliseconds(50))
                return;
            last = now;
            onUiThread(self, [number, doneCount](RangeRunner& r) {
                if (r.running_ && r.number_ == number)
                    r.showProgress(doneCount);
            });
        };
        Outcome outcome;
        if (kind == Kind::create) {
            if (const auto error =
                    createDummyRange(baseDir, from, to, stop->get_token(), progress).error)
                outcome.error = error->what();
        } else {
            // The window hears of the run's end once its files are done; the job goes on while
            // other programs still hold dummies that they opened meanwhile, until they let go or
            // the next run (or the close) asks it to stop.
            bool told = false;
            deleteDummyRange(baseDir, from, to, stop->get_token(), progress, 0,
                             [&](const DeleteOutcome&) {
                                 told = true;
                                 onUiThread(self, [number, outcome](RangeRunner& r) {
                                     r.takeOutcome(number, outcome);
                                 });
                             });
            if (told)
                return;
        }
        onUiThread(self, [number, outcome](RangeRunner& r) { r.takeOutcome(number, outcome); });
    };
    job.failed = [self, number](const work::Failure& failure) {
        onUiThread(self, [number, message = failureMessage(failure)](RangeRunner& r) {
            r.takeOutcome(number, {message});
        });
    };
    work::workers().post(work::Lane::run, baseDir, std::move(job));
}

void RangeRunner::considerShowing() {
    if (!running_ || ended_ || dialog_)
        return;
    // A run about to end shows nothing: the dialog would only flash.
    const qint64 elapsed = started_.elapsed();
    const bool aboutToEnd =
        total_ > 0 && done_ > 0 &&
        (done_ >= total_ || elapsed * (total_ - done_) / done_ < kReadableMilliseconds);
    // Not for long, though: the last files may take their time (a share's sizes settle). A
    // run that has taken every file of its range only completes them (on a share each thread
    // unlinks its last few files and removes its private directory, some round trips): it is
    // given a little longer, so that its dialog does not come just to be kept for reading.
    const bool everyFileTaken = total_ > 0 && done_ >= total_;
    const qint64 patience =
        kShowAfterMilliseconds + (everyFileTaken ? 3 : 1) * kReadableMilliseconds;
    if (aboutToEnd && elapsed < patience) {
        showTimer_->start(100);
        return;
    }
    const Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    dialog_ = new QProgressDialog(window_, flags);
    dialog_->reset(); // its own clock would show it whenever it likes: it is shown here, once
    dialog_->setWindowTitle(window_->windowTitle());
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setLabelText(labelFor(kind_));
    dialog_->setCancelButtonText(QStringLiteral("Abbrechen"));
    bar_ = new QProgressBar(dialog_);
    bar_->setFormat(QStringLiteral("%v von %m"));
    bar_->setTextVisible(true);
    dialog_->setBar(bar_);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setRange(0, std::max(total_, 1));
    bar_->setValue(std::min(done_, total_));
    // Wide enough for the whole title in the window system's (bold) title font, beside the
    // frame's icon and close button.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(dialog_->windowTitle());
    dialog_->setMinimumWidth(titleWidth + titleWidth / 4 + 120);
    connect(dialog_, &QProgressDialog::canceled, this, &RangeRunner::stop);
    dialog_->show();
    // A dialog of a fixed size, as the window is: the window system offers no maximize.
    dialog_->setFixedSize(dialog_->size());
    shownAt_.start();
    showed_ = true;
}

void RangeRunner::showProgress(int done) {
    done_ = done;
    if (bar_)
        bar_->setValue(std::min(done, total_));
}

void RangeRunner::stop() {
    if (!running_)
        return;
    if (ended_) { // the dialog is only being kept a moment
        closeAndReport();
        return;
    }
    if (!stop_->stop_requested()) {
        stop_->request_stop();
        stopAt_.start();
        stopTimer_->start();
    }
}

void RangeRunner::checkStopped() {
    if (!running_ || ended_) {
        stopTimer_->stop();
        return;
    }
    const auto grace = std::chrono::milliseconds(kGraceMilliseconds);
    if (stopAt_.elapsed() >= kGraceMilliseconds && !liveness_->answering(grace))
        takeOutcome(number_, {}); // the file system does not answer: the run is given up
}

void RangeRunner::takeOutcome(unsigned long long number, Outcome outcome) {
    if (!running_ || ended_ || number != number_)
        return;
    ended_ = true;
    outcome_ = std::move(outcome);
    showTimer_->stop();
    stopTimer_->stop();
    if (dialog_ && dialog_->isVisible() && shownAt_.elapsed() < kReadableMilliseconds) {
        bar_->setValue(std::min(done_, total_));
        QTimer::singleShot(kReadableMilliseconds - int(shownAt_.elapsed()), this, [this, number] {
            if (running_ && ended_ && number_ == number)
                closeAndReport();
        });
        return;
    }
    closeAndReport();
}

void RangeRunner::closeAndReport() {
    running_ = false;
    ended_ = false;
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->hide();
        dialog_->deleteLater(); // it may be in the middle of handing on its own signal
        dialog_ = nullptr;
        bar_ = nullptr;
    }
    // The run may be started anew from the callback.
    const auto done = std::move(doneCallback_);
    doneCallback_ = nullptr;
    if (done)
        done(outcome_);
}

} // namespace morlaken
