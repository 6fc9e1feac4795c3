#pragma once

// Dummy files: empty placeholder pictures "Image0000.jpg" to "Image9999.jpg" in the base
// directory, created and deleted one number at a time.

#include "platform/exception.h"
#include "platform/filesystemkind.h"
#include "platform/fs.h"
#include "removal/remover.h"

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>

namespace morlaken {

constexpr int kFirstDummyNumber = 0;
constexpr int kLastDummyNumber = 9999;

// "Image%4.4d.jpg" for n.
std::string dummyFileName(int n);
// True for exactly the names dummyFileName() gives.
bool isDummyFileName(std::string_view name);

// The base directory text, a '/' unless it already ends with one, then `name`. The text is
// used as it stands: an empty one gives "/name", a relative one stays relative.
std::string joinToBaseDir(std::string_view baseDir, std::string_view name);

// An input/output failure, with the program's error code and its German message.
class EInOutError : public Exception {
public:
    EInOutError(int code, const std::string& message) : Exception(message), code_(code) {}
    int code() const { return code_; }

    // The error for a failed system call: errno is mapped onto the program's codes; an errno
    // without a code of its own shows its number as "E/A-Fehler <errno>".
    static EInOutError fromErrno(int err);

private:
    int code_;
};

// The message of a program error code ("Dateizugriff verweigert" for 5, ...).
std::string ioErrorMessage(int code);

// Creates the dummy files of a range, one number after the other, in the base directory
// opened once for the whole run.
class DummyCreateRun {
public:
    explicit DummyCreateRun(const std::string& baseDir) : dir_(joinToBaseDir(baseDir, ""), false) {}
    // Creates the dummy file of n unless an entry that is not a directory is already there.
    // True when it created the file. Never truncates or replaces anything. Throws EInOutError
    // when the file cannot be created; a directory of that name gives code 5.
    bool createDummyFile(int n);
    // The base directory's descriptor for the run (-1 when it could not be opened).
    int dirFd() const { return dir_.fd(); }

private:
    platform::DirectoryHandle dir_;
};

// A run of one number.
bool createDummyFile(const std::string& baseDir, int n);

// Deletes the dummy files of a range, one number after the other, in the base directory
// opened once for the whole run. A file is deleted when it is an empty regular file with a
// write bit that no other program holds open; a file that another program opens while the
// run is under way is kept (removal/remover.h). Before the run, what an interrupted earlier
// run left behind is recovered. Every deletion is complete once finish() (or the destructor)
// has run. Reports no failure: what cannot be deleted stays.
class DummyDeleteRun {
public:
    // Waits first while another copy of the program deletes in the same directory (see
    // removal::DirectoryTurn), until `stop` is requested: a run stopped so deletes nothing.
    explicit DummyDeleteRun(const std::string& baseDir, std::stop_token stop = {});
    // The same where the base directory's file system has been resolved already (see
    // platform::fileSystemOf()): how the run moves its dummies aside follows from `fs`.
    DummyDeleteRun(const std::string& baseDir, const platform::FileSystem& fs,
                   std::stop_token stop = {});
    // True when the number's file is being deleted; false when there is nothing to delete.
    bool deleteDummyFile(int n);
    // Completes the run; returns how many files it deleted (see removal::EmptyFileRemover).
    std::size_t finish(bool wait = true) { return remover_.finish(wait); }
    // The parts of finish() for a caller that waits for other programs itself.
    void completeAll() { remover_.completeAll(); }
    bool settleOnce() { return remover_.settleOnce(); }
    // Once every file is done: another copy's run in the directory may begin.
    void passTurn() { turn_.pass(); }
    // Looks the names of the numbers from..to up once, on a share (elsewhere does nothing),
    // while the share's cache still holds the recovery's listing: the run's later opens of
    // them then only check them again, outside the directory's lock that the moves wait for
    // (sshfs drops that cache after 20 s). Numbers below `taken`, the next one the run's
    // threads take, are left out. Ends early when `stop` is requested.
    void lookUpNamesAhead(int from, int to, const std::atomic<int>& taken,
                          std::stop_token stop) const;

    // One thread's part of a run of several threads: its deletions go through the run's
    // directory, with pending removals of their own. Each thread of the run keeps one; one
    // thread at a time uses it (the run settles what is left of it once its thread is done).
    class ThreadPart {
    public:
        ThreadPart(DummyDeleteRun& run, std::size_t depth)
            : run_(run), remover_(run.dir_.fd(), depth, &run.known_, true) {}
        bool deleteDummyFile(int n);
        std::size_t finish(bool wait = true) { return remover_.finish(wait); }
        void completeAll() { remover_.completeAll(); }
        bool settleOnce() { return remover_.settleOnce(); }

    private:
        const DummyDeleteRun& run_;
        removal::EmptyFileRemover remover_;
    };

private:
    platform::DirectoryHandle dir_;
    removal::DirectoryTurn turn_;
    bool onShare_ = false;
    removal::EmptyFileRemover::RunKnowledge known_; // shared by the run's threads
    removal::EmptyFileRemover remover_;
};

// A run of one number. True when it deleted the file.
bool deleteDummyFile(const std::string& baseDir, int n);

// Recovers what deletion runs that were killed left in the base directory (see
// DummyDeleteRun). Run at start.
void recoverInterruptedDeletions(const std::string& baseDir);

} // namespace morlaken
