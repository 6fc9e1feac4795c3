#include "dummies/dummies.h"

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "removal/recovery.h"
#include "work/workers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace morlaken {

namespace {

constexpr std::string_view kDummyPrefix = "Image";

} // namespace

std::string dummyFileName(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Image%4.4d.jpg", n);
    return buf;
}

bool isDummyFileName(std::string_view name) {
    constexpr std::string_view suffix = ".jpg";
    if (name.size() != kDummyPrefix.size() + 4 + suffix.size() || !name.starts_with(kDummyPrefix) ||
        !name.ends_with(suffix))
        return false;
    const std::string_view digits = name.substr(kDummyPrefix.size(), 4);
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string joinToBaseDir(std::string_view baseDir, std::string_view name) {
    std::string path(baseDir);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

std::string ioErrorMessage(int code) {
    switch (code) {
    case 2:
        return "Datei nicht gefunden";
    case 3:
        return "Ungültiger Dateiname";
    case 4:
        return "Zu viele geöffnete Dateien";
    case 5:
        return "Dateizugriff verweigert";
    case 100:
        return "Versuch hinter dem Dateiende zu lesen";
    case 101:
        return "Zu wenig Speicherplatz";
    case 106:
        return "Ungültige numerische Eingabe";
    default:
        return "E/A-Fehler " + std::to_string(code);
    }
}

EInOutError EInOutError::fromErrno(int err) {
    int code = 0;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        code = 3;
        break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        code = 5;
        break;
    case EMFILE:
    case ENFILE:
        code = 4;
        break;
    case ENOSPC:
    case EDQUOT:
        code = 101;
        break;
    default:
        return EInOutError(err, "E/A-Fehler " + std::to_string(err));
    }
    return EInOutError(code, ioErrorMessage(code));
}

bool DummyCreateRun::createDummyFile(int n) {
    if (!dir_.isOpen())
        throw EInOutError::fromErrno(dir_.error());
    const std::string name = dummyFileName(n);
    // The exclusive create is the look-up: it refuses every entry that is there (a symbolic
    // link too), so only a refusal needs a look at what is in the way. On a share that saves a
    // round trip for every file made.
    const int err = platform::createEmptyFileAt(dir_.fd(), name);
    if (err == 0)
        return true;
    if (err == EEXIST) {
        // A directory in the way is refused access; any other entry is left as it is.
        if (platform::lookUpAt(dir_.fd(), name).isDirectory)
            throw EInOutError(5, ioErrorMessage(5));
        return false;
    }
    throw EInOutError::fromErrno(err);
}

bool createDummyFile(const std::string& baseDir, int n) {
    return DummyCreateRun(baseDir).createDummyFile(n);
}

DummyDeleteRun::DummyDeleteRun(const std::string& baseDir, std::stop_token stop)
    : DummyDeleteRun(baseDir, platform::fileSystemOf(joinToBaseDir(baseDir, "")), stop) {}

DummyDeleteRun::DummyDeleteRun(const std::string& baseDir, const platform::FileSystem& fs,
                               std::stop_token stop)
    : dir_(joinToBaseDir(baseDir, ""), false),
      turn_(dir_.fd(), [&stop] { return stop.stop_requested(); }),
      remover_(dir_.fd(), 32, &known_) {
    if (!dir_.isOpen() || !turn_.held())
        return;
    const removal::Recovery recovered =
        removal::recoverInterruptedRemovals(dir_.fd(), isDummyFileName);
    known_.ownNamesFree = recovered.listed && recovered.leftOfThisProcessId == 0;
    // On a share each call is a round trip, and the base directory's lock is held through it.
    if (!fs.isShare)
        return;
    onShare_ = true;
    known_.ownDirectories = fs.keepsWritesAcrossDirectories;
    // Known before the first move, the run's threads need not wait for one to find it out.
    if (fs.refusesMovesOfOpenFiles)
        known_.openMoves = removal::EmptyFileRemover::OpenMoves::refused;
}

void DummyDeleteRun::lookUpNamesAhead(int from, int to, const std::atomic<int>& taken,
                                      std::stop_token stop) const {
    if (!onShare_ || !dir_.isOpen())
        return;
    // Only the names that are there: a look-up of a missing name is a round trip in the lock
    // whatever the share's cache holds, and the run's own open of it would look once more.
    // Listed again (the share answers from its cache of the recovery's listing), and looked up
    // from the bottom of the range up, ahead of the run's threads, which go the same way.
    std::vector<int> numbers;
    if (const platform::DirStream d = platform::openDirStream(dir_.fd(), "."))
        while (const dirent* e = ::readdir(d.get()))
            if (isDummyFileName(e->d_name)) {
                const int n = std::atoi(e->d_name + kDummyPrefix.size());
                if (n >= from && n <= to)
                    numbers.push_back(n);
            }
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size() && !stop.stop_requested(); ++i) {
        if (numbers[i] < taken.load(std::memory_order_relaxed))
            continue;
        struct stat st {};
        (void)::fstatat(dir_.fd(), dummyFileName(numbers[i]).c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (i % 64 == 0)
            work::signOfLife();
    }
}

bool DummyDeleteRun::deleteDummyFile(int n) {
    return dir_.isOpen() && turn_.held() && remover_.remove(dummyFileName(n));
}

bool DummyDeleteRun::ThreadPart::deleteDummyFile(int n) {
    return run_.dir_.isOpen() && run_.turn_.held() && remover_.remove(dummyFileName(n));
}

bool deleteDummyFile(const std::string& baseDir, int n) {
    DummyDeleteRun run(baseDir);
    run.deleteDummyFile(n);
    return run.finish() == 1;
}

void recoverInterruptedDeletions(const std::string& baseDir) {
    const platform::DirectoryHandle dir(joinToBaseDir(baseDir, ""), false);
    if (dir.isOpen())
        removal::recoverInterruptedRemovals(dir.fd(), isDummyFileName);
}

} // namespace morlaken
