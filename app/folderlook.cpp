#include "app/folderlook.h"

#include "app/background.h"

#include <QThreadPool>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace morlaken {

struct FolderLookState {
    mutable std::mutex mutex;
    std::string answered;
    bool ended = false;
};

namespace {

// Asks the file system itself, past the kernel's caches: a share that does not answer now
// holds the caller here. True for a directory.
bool isAnsweringDirectory(const std::string& path) {
    struct statx st {};
    return ::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_BTIME, &st) == 0 &&
           S_ISDIR(st.stx_mode);
}

// Returns once every entry of `dir` has answered, whatever it answered. The dialog's own
// thread looks at each, and the dialog waits for that thread when it closes: an entry that is
// a share that does not answer would hold the window then.
void askEveryEntry(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return; // nothing in it to look at, for the dialog either
    const std::string prefix = dir == "/" ? dir : dir + "/";
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            isAnsweringDirectory(prefix + name);
    }
    ::closedir(d);
}

void look(const std::string& folder, FolderLookState& state) {
    try {
        for (std::size_t end = 1;;) {
            const std::string step = folder.substr(0, end);
            if (!isAnsweringDirectory(step))
                break;
            askEveryEntry(step);
            {
                const std::lock_guard lock(state.mutex);
                state.answered = step;
            }
            if (end >= folder.size())
                break;
            end = folder.find('/', end + 1);
            if (end == std::string::npos)
                end = folder.size();
        }
    } catch (...) {
        // what answered so far stands
    }
    const std::lock_guard lock(state.mutex);
    state.ended = true;
}

} // namespace

FolderLook::FolderLook(const std::string& folder) : folder_(folder), state_(std::make_shared<FolderLookState>()) {
    if (folder_.empty() || folder_.front() != '/') {
        state_->ended = true;
        return;
    }
    backgroundPool()->start([folder = folder_, state = state_] { look(folder, *state); });
}

std::string FolderLook::answered() const {
    const std::lock_guard lock(state_->mutex);
    return state_->answered;
}

bool FolderLook::ended() const {
    const std::lock_guard lock(state_->mutex);
    return state_->ended;
}

} // namespace morlaken
