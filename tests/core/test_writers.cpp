// Löschen beside real picture programs: while a delete run goes through a directory of dummies,
// another program saves pictures into dummies of the range, the way it saves (GIO, rsync, cp,
// ImageMagick, and the suite's own programs for what none of them does on demand), on every
// file system the suite mounts and on a local disk. Afterwards every save that the program
// reported done is under its name with exactly its bytes, no private name or private directory
// of the run is left anywhere in the directory, and every dummy that no program touched is
// gone. The run is the window's: it tells its end once its files are done, and goes on settling
// what the programs held until they let go.
//
// The programs save into the dummies just ahead of the run's front: each save goes to a dummy
// the run is about to take, or is taking, so that its steps meet the run's steps. A row whose
// program cannot save into a dummy on that file system even with no run beside it is skipped,
// with the program's own words.
//
// How the programs save (strace on a FUSE mount; the same on ext4):
// - gio save: open(NAME, O_WRONLY|O_CREAT|O_EXCL) fails, open(NAME, O_WRONLY|O_CREAT) is held
//   until the program ends, a new ".goutputstream-XXXXXX" (O_EXCL), fsync, rename over NAME.
//   Where NAME is gone, the first open makes it and the picture is written in place.
// - gio copy: the same opens, but NAME is closed again before the new file is written; after
//   the rename a utimensat of NAME.
// - rsync: stat NAME, open(NAME, O_RDONLY) as the basis, a new ".NAME.XXXXXX" (O_EXCL), the
//   basis closed, renameat over NAME. rsync --inplace: the basis, then open(NAME,
//   O_WRONLY|O_CREAT), write, ftruncate.
// - cp: stat NAME, open(NAME, O_WRONLY|O_TRUNC) (O_WRONLY|O_CREAT|O_EXCL where NAME is gone).
// - convert: open(NAME, O_RDWR|O_CREAT|O_TRUNC), close, the same open again, write, close.

#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <stop_token>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using morlaken::dummyFileName;
using morlaken::test::FsKind;
using morlaken::test::readFile;
using morlaken::test::TempDir;
using morlaken::test::TestMount;

