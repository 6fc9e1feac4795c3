#pragma once

#include "dummies/rangerun.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

class QProgressDialog;
class QTimer;
class QWidget;

namespace morlaken {

// Runs one create or delete run on the background pool while the window goes on answering.
// A run that is expected to last longer than about a second shows its progress in a
// window-modal QProgressDialog, whose "Abbrechen" (or Esc) stops it between two files.
class RangeRunner : public QObject {
    Q_OBJECT
public:
    enum class Kind { create, remove };
    struct Outcome {
        std::optional<EInOutError> error; // create runs: the first failure
    };

    explicit RangeRunner(QWidget* window);
    ~RangeRunner() override;

    bool running() const { return running_; }
    // Starts a run of from..to in `baseDir`; `done` gets its outcome on this thread.
    void start(Kind kind, const std::string& baseDir, int from, int to, std::function<void(const Outcome&)> done);
    // Asks the run to stop between two files. Should its thread be held by a share that does
    // not answer, the run is given up after kGraceMilliseconds: it ends when the share
    // answers, and its outcome is dropped.
    void stop();

    // The dialog of the run under way, once it is created; for tests.
    QProgressDialog* progressDialog() const { return dialog_; }
    // True when the last run, or the one under way, has shown its dialog.
    bool lastRunShowedProgress() const { return showed_; }

    static constexpr int kShowAfterMilliseconds = 1000;
    static constexpr int kGraceMilliseconds = 1500;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish(unsigned long long number, Outcome outcome);
    void showProgress(int done);

    QWidget* window_;
    QProgressDialog* dialog_ = nullptr;
    QTimer* grace_;
    bool running_ = false;
    bool showed_ = false;
    unsigned long long number_ = 0;
    std::shared_ptr<std::stop_source> stop_;
    std::function<void(const Outcome&)> done_;
};

} // namespace morlaken
