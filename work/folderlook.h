#pragma once

// The folder dialog's look ahead: before the dialog is made, a job of the look lane
// (workers.h) asks the file system about the folder it is to start in, so that a share that
// does not answer holds that thread and never the window.

#include <memory>
#include <string>

namespace morlaken::work {

struct FolderLookState;

class FolderLook {
public:
    // Starts the look at `folder` (an absolute, clean path): from "/" down, each folder on
    // the way to it, and in each the entries that may lie on another file system (mount
    // points, links), asked past the kernel's caches. The dialog looks at the folder it
    // starts in and at everything in it. A look is never waited for; one held by a share
    // that does not answer keeps its thread until the share answers.
    explicit FolderLook(const std::string& folder);

    const std::string& folder() const { return folder_; }
    // The deepest folder on the way to `folder` (`folder` itself at best) that has answered
    // as a directory, with those entries; empty while none has.
    std::string answered() const;
    // True once the look has ended: at `folder`, or at the first step of the way that is
    // not a directory.
    bool ended() const;

private:
    std::string folder_;
    std::shared_ptr<FolderLookState> state_;
};

} // namespace morlaken::work
