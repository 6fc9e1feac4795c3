#pragma once

#include "work/workers.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

class QProgressBar;
class QProgressDialog;
class QTimer;
class QWidget;

namespace morlaken {

// Runs one create or delete run in the background (the run lane of work/workers.h) while
// the window goes on answering. A run that is still going after about a second, and not about
// to end, shows its progress in a window-modal QProgressDialog, whose "Abbrechen" (or Esc)
// stops it between two files. The dialog exists only while it is shown: a run that has ended
// never shows it.
class RangeRunner : public QObject {
    Q_OBJECT
public:
    enum class Kind { create, remove };
    struct Outcome {
        std::optional<std::string> error; // the message of the first failure
    };

    explicit RangeRunner(QWidget* window);
    ~RangeRunner() override;

    bool running() const { return running_; }
    // Starts a run of from..to in `baseDir`; `done` gets its outcome on this thread.
    void start(Kind kind, const std::string& baseDir, int from, int to,
               std::function<void(const Outcome&)> done);
    // Asks the run to stop between two files. Should the file system stop answering it, the
    // run is given up once it has shown no sign of life for kGraceMilliseconds (a wait on
    // purpose, for a share's sizes say, is no silence): it ends when the share answers, and
    // its outcome is dropped.
    void stop();

    // The dialog of the run under way while it is shown; for tests.
    QProgressDialog* progressDialog() const { return dialog_; }
    // True when the last run, or the one under way, has shown its dialog.
    bool lastRunShowedProgress() const { return showed_; }

    static constexpr int kShowAfterMilliseconds = 1000;
    // A run that is estimated to end within this long shows no dialog; a dialog that is shown
    // stays at least this long, so that it can be read.
    static constexpr int kReadableMilliseconds = 500;
    static constexpr int kGraceMilliseconds = 1500;

private:
    // Takes the outcome of run `number` (a late one of an earlier run is dropped); the run
    // ends once a dialog shown has been up long enough to be read.
    void takeOutcome(unsigned long long number, Outcome outcome);
    // Closes the dialog and hands the outcome to the caller's `done`.
    void closeAndReport();
    void showProgress(int done);
    void considerShowing();
    void checkStopped();

    QWidget* window_;
    Kind kind_ = Kind::create;
    QProgressDialog* dialog_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QTimer* showTimer_;
    QTimer* stopTimer_;
    QElapsedTimer started_;
    QElapsedTimer shownAt_;
    QElapsedTimer stopAt_;
    bool running_ = false;
    bool ended_ = false; // the run's outcome is in; the dialog is kept a moment
    bool showed_ = false;
    int total_ = 0;
    int done_ = 0;
    unsigned long long number_ = 0;
    std::shared_ptr<std::stop_source> stop_;
    std::shared_ptr<work::Liveness> liveness_;
    std::function<void(const Outcome&)> doneCallback_;
    Outcome outcome_;
};

} // namespace morlaken
