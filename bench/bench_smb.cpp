// A delete run on an SMB share: the suite's own Samba on 127.0.0.1, mounted through smbnetfs,
// as tests/support/mounts.h makes it. The program's run is timed against the shell tool a user
// would take for the same job, on the same mount in the same run:
//
//   delete run of 0..N-1, every tenth file a picture that stays: deleteDummyRange against
//       find DIR -maxdepth 1 -name 'Image*.jpg' -empty -delete
//
// with N = 48 and N = 300. Counters: "tool_ms" is find's time, "program_ms" the run's,
// "ratio" program / find, "floor_ms" the floor below and "ratio_to_floor" program / floor.
//
// The floor, measured in the same run (protectedFind()): find's way through the directory
// with the protection that the share allows. smbnetfs answers one request at a time, so
// nothing overlaps and a run costs the sum of its requests. find pays a look-up and an unlink
// per file. The share refuses to move or remove a file that is open anywhere, the remover's
// own descriptor included, so no lease can be held across the move; what a lease would tell,
// that somebody wrote into the file between the look and the unlink, only the size read from
// the server after the move tells. So a protected delete pays, beyond find's look-up and
// unlink, the move to a private name (the look-up of the free name, then the rename) and one
// read of the size after it: about five requests a file against find's two. No wait on top:
// smbnetfs keeps no sizes of its own and asks the server for each, and a read that bypasses
// the kernel's cached attributes (statx with AT_STATX_FORCE_SYNC) gives the server's size at
// once, also for a picture that another SMB client or a program through the same mount wrote
// just before the move. (Waiting for the kernel's cache to expire instead, as a delete that
// read the cached size would have to, adds 2.5 s to every run.)
//
// Every timed run works in a directory of its own that the mount has not seen before, made
// behind the mount.

#include "bench/benchclock.h"
#include "bench/sharerun.h"
#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "support/mounts.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using morlaken::bench::Clock;
using morlaken::bench::seconds;
using morlaken::test::FsKind;
using morlaken::test::TestMount;

namespace {

using morlaken::bench::census;
using morlaken::bench::Census;
using morlaken::bench::fill;
using morlaken::bench::findDeletesEmptyDummies;
using morlaken::bench::freshDir;
using morlaken::bench::isPicture;
using morlaken::bench::RunDir;

int picturesAmong(int count) {
    int pictures = 0;
    for (int n = 0; n < count; ++n)
        pictures += isPicture(n) ? 1 : 0;
    return pictures;
}

// The floor: find's way through the directory with the protection that the share allows, one
// file after the other. Each dummy is looked at as find looks at it, moved aside under a name
// of its own, its size read from the server after the move (bypassing the kernel's cached
// attributes), and unlinked; a file that is not empty there gets its name back. How many
// files it removed.
int protectedFind(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = ::fdopendir(dfd);
    if (!d)
        return -1;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (morlaken::isDummyFileName(e->d_name))
            names.emplace_back(e->d_name);
    int removed = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != 0)
            continue;
        const std::string aside = "." + name + ".floor";
        if (::renameat(dfd, name.c_str(), dfd, aside.c_str()) != 0)
            continue;
        struct statx now {};
        if (::statx(dfd, aside.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                    STATX_INO | STATX_SIZE, &now) == 0 &&
            now.stx_ino == st.st_ino && now.stx_size == 0 && ::unlinkat(dfd, aside.c_str(), 0) == 0)
            ++removed;
        else
            ::renameat(dfd, aside.c_str(), dfd, name.c_str());
    }
    ::closedir(d);
    return removed;
}

void BM_DeleteRunOnSmbShare(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int pictures = picturesAmong(count);
    const TestMount share(FsKind::smb);
    if (!share.mounted()) {
        state.SkipWithError(("cannot mount SMB: missing " + share.missing()).c_str());
        return;
    }
    double programTotal = 0, toolTotal = 0, floorTotal = 0;
    for (auto _ : state) {
        const RunDir a = freshDir(share);
        fill(a.backing, count);
        const auto t0 = Clock::now();
        const auto outcome = morlaken::deleteDummyRange(a.mounted, 0, count - 1);
        const auto t1 = Clock::now();
        const Census afterProgram = census(a.backing);

        const RunDir b = freshDir(share);
        fill(b.backing, count);
        const auto t2 = Clock::now();
        const bool toolOk = findDeletesEmptyDummies(b.mounted);
        const auto t3 = Clock::now();
        const Census afterTool = census(b.backing);

        const RunDir c = freshDir(share);
        fill(c.backing, count);
        const auto t4 = Clock::now();
        const int floorRemoved = protectedFind(c.mounted);
        const auto t5 = Clock::now();
        const Census afterFloor = census(c.backing);

        if (outcome.deleted != static_cast<std::size_t>(count - pictures) ||
            afterProgram.empty != 0 || afterProgram.pictures != pictures ||
            afterProgram.others != 0) {
            state.SkipWithError(("the delete run deleted " + std::to_string(outcome.deleted) +
                                 " and left " + afterProgram.text())
                                    .c_str());
            break;
        }
        if (!toolOk || afterTool.empty != 0 || afterTool.pictures != pictures) {
            state.SkipWithError(("find left " + afterTool.text()).c_str());
            break;
        }
        if (floorRemoved != count - pictures || afterFloor.empty != 0 ||
            afterFloor.pictures != pictures || afterFloor.others != 0) {
            state.SkipWithError(("the floor's run left " + afterFloor.text()).c_str());
            break;
        }
        programTotal += seconds(t0, t1);
        toolTotal += seconds(t2, t3);
        floorTotal += seconds(t4, t5);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["tool_ms"] =
        benchmark::Counter(toolTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["program_ms"] =
        benchmark::Counter(programTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] =
        benchmark::Counter(floorTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = toolTotal > 0 ? programTotal / toolTotal : 0;
    state.counters["ratio_to_floor"] = floorTotal > 0 ? programTotal / floorTotal : 0;
}

} // namespace

BENCHMARK(BM_DeleteRunOnSmbShare)
    ->Arg(48)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
