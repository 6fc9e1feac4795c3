#pragma once

// Giving a file that stands under a private name its name back, without ever replacing what
// stands under the name (see the protocol in removal/remover.h), and the gaps of the protocol,
// where a test puts another program's step.

#include <string>

namespace morlaken::removal {

// The moments between a check and the step that it guards.
enum class Gap {
    beforeMove,     // the open dummy is checked (empty, leased, marked): the move aside comes next
    beforeUnlink,   // the private file is checked once more: its unlink comes next
    beforeGiveBack, // the name is about to be taken for the private file
    beforeCopyBack, // let go and looked at (C, S): the name is about to be made for it anew
    beforeNameBack, // given back by a link (H), the name found gone again: the second link is
                    // about to give it back once more
    beforeCopyMade, // the file to copy is leased and looked at (C, S): the new name is about to
                    // be made for its copy
    beforeUnusedGoes, // an empty file whose name was taken meanwhile: it is about to be opened,
                      // leased and unlinked
};

// For tests: `hook` is called in each gap, on the remover's thread, with the dummy's name, until
// it is set to nullptr again.
using GapHook = void (*)(Gap gap, const std::string& name);
void setGapHook(GapHook hook);
void atGap(Gap gap, const std::string& name);

// Gives the file `from` (in `fromDir`) the name `to` in `dirFd`. A no-replace rename or a hard
// link where the file system has one (see platform::renameOrLinkNoReplace(), which explains
// `oldNameLeft`); elsewhere a copy (see copyUnderName()). 0, EEXIST when the name is taken, EBUSY
// when the copy must wait because somebody holds the file (the caller's own descriptors count),
// or the errno of the failure; `from` stays where it was unless 0.
int giveNameBack(int fromDir, const std::string& from, int dirFd, const std::string& to,
                 bool* oldNameLeft = nullptr);

// Where no rename can give a name back without a moment in which it replaces another program's
// file (FAT, exFAT, SMB): the name is made anew, by an exclusive create, and the file's bytes,
// mode and times are copied into it, all under a write lease on the new file, so that an open
// of the new name waits until the copy is whole. Only a file that nobody holds is copied: it is
// opened anew here (a FUSE driver may keep an older size for an older descriptor, fusefat) and
// must take a write lease (EBUSY else), so nobody can write into it after the copy. The private
// name goes once the copy is whole and on disk; a copy that cannot be made whole (a full disk)
// goes again, and the file keeps its private name.
int copyUnderName(int fromDir, const std::string& from, int dirFd, const std::string& to);

} // namespace morlaken::removal