namespace {

// Where the dummies are: a local disk (the test's temporary directory, when that is ext4), or
// one of the suite's mounts.
enum class Drive { ext4, ntfs, exfat, fat, bindfs, sshfs, smb };

struct DriveRow {
    Drive drive;
    const char* name;
    std::optional<FsKind> mount;
    // Dummies in the directory: enough for the run to be under way while the slower programs
    // save (a local disk deletes a thousand in some 25 ms), as few as the file system keeps up
    // with: fusefat fails with a thousand, and each file it creates takes longer as the folder
    // fills (150 in a second, 300 in seven); smbnetfs serves one call after the other.
    int dummies;
};

const DriveRow kDrives[] = {
    {Drive::ext4, "ext4", std::nullopt, 5000},       {Drive::ntfs, "NTFS", FsKind::ntfs, 1000},
    {Drive::exfat, "exFAT", FsKind::exfat, 3000},    {Drive::fat, "FAT", FsKind::fat, 150},
    {Drive::bindfs, "bindfs", FsKind::bindfs, 1000}, {Drive::sshfs, "sshfs", FsKind::sshfs, 1000},
    {Drive::smb, "SMB", FsKind::smb, 300},
};

const DriveRow& rowOf(Drive d) {
    for (const auto& r : kDrives)
        if (r.drive == d)
            return r;
    return kDrives[0];
}

void PrintTo(Drive d, std::ostream* os) {
    *os << rowOf(d).name;
}

// How the picture program saves.
enum class Saver {
    gioSave,            // gio save NAME < picture: opens NAME, writes a new file, renames it over
    gioCopy,            // gio copy picture NAME: the same
    rsync,              // rsync picture NAME: opens NAME to read, a new file renamed over it
    cp,                 // cp picture NAME: opens NAME with O_TRUNC and writes
    rsyncInplace,       // rsync --inplace picture NAME: opens NAME (no truncate) and writes
    convert,            // ImageMagick's convert picture.ppm NAME: O_TRUNC, closed, opened again
    holdThenWrite,      // holds the dummy open a while, then writes
    holdThenRenameOver, // holds the dummy open, renames a new file over the name, closes
    privateNames,       // opens the dummy under its private name the moment it appears there
};

struct SaverRow {
    Saver saver;
    const char* name;
    const char* command; // the program it needs, or nothing
    // Copies of the program saving at once: rsync takes some 50 ms a save (three processes),
    // and gets more of them, so that its saves meet the run about as often as the others'.
    int atOnce;
};

const SaverRow kSavers[] = {
    {Saver::gioSave, "GioSave", "gio", 4},
    {Saver::gioCopy, "GioCopy", "gio", 4},
    {Saver::rsync, "Rsync", "rsync", 12},
    {Saver::cp, "Cp", "cp", 4},
    {Saver::rsyncInplace, "RsyncInplace", "rsync", 12},
    {Saver::convert, "Convert", "convert", 6},
    {Saver::holdThenWrite, "HoldThenWrite", nullptr, 6},
    {Saver::holdThenRenameOver, "HoldThenRenameOver", nullptr, 6},
    {Saver::privateNames, "PrivateNameOpener", nullptr, 1},
};

const SaverRow& rowOf(Saver s) {
    for (const auto& r : kSavers)
        if (r.saver == s)
            return r;
    return kSavers[0];
}

void PrintTo(Saver s, std::ostream* os) {
    *os << rowOf(s).name;
}

// Saves go to every kStep-th dummy, the others are left to the run alone.
constexpr int kStep = 3;
// How far ahead of the run's front a save may go, per program saving at once.
constexpr int kAheadPerProgram = 12;
// How long the suite's own programs hold a dummy.
constexpr const char* kHoldMs = "40";

constexpr std::uint32_t kExt4Magic = 0xEF53;

// The picture saved into dummy n: bytes of its own, a few kilobytes.
std::string pictureBytes(int n) {
    const std::size_t size = 700 + static_cast<std::size_t>(n * 131) % 3500;
    std::string out = "\xff\xd8\xff\xe0JFIF";
    out += std::to_string(n);
    for (std::size_t i = out.size(); i < size; ++i)
        out.push_back(
            static_cast<char>((i * 7 + static_cast<std::size_t>(n) * 13 + i / 251) % 256));
    return out;
}

// A small picture for convert to read: a binary PPM, pixels of its own for dummy n.
std::string ppmBytes(int n) {
    const int width = 8 + n % 24;
    const int height = 6;
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height * 3; ++i)
        out.push_back(static_cast<char>((i * 11 + n * 17) % 256));
    return out;
}

// Hands the dummies to save into out to the programs: the multiples of kStep not yet taken that
// lie within `ahead` of the run's front, chosen at random, until the run has ended.
class Targets {
public:
    Targets(int count, int ahead)
        : count_(count), ahead_(ahead), random_(static_cast<unsigned>(count)) {}

    void front(int done) {
        const std::lock_guard lock(mutex_);
        front_ = done;
        changed_.notify_all();
    }
    void end() {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // The next dummy to save into, or nothing once the run has ended.
    std::optional<int> next() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (ended_)
                return std::nullopt;
            std::vector<int> free;
            const int from = (front_ + kStep - 1) / kStep * kStep;
            for (int n = from; n < std::min(front_ + ahead_, count_); n += kStep)
                if (!taken_.count(n))
                    free.push_back(n);
            if (!free.empty()) {
                const int n =
                    free[std::uniform_int_distribution<std::size_t>(0, free.size() - 1)(random_)];
                taken_.insert(n);
                return n;
            }
            changed_.wait(lock);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    int ahead_;
    int front_ = 0;
    bool ended_ = false;
    std::set<int> taken_;
    std::mt19937 random_;
};

// One save, as the program reported it.
struct Save {
    int n = -1;
    bool done = false;   // the program reported success
    bool opened = false; // the program had the dummy (or its name) in hand
    std::string how;     // its exit status and what it said
};

// The suite's program that opens dummies under their private names
// (support/pictureprograms.cpp, private-names), for the length of a run.
class PrivateNameOpener {
public:
    PrivateNameOpener(const std::string& dir, const std::string& pictures) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        pid_ = morlaken::test::spawnCommand(
            {MORLAKEN_PICTURE_PROGRAMS, "private-names", dir, pictures, std::to_string(kStep)},
            out[1], in[0]);
        ::close(out[1]);
        ::close(in[0]);
        said_ = out[0];
        tell_ = in[1];
        ready_ = readUntil("ready");
    }
    ~PrivateNameOpener() { finish(); }
    PrivateNameOpener(const PrivateNameOpener&) = delete;
    PrivateNameOpener& operator=(const PrivateNameOpener&) = delete;

