#include "app/rangerunner.h"

#include "app/background.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

namespace morlaken {

namespace {

QString labelFor(RangeRunner::Kind kind) {
    return kind == RangeRunner::Kind::create ? QStringLiteral("Dummy-Dateien werden erzeugt …")
                                             : QStringLiteral("Dummy-Dateien werden gelöscht …");
}

} // namespace

RangeRunner::RangeRunner(QWidget* window) : QObject(window), window_(window), grace_(new QTimer(this)) {
    grace_->setSingleShot(true);
    connect(grace_, &QTimer::timeout, this, [this] {
        if (running_)
            finish(number_, Outcome{});
    });
}

RangeRunner::~RangeRunner() {
    if (stop_)
        stop_->request_stop();
}

void RangeRunner::start(Kind kind, const std::string& baseDir, int from, int to,
                        std::function<void(const Outcome&)> done) {
    const unsigned long long number = ++number_;
    running_ = true;
    showed_ = false;
    done_ = std::move(done);
    stop_ = std::make_shared<std::stop_source>();

    delete dialog_;
    dialog_ = new QProgressDialog(window_);
    dialog_->setWindowTitle(window_->windowTitle());
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setLabelText(labelFor(kind));
    dialog_->setCancelButtonText(QStringLiteral("Abbrechen"));
    auto* bar = new QProgressBar(dialog_);
    bar->setFormat(QStringLiteral("%v von %m"));
    bar->setTextVisible(true);
    dialog_->setBar(bar);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(kShowAfterMilliseconds);
    const int total = std::max(to - from + 1, 0);
    dialog_->setRange(0, std::max(total, 1));
    dialog_->setValue(0); // starts the dialog's clock: it shows itself once the run is estimated long
    connect(dialog_, &QProgressDialog::canceled, this, [this] { stop(); });
    // Shown by its own clock when no progress has come for a while (a share that hangs).
    dialog_->installEventFilter(this);

    QPointer<RangeRunner> self(this);
    auto stop = stop_;
    backgroundPool()->start([self, number, kind, baseDir, from, to, stop] {
        // Progress is handed over a few times a second at most: each hand-over is an event.
        auto last = std::chrono::steady_clock::now();
        RangeProgress progress = [&](int doneCount, int totalCount) {
            const auto now = std::chrono::steady_clock::now();
            if (doneCount != totalCount && now - last < std::chrono::milliseconds(50))
                return;
            last = now;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, number, doneCount] {
                    if (self && self->running_ && self->number_ == number)
                        self->showProgress(doneCount);
                },
                Qt::QueuedConnection);
        };
        Outcome outcome;
        if (kind == Kind::create)
            outcome.error = createDummyRange(baseDir, from, to, stop->get_token(), progress).error;
        else
            deleteDummyRange(baseDir, from, to, stop->get_token(), progress);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, number, outcome] {
                if (self)
                    self->finish(number, outcome);
            },
            Qt::QueuedConnection);
    });
}

void RangeRunner::showProgress(int done) {
    // A window-modal dialog lets events through while it takes a value, and one of them may
    // end the run; the dialog is then deleted later, never while it takes the value.
    if (dialog_)
        dialog_->setValue(std::min(done, dialog_->maximum()));
}

bool RangeRunner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dialog_ && event->type() == QEvent::Show)
        showed_ = true;
    return QObject::eventFilter(watched, event);
}

void RangeRunner::stop() {
    if (!running_ || !stop_)
        return;
    if (!stop_->stop_requested()) {
        stop_->request_stop();
        grace_->start(kGraceMilliseconds);
    }
}

void RangeRunner::finish(unsigned long long number, Outcome outcome) {
    if (!running_ || number != number_)
        return;
    running_ = false;
    grace_->stop();
    if (dialog_) {
        dialog_->hide();
        dialog_->deleteLater();
        dialog_ = nullptr;
    }
    // The run may be started anew from `done`.
    const auto done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(outcome);
}

} // namespace morlaken
