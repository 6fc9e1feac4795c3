// A delete run that stops half way with its removals pending, in a process of its own, so that
// a test can kill it there or let it go on beside a recovery.
//
//   morlaken_stoppedrun DIR COUNT INFLIGHT STOPAT run       deleteDummyRange() over the dummies
//                                                            0 to COUNT-1 with INFLIGHT calls in
//                                                            flight, as the window runs it
//   morlaken_stoppedrun DIR COUNT INFLIGHT STOPAT removers  INFLIGHT threads, each with a remover
//                                                            of its own that moves its dummies into
//                                                            a private subdirectory, as the threads
//                                                            of a delete run on a share do: the
//                                                            same on a local disk
//
// Once STOPAT dummies are done, it prints "stopped" and waits for a line on its input. Then it
// completes the run, prints "deleted N" and exits 0 (2 when the set-up failed).

#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "platform/fs.h"
#include "removal/recovery.h"
#include "removal/remover.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Tells the test that the run stopped, and waits for its word to go on.
void stopHere() {
    std::puts("stopped");
    std::fflush(stdout);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

// The threads of a delete run on a share, each with its own pending removals in its own
// private subdirectory; all of them wait once STOPAT dummies are done, until the test's word.
std::size_t removeInSubdirectories(const std::string& dir, int count, int threads, int stopAt) {
    const morlaken::platform::DirectoryHandle handle(dir, false);
    if (!handle.isOpen())
        std::exit(2);
    morlaken::removal::EmptyFileRemover::RunKnowledge run;
    const auto recovered =
        morlaken::removal::recoverInterruptedRemovals(handle.fd(), morlaken::isDummyFileName);
    run.ownNamesFree = recovered.listed && recovered.leftOfThisProcessId == 0;
    run.ownDirectories = true;
    std::atomic<int> next{0};
    std::atomic<std::size_t> deleted{0};
    // The thread that does the dummy STOPAT tells the test only once every other thread waits
    // (or has nothing left to do): the subdirectories then hold still.
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    int still = 0; // threads that wait for the word, or are through
    bool released = false;
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t) {
        all.emplace_back([&] {
            morlaken::removal::EmptyFileRemover remover(handle.fd(), threads > 1 ? 8 : 32, &run);
            std::unique_lock lock(mutex);
            for (int n; (n = next.fetch_add(1)) < count;) {
                lock.unlock();
                remover.remove(morlaken::dummyFileName(n));
                lock.lock();
                if (++done == stopAt) {
                    changed.wait(lock, [&] { return still == threads - 1; });
                    lock.unlock();
                    stopHere();
                    lock.lock();
                    released = true;
                    changed.notify_all();
                } else if (done > stopAt && !released) {
                    ++still;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                    --still;
                }
            }
            ++still;
            changed.notify_all();
            lock.unlock();
            deleted += remover.finish();
        });
    }
    for (std::thread& t : all)
        t.join();
    return deleted;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const int inFlight = std::atoi(argv[3]);
    const int stopAt = std::atoi(argv[4]);
    const std::string mode = argv[5];
    std::size_t deleted = 0;
    if (mode == "run") {
        const auto progress = [stopAt](int done, int) {
            if (done == stopAt)
                stopHere();
        };
        deleted = morlaken::deleteDummyRange(dir, 0, count - 1, {}, progress, inFlight).deleted;
    } else if (mode == "removers") {
        deleted = removeInSubdirectories(dir, count, inFlight, stopAt);
    } else {
        return 2;
    }
    std::printf("deleted %zu\n", deleted);
    return 0;
}