    bool ready() const { return ready_; }

    // Ends it; the dummies it opened, each with what came of its save.
    std::vector<Save> finish() {
        if (tell_ >= 0) {
            ::close(tell_);
            tell_ = -1;
        }
        readUntil("");
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (said_ >= 0) {
            ::close(said_);
            said_ = -1;
        }
        std::map<int, Save> saves;
        std::size_t at = 0;
        for (std::size_t end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = text_.substr(at, end - at);
            const auto space = line.find(' ');
            if (space == std::string::npos)
                continue;
            const std::string word = line.substr(0, space);
            const int n = std::atoi(line.c_str() + space + 1);
            Save& s = saves[n];
            s.n = n;
            s.opened = true;
            if (word == "saved")
                s.done = true;
            if (word != "opened")
                s.how = line;
        }
        std::vector<Save> out;
        for (auto& [n, s] : saves)
            out.push_back(std::move(s));
        return out;
    }

private:
    // Reads what it says until the line `word` (nothing: until it ends).
    bool readUntil(const std::string& word) {
        while (said_ >= 0) {
            if (!word.empty() && text_.find(word + "\n") != std::string::npos)
                return true;
            pollfd p{said_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::read(said_, buf, sizeof buf);
            if (n <= 0)
                return word.empty();
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    pid_t pid_ = -1;
    int said_ = -1;
    int tell_ = -1;
    bool ready_ = false;
    std::string text_;
};

// Private names and directories of a run: hidden names ending in ".deleting".
bool isPrivate(const std::string& name) {
    return name.front() == '.' && name.ends_with(".deleting");
}

// What stands at `path` instead of `expected`.
std::string whatIsThere(const std::string& path, const std::string& expected) {
    if (!morlaken::test::exists(path))
        return "the name is gone";
    const std::string found = readFile(path);
    if (found.empty())
        return "the name holds an empty file (the dummy)";
    const auto diff = std::mismatch(found.begin(), found.end(), expected.begin(), expected.end());
    std::string out = "the name holds " + std::to_string(found.size()) + " other bytes (of " +
                      std::to_string(expected.size()) + ", first difference at byte " +
                      std::to_string(diff.first - found.begin()) + ")";
    if (found.find_first_not_of('\0') == std::string::npos)
        out += ", all zero";
    else if (found.starts_with("\xff\xd8\xff\xe0JFIF"))
        out += ", a picture saved into " + dummyFileName(std::atoi(found.c_str() + 8));
    return out;
}

class DeleteRunBesideAPictureProgram : public ::testing::TestWithParam<std::tuple<Drive, Saver>> {
protected:
    const DriveRow& drive() const { return rowOf(std::get<0>(GetParam())); }
    const SaverRow& saver() const { return rowOf(std::get<1>(GetParam())); }

    void SetUp() override {
        if (saver().command && morlaken::test::commandPath(saver().command).empty())
            GTEST_SKIP() << saver().command << " (not installed)";
        if (drive().mount) {
            mount_ = std::make_unique<TestMount>(*drive().mount);
            if (!mount_->mounted())
                GTEST_SKIP() << "cannot mount " << drive().name << ": missing "
                             << mount_->missing();
            root_ = mount_->path();
        } else {
            local_ = std::make_unique<TempDir>();
            struct statfs fs {};
            if (::statfs(local_->path().c_str(), &fs) != 0 ||
                static_cast<std::uint32_t>(fs.f_type) != kExt4Magic)
                GTEST_SKIP() << "the temporary directory " << local_->path() << " is not on ext4";
            root_ = local_->path();
        }
        // A folder of its own: fusefat keeps up better there than in its root directory.
        base_ = root_ + "/Bilder";
        ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0) << base_;
        if (const std::string why = cannotSaveHere(); !why.empty())
            GTEST_SKIP() << saver().name << " cannot save into a dummy on " << drive().name
                         << " even without a delete run: " << why;
    }

    // Why the program fails to save into a dummy here with no run beside it, or nothing. On an
    // SMB share through smbnetfs a rename over a file that is open is refused (gio holds the
    // old file open while it renames its new one over it), and so is a truncate to a length
    // (rsync --inplace), as on FAT through fusefat.
    std::string cannotSaveHere() {
        if (saver().saver == Saver::privateNames)
            return {};
        const std::string saved = base_;
        base_ = root_ + "/Probe";
        ::mkdir(base_.c_str(), 0755);
        const int n = 0;
        pictures_.write(dummyFileName(n), pictureBytes(n));
        pictures_.write(dummyFileName(n) + ".ppm", ppmBytes(n));
        const int fd = ::open(dummy(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        const Save s = save(n);
        std::string why;
        if (fd < 0)
            why = "no dummy could be made";
        else if (!s.done)
            why = s.how;
        else if (readFile(dummy(n)) != expectedBytes(n))
            why = "its picture did not arrive whole";
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
        base_ = saved;
        return why;
    }

    std::string dummy(int n) const { return base_ + "/" + dummyFileName(n); }

    // fusefat gives a cluster of a file being written to a directory that grows meanwhile (it
    // does so without a delete run: a file written while another process makes names). The
    // programs' own new names (rsync's and gio's temporary files, a dozen at once) would grow
    // the folder themselves: it gets room for sixteen names of a run's private length, as a
    // folder that once held more files has; a run must not need more than it frees.
    void makeRoomForTheProgramsNames() const {
        for (const bool make : {true, false})
            for (int i = 0; i < 16; ++i) {
                const std::string name =
                    base_ + "/.Room" + std::to_string(1000 + i) + ".jpg.1234567_1.deleting";
                if (make)
                    ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                else
                    ::unlink(name.c_str());
            }
    }

    // A share's file `name` of the directory as the server has it, past the mount's caches;
    // nothing where the drive has nothing behind its mount.
    std::string behindTheMount(const std::string& name) const {
        const Drive d = drive().drive;
        if (d != Drive::bindfs && d != Drive::sshfs && d != Drive::smb)
            return {};
        return mount_->backing() + "/Bilder/" + name;
    }

    // The command line of a save into dummy n, and what it reads on its input.
    std::vector<std::string> commandFor(int n, std::string* input) const {
        const std::string picture = pictures_.file(dummyFileName(n));
        const std::string own = MORLAKEN_PICTURE_PROGRAMS;
        // The distribution's programs, from their own places (not a stand-in earlier in PATH).
        const std::string program =
            saver().command ? morlaken::test::commandPath(saver().command) : own;
        switch (saver().saver) {
        case Saver::gioSave:
            *input = pictureBytes(n);
            return {program, "save", dummy(n)};
        case Saver::gioCopy:
            return {program, "copy", picture, dummy(n)};
        case Saver::rsync:
            return {program, picture, dummy(n)};
        case Saver::cp:
            return {program, picture, dummy(n)};
        case Saver::rsyncInplace:
            return {program, "--inplace", picture, dummy(n)};
        case Saver::convert:
            return {program, pictures_.file(dummyFileName(n) + ".ppm"), dummy(n)};
        case Saver::holdThenWrite:
            return {own, "hold", dummy(n), picture, kHoldMs};
        case Saver::holdThenRenameOver:
            return {own, "hold-rename", dummy(n), picture, kHoldMs};
        case Saver::privateNames:
            break;
        }
        return {};
    }

    Save save(int n) const {
        Save s;
        s.n = n;
        std::string input, output;
        const auto argv = commandFor(n, &input);
        const int rc = morlaken::test::runCommand(argv, &output, input.empty() ? nullptr : &input);
        s.done = rc == 0;
        // The suite's programs say when they could not open the dummy at all.
        s.opened = rc != 3 || argv.front() != MORLAKEN_PICTURE_PROGRAMS;
        s.how = std::filesystem::path(argv.front()).filename().string() + " (" + saver().name +
                ") exited " + std::to_string(rc);
        if (!output.empty())
            s.how += ": " + output.substr(0, output.find('\n'));
        return s;
    }

    // The bytes a done save of dummy n left there.
    std::string expectedBytes(int n) const {
        if (saver().saver != Saver::convert)
            return pictureBytes(n);
        // convert's own encoding of the picture, made here once more.
        const std::string out = pictures_.file(dummyFileName(n) + ".expected.jpg");
        morlaken::test::runCommand({morlaken::test::commandPath("convert"),
                                    pictures_.file(dummyFileName(n) + ".ppm"), out});
        return readFile(out);
    }

    std::unique_ptr<TestMount> mount_;
    std::unique_ptr<TempDir> local_;
    TempDir pictures_; // the pictures the programs save, on the test's own disk
    std::string root_;
    std::string base_;
};

TEST_P(DeleteRunBesideAPictureProgram, EverySavedPictureStaysAndNothingIsLeft) {
    const int count = drive().dummies;
    for (int n = 0; n < count; n += kStep) {
        pictures_.write(dummyFileName(n), pictureBytes(n));
        if (saver().saver == Saver::convert)
            pictures_.write(dummyFileName(n) + ".ppm", ppmBytes(n));
    }
    ASSERT_FALSE(morlaken::createDummyRange(base_, 0, count - 1).error);
    if (drive().drive == Drive::fat)
        makeRoomForTheProgramsNames();

    // The programs start just ahead of the run, and save until it has ended.
    Targets targets(count, saver().atOnce * kAheadPerProgram);
    std::mutex mutex;
    std::vector<Save> saves;
    std::vector<std::thread> programs;
    std::unique_ptr<PrivateNameOpener> opener;
    if (saver().saver == Saver::privateNames) {
        opener = std::make_unique<PrivateNameOpener>(base_, pictures_.path());
        ASSERT_TRUE(opener->ready()) << "the private-name opener did not start";
    } else {
        for (int i = 0; i < saver().atOnce; ++i)
            programs.emplace_back([&] {
                while (const auto n = targets.next()) {
                    Save s = save(*n);
                    const std::lock_guard lock(mutex);
                    saves.push_back(std::move(s));
                }
            });
    }
    // The run as the window makes it: it tells its end once its files are done, and goes on
    // settling what the programs hold until they let go.
    const auto started = std::chrono::steady_clock::now();
    auto endedAt = started;
    morlaken::DeleteOutcome outcome;
    std::stop_source stopRun;
    std::mutex runMutex;
    std::condition_variable runReturned;
    bool returned = false;
    std::thread run([&] {
        outcome = morlaken::deleteDummyRange(
            base_, 0, count - 1, stopRun.get_token(), [&](int done, int) { targets.front(done); },
            0,
            [&](const morlaken::DeleteOutcome&) {
                endedAt = std::chrono::steady_clock::now();
                targets.end();
            });
        targets.end();
        const std::lock_guard lock(runMutex);
        returned = true;
        runReturned.notify_all();
    });
    for (auto& p : programs)
        p.join();
    if (opener)
        saves = opener->finish();
    // The programs have let go: what the run still settles is settled at once now. Should it
    // not be, the run is stopped as the window's close stops it, and what it leaves is listed.
    bool settled = false;
    {
        std::unique_lock lock(runMutex);
        settled = runReturned.wait_for(lock, std::chrono::seconds(60), [&] { return returned; });
    }
    if (!settled)
        stopRun.request_stop();
    run.join();
    const auto runMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - started).count();
    EXPECT_TRUE(settled) << "the run still settled a minute after the programs had let go";
    EXPECT_EQ(outcome.done, count);

    // What a FUSE file system keeps of a file unlinked while open goes at its last close,
    // which reaches the file system a moment after the program's.
    // fusefat now and then leaves slots of such a hidden file's long name behind when it
    // removes the file, without their entry (fsck.vfat: "Long filename fragment found outside a
    // LFN sequence"), listed as the first 13 or 26 letters of the name. No program made such a
    // name (FUSE's hidden names have 28) and no file stands under it; they are counted apart.
    std::size_t fragments = 0;
    const auto isFragment = [&](const std::string& name) {
        return drive().drive == Drive::fat && name.starts_with(".fuse_hidden") &&
               name.size() < std::string_view(".fuse_hidden0123456789abcdef").size();
    };
    const auto leftOver = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        fragments = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (isFragment(name))
                ++fragments;
            else if (isPrivate(name) || name.starts_with(".fuse_hidden"))
                out.push_back(std::filesystem::relative(it->path(), base_).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto fuseHidden = [&] {
        const auto names = leftOver();
        return std::any_of(names.begin(), names.end(), [](const std::string& path) {
            return std::filesystem::path(path).filename().string().starts_with(".fuse_hidden");
        });
    };
    for (int i = 0; i < 150 && fuseHidden(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Where each byte sequence stands among the leftovers, to tell where a lost picture went.
    std::map<std::string, std::string> leftContent;
    const std::vector<std::string> left = leftOver();
    for (const auto& path : left)
        if (std::filesystem::is_regular_file(base_ + "/" + path))
            leftContent[readFile(base_ + "/" + path)] = path;

    std::set<int> touched;
    std::map<std::string, int> failures; // why saves failed, as the programs said
    std::map<int, std::string> expected; // the done saves, and what each left
    for (const Save& s : saves) {
        if (s.opened)
            touched.insert(s.n);
        if (s.done) {
            expected[s.n] = expectedBytes(s.n);
            continue;
        }
        // The program's words without the dummy's name.
        std::string why = s.how;
        for (std::size_t at; (at = why.find(dummyFileName(s.n))) != std::string::npos;)
            why.replace(at, dummyFileName(s.n).size(), "NAME");
        ++failures[why];
    }
    const auto notThere = [&] {
        std::vector<int> out;
        for (const auto& [n, bytes] : expected)
            if (!morlaken::test::exists(dummy(n)) || readFile(dummy(n)) != bytes)
                out.push_back(n);
        return out;
    };
    // A share's mount can show a name's old size a moment longer than the server has it (sshfs
    // after a give-back by hard link: the empty dummy's size, for about half a second).
    const std::vector<int> notAtOnce = notThere();
    std::vector<int> missing = notAtOnce;
    for (int i = 0; i < 60 && !missing.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        missing = notThere();
    }
    std::vector<std::string> lost;
    for (const int n : missing) {
        const Save& s = *std::find_if(saves.begin(), saves.end(),
                                      [n](const Save& x) { return x.n == n && x.done; });
        std::string what =
            dummyFileName(n) + ": " + s.how + ", then " + whatIsThere(dummy(n), expected[n]);
        if (const auto where = leftContent.find(expected[n]); where != leftContent.end())
            what += "; the picture is under " + where->second;
        if (const std::string behind = behindTheMount(dummyFileName(n)); !behind.empty())
            what += "; behind the mount " + (readFile(behind) == expected[n]
                                                 ? std::string("the name holds the picture, whole")
                                                 : whatIsThere(behind, expected[n]));
        lost.push_back(what);
    }
    std::vector<std::string> untouchedLeft;
    for (int n = 0; n < count; ++n)
        if (!touched.count(n) && morlaken::test::exists(dummy(n)))
            untouchedLeft.push_back(dummyFileName(n) + " (" +
                                    std::to_string(readFile(dummy(n)).size()) + " bytes)");

    const std::string row = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::printf("[  WRITERS ] %s: %d dummies, %zu saves, %zu done, %zu lost (%zu shown only "
                "late through the mount), %zu left under private names, %zu untouched dummies "
                "left; run %lld ms\n",
                row.c_str(), count, saves.size(), expected.size(), lost.size(),
                notAtOnce.size() - missing.size(), left.size(), untouchedLeft.size(),
                static_cast<long long>(runMs));
    std::fflush(stdout);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " saves lost:\n"
                              << ::testing::PrintToString(lost)
                              << "\nsaves that failed: " << ::testing::PrintToString(failures);
    if (fragments > 0)
        std::printf("[  WRITERS ] %zu fragments of long names left by the driver\n", fragments);
    // A directory left is shown with what it holds.
    std::vector<std::string> shown;
    for (const auto& path : left) {
        std::string what = path;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(base_ + "/" + path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_directory())
                what += " [" + std::filesystem::relative(it->path(), base_ + "/" + path).string() +
                        ": " + std::to_string(it->is_regular_file() ? it->file_size() : 0) +
                        " bytes]";
        shown.push_back(what);
    }
    EXPECT_TRUE(left.empty())
        << left.size() << " private names or directories left once the programs had let go:\n"
        << ::testing::PrintToString(shown);
    EXPECT_TRUE(untouchedLeft.empty())
        << untouchedLeft.size() << " dummies that no program touched are left:\n"
        << ::testing::PrintToString(untouchedLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DeleteRunBesideAPictureProgram,
    ::testing::Combine(::testing::Values(Drive::ext4, Drive::ntfs, Drive::exfat, Drive::fat,
                                         Drive::bindfs, Drive::sshfs, Drive::smb),
                       ::testing::Values(Saver::gioSave, Saver::gioCopy, Saver::rsync, Saver::cp,
                                         Saver::rsyncInplace, Saver::convert, Saver::holdThenWrite,
                                         Saver::holdThenRenameOver, Saver::privateNames)),
    [](const auto& row) {
        return std::string(rowOf(std::get<0>(row.param)).name) + "_" +
               rowOf(std::get<1>(row.param)).name;
    });

} // namespace
