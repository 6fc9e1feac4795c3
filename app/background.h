#pragma once

// Where the window's work on the base directory runs: threads of a pool of the program's own,
// so that the user-interface thread only starts work and takes results.

class QThreadPool;

namespace morlaken {

// The pool. It is never destroyed and never waited for: a thread held by a share that stopped
// answering is left to the end of the process, and a new request gets another thread.
QThreadPool* backgroundPool();

// True while a thread of the pool is busy.
bool backgroundBusy();

} // namespace morlaken
