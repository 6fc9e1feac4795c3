#pragma once

// Dummy files: empty placeholder pictures "Image0000.jpg" to "Image9999.jpg" in the base
// directory, created and deleted one number at a time.

#include "platform/exception.h"
#include "platform/fs.h"

#include <string>
#include <string_view>

namespace morlaken {

constexpr int kFirstDummyNumber = 0;
constexpr int kLastDummyNumber = 9999;

// "Image%4.4d.jpg" for n.
std::string dummyFileName(int n);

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

// Creates the dummy file of n in `baseDir` unless an entry that is not a directory is already
// there. True when it created the file. Never truncates or replaces anything. Throws
// EInOutError when the file cannot be created; a directory of that name gives code 5.
bool createDummyFile(const std::string& baseDir, int n);

// Deletes the dummy file of n in `baseDir` when it is an empty regular file with a write bit
// that no other program holds open. True when it deleted it. Never reports anything.
bool deleteDummyFile(const std::string& baseDir, int n);

// Deletes the dummy files of a range the same way, one number after the other; a file that
// another program opens while the run is under way is kept. Every deletion is complete once
// finish() (or the destructor) has run.
class DummyDeleteRun {
public:
    explicit DummyDeleteRun(std::string baseDir) : baseDir_(std::move(baseDir)) {}
    // True when the number's file is being deleted; false when there is nothing to delete.
    bool deleteDummyFile(int n);
    // Completes the run; returns how many files it deleted.
    std::size_t finish() { return remover_.finish(); }

private:
    std::string baseDir_;
    platform::EmptyFileRemover remover_;
};

} // namespace morlaken
