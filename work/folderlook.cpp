#include "work/folderlook.h"

#include "platform/mounttable.h"
#include "work/workers.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace morlaken::work {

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
    return ::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS | STATX_BTIME,
                   &st) == 0 &&
           S_ISDIR(st.stx_mode);
}

std::string withSlash(const std::string& dir) {
    return dir == "/" ? dir : dir + "/";
}

// Returns once everything in `dir` that may lie on another file system has answered, whatever
// it answered: the mount points in it, and its links. The dialog's own thread looks at every
// entry of the folder it shows, and the dialog waits for that thread when it closes: a share
// mounted there that does not answer would hold the window then. The other entries answer as
// `dir` does. Without the mount points, every entry is asked.
void askWhatMayLieElsewhere(const std::string& dir,
                            const std::optional<std::vector<std::string>>& mounts) {
    if (mounts) {
        char* resolved = ::realpath(dir.c_str(), nullptr); // as the mount points are named
        const std::string prefix = withSlash(resolved ? resolved : dir);
        std::free(resolved);
        for (const std::string& point : *mounts)
            if (point.size() > prefix.size() && point.starts_with(prefix) &&
                point.find('/', prefix.size()) == std::string::npos)
                isAnsweringDirectory(point);
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return; // nothing in it to look at, for the dialog either
    const std::string prefix = withSlash(dir);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." &&
            (!mounts || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN))
            isAnsweringDirectory(prefix + name);
    }
    ::closedir(d);
}

// Runs on the look lane only.
void look(const std::string& folder, FolderLookState& state) {
    try {
        const auto mounts = platform::mountPoints();
        for (std::size_t end = 1;;) {
            const std::string step = folder.substr(0, end);
            if (!isAnsweringDirectory(step))
                break;
            askWhatMayLieElsewhere(step, mounts);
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

FolderLook::FolderLook(const std::string& folder)
    : folder_(folder), state_(std::make_shared<FolderLookState>()) {
    if (folder_.empty() || folder_.front() != '/') {
        state_->ended = true;
        return;
    }
    Workers::Job job;
    job.work = [folder = folder_, state = state_] { look(folder, *state); };
    job.failed = [state = state_](const Failure&) { // no thread for it: nothing answered
        const std::lock_guard lock(state->mutex);
        state->ended = true;
    };
    workers().post(Lane::look, folder_, std::move(job));
}

std::string FolderLook::answered() const {
    const std::lock_guard lock(state_->mutex);
    return state_->answered;
}

bool FolderLook::ended() const {
    const std::lock_guard lock(state_->mutex);
    return state_->ended;
}

} // namespace morlaken::work
