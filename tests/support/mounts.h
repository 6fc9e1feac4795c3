#pragma once

// Real file systems for tests, mounted the way users get them: an NTFS image through ntfs-3g,
// an exFAT image on a loop device through exfat-fuse, a FAT image through fusefat, and three
// kinds of share: a bindfs view of a plain directory, sshfs to an sshd of the test's own on
// 127.0.0.1, and an SMB share of a Samba of the test's own on 127.0.0.1, mounted through
// smbnetfs. What is written into the directory behind any of them is what another machine
// does. The sshfs link can be given the latency of a slow network (ShareLink): it then goes
// through morlaken_delayrelay. Mounting needs root, /dev/fuse, a loop device for exFAT and the
// tools; where any of them is missing, missing() names it.

#include "support/tempdir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace morlaken::test {

enum class FsKind { ntfs, exfat, fat, bindfs, sshfs, smb };

inline const char* fsName(FsKind kind) {
    switch (kind) {
    case FsKind::ntfs:
        return "NTFS";
    case FsKind::exfat:
        return "exFAT";
    case FsKind::fat:
        return "FAT";
    case FsKind::bindfs:
        return "bindfs";
    case FsKind::sshfs:
        return "sshfs";
    case FsKind::smb:
        return "SMB";
    }
    return "?";
}

// Starts a command with its input from `inFd` (-1: none) and its output going to `outFd` (-1:
// nowhere). Its process id, or -1.
inline pid_t spawnCommand(const std::vector<std::string>& argv, int outFd, int inFd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const int fd : {1, 2}) {
        if (outFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, outFd, fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

// Runs a command quietly; its exit status, or -1. `output` receives what it printed; `input`,
// when given, is what it reads (a few lines: they must fit into a pipe).
inline int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                      const std::string* input = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    int in[2] = {-1, -1};
    if (input && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    const pid_t pid = spawnCommand(argv, out[1], in[0]);
    ::close(out[1]);
    if (input) {
        // Written while this end still holds the pipe's reading side too: a command that does
        // not read never makes the write fail with SIGPIPE.
        if (pid >= 0 &&
            ::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            ::kill(pid, SIGTERM);
        ::close(in[0]);
        ::close(in[1]);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (output)
        *output = text;
    if (pid < 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a command in the background, quietly; its process id, or -1.
inline pid_t startCommand(const std::vector<std::string>& argv) {
    return spawnCommand(argv, -1);
}

// A port on 127.0.0.1 that nobody listens on just now.
inline int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        ::close(s);
    return port;
}

inline bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0)
        ::close(s);
    return ok;
}

// True while a process of the process group `pgid` runs; one that has ended and waits to be
// reaped does not count.
inline bool groupRuns(pid_t pgid) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3 &&
            group == pgid && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

// The full path of an installed command, or nothing.
inline std::string commandPath(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// How sshfs reaches its sshd. With a delay, through the relay `relay` (the path of
// morlaken_delayrelay), which holds every chunk back by `delayMs` each way, so a round trip
// takes twice that on top; without one, directly. `options` are sshfs options of their own,
// each given as "-o OPTION" ("dir_cache=no").
struct ShareLink {
    int delayMs = 0;
    std::vector<std::string> options;
    std::string relay;
    // sshfs runs in the foreground with its debug output in a file of the mount's own, from
    // which sftpRequests() counts the requests it sent.
    bool countRequests = false;
};

constexpr std::uint32_t kFuseMagic = 0x65735546;

inline bool isFuseMount(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<std::uint32_t>(fs.f_type) == kFuseMagic;
}

inline bool isDirectoryPath(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How another SMB client reaches the share of an FsKind::smb mount: through the server
// directly, not through the mount.
struct SmbAccess {
    int port = -1;
    std::string share; // "bilder"
    std::string user;  // with `password`, the share's one user
    std::string password;
    std::string home; // a HOME whose .smb/smb.conf is the client's configuration
    std::string clientConf;

    // "//127.0.0.1/SHARE", for smbclient (with -p port).
    std::string service() const { return "//127.0.0.1/" + share; }
    // "user%password", for smbclient -U.
    std::string credentials() const { return user + "%" + password; }
    // A file of the share as libsmbclient names it ("smb://127.0.0.1:PORT/SHARE/NAME").
    std::string url(const std::string& name) const {
        return "smb://127.0.0.1:" + std::to_string(port) + "/" + share + "/" + name;
    }
};

class TestMount {
public:
    explicit TestMount(FsKind kind) : TestMount(kind, ShareLink{}) {}
    // An sshfs mount over `link`; for the other kinds the link is not used.
    TestMount(FsKind kind, ShareLink link) : kind_(kind), link_(std::move(link)) {
        point_ = work_.file("mnt");
        work_.mkdir("mnt");
        if (::geteuid() != 0) {
            missing_ = "root (to mount)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            missing_ = "/dev/fuse";
            return;
        }
        mount();
    }
    ~TestMount() { unmount(); }
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool mounted() const { return mounted_; }
    // What this machine lacks for the mount, or why it failed; empty when mounted.
    const std::string& missing() const { return missing_; }
    // The mounted directory, as the program sees it.
    const std::string& path() const { return point_; }
    std::string file(const std::string& name) const { return point_ + "/" + name; }
    // bindfs, sshfs and SMB: the directory behind the mount, where "another machine" writes.
    std::string backing() const { return work_.file("backing"); }
    // SMB: how another client reaches the share.
    const SmbAccess& smb() const { return smb_; }

    // sshfs through the relay: the bytes the relay has passed on since the mount began, what
    // this machine sent (`toShare`) and what the share sent back (`fromShare`). Zero without a
    // relay.
    struct LinkBytes {
        std::uint64_t toShare = 0;
        std::uint64_t fromShare = 0;
    };
    // sshfs with ShareLink::countRequests: how many requests it has sent to the share since
    // the mount began, by kind ("LSTAT", "OPEN", ...), as its debug output lists them.
    std::map<std::string, std::uint64_t> sftpRequests() const {
        std::map<std::string, std::uint64_t> out;
        std::ifstream log(work_.file("sshfs.log"), std::ios::binary);
        for (std::string line; std::getline(log, line);) {
            // A request: "[00042] LSTAT"; its reply is indented.
            const std::size_t close = line.find("] ");
            if (line.empty() || line[0] != '[' || close == std::string::npos || close < 2 ||
                line.find_first_not_of("0123456789", 1) != close)
                continue;
            const std::string kind =
                line.substr(close + 2, line.find_first_of(" \r", close + 2) - close - 2);
            if (!kind.empty() &&
                kind.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos)
                ++out[kind];
        }
        return out;
    }

    LinkBytes linkBytes() const {
        std::uint64_t counts[2] = {0, 0};
        const std::string file = work_.file("relaycounts");
        const int fd = relay_ > 0 ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            if (::pread(fd, counts, sizeof counts, 0) != static_cast<ssize_t>(sizeof counts))
                counts[0] = counts[1] = 0;
            ::close(fd);
        }
        return {counts[0], counts[1]};
    }

    void unmount() {
        if (mounted_) {
            // The daemon lets go of the image once the kernel has given up the mount.
            const std::string& top = mountPoint_.empty() ? point_ : mountPoint_;
            if (::umount2(top.c_str(), 0) != 0)
                ::umount2(top.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        if (!loop_.empty()) {
            runCommand({"losetup", "-d", loop_});
            loop_.clear();
        }
        if (relay_ > 0) {
            ::kill(relay_, SIGTERM);
            ::waitpid(relay_, nullptr, 0);
            relay_ = -1;
        }
        if (sshd_ > 0) {
            ::kill(sshd_, SIGTERM);
            ::waitpid(sshd_, nullptr, 0);
            sshd_ = -1;
        }
        if (smbd_ > 0) {
            // smbd runs in a session of its own: its helpers and the processes that served the
            // mount's connections go with it. They outlive the main process a moment, writing
            // into their directories here, which go only once they have ended.
            if (::kill(-smbd_, SIGTERM) != 0)
                ::kill(smbd_, SIGTERM);
            ::waitpid(smbd_, nullptr, 0);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (groupRuns(smbd_) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (groupRuns(smbd_)) {
                ::kill(-smbd_, SIGKILL);
                for (int i = 0; i < 100 && groupRuns(smbd_); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            smbd_ = -1;
        }
    }

private:
    bool need(const std::string& command) {
        if (!commandPath(command).empty())
            return true;
        missing_ = command + " (not installed)";
        return false;
    }

    void mount() {
        const std::string image = work_.file("image");
        std::string out;
        std::vector<std::string> mountCommand;
        switch (kind_) {
        case FsKind::ntfs:
            if (!need("mkntfs") || !need("ntfs-3g"))
                return;
            if (runCommand({"truncate", "-s", "16M", image}) != 0 ||
                runCommand({"mkntfs", "-F", "-Q", "-q", image}, &out) != 0) {
                missing_ = "mkntfs failed: " + out;
                return;
            }
            mountCommand = {"ntfs-3g", image, point_};
            break;
        case FsKind::fat:
            if (!need("mkfs.vfat") || !need("fusefat"))
                return;
            if (runCommand({"mkfs.vfat", "-C", image, "16384"}, &out) != 0) {
                missing_ = "mkfs.vfat failed: " + out;
                return;
            }
            mountCommand = {"fusefat", "-o", "rw+", image, point_};
            break;
        case FsKind::exfat:
            if (!need("mkfs.exfat") || !need("mount.exfat-fuse") || !need("losetup"))
                return;
            if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
                missing_ = "a loop device (/dev/loop-control)";
                return;
            }
            if (runCommand({"truncate", "-s", "16M", image}) != 0 ||
                runCommand({"losetup", "-f", "--show", image}, &out) != 0) {
                missing_ = "a free loop device: " + out;
                return;
            }
            loop_ = out.substr(0, out.find('\n'));
            if (runCommand({"mkfs.exfat", loop_}, &out) != 0) {
                missing_ = "mkfs.exfat failed: " + out;
                return;
            }
            mountCommand = {"mount.exfat-fuse", loop_, point_};
            break;
        case FsKind::bindfs:
            if (!need("bindfs"))
                return;
            work_.mkdir("backing");
            mountCommand = {"bindfs", backing(), point_};
            break;
        case FsKind::sshfs:
            if (!need("sshfs") || !need("sshd") || !need("ssh-keygen"))
                return;
            work_.mkdir("backing");
            if (!startSshd() || (link_.delayMs > 0 && !startRelay()))
                return;
            mountCommand = {
                "sshfs", "-p", std::to_string(relay_ > 0 ? relayPort_ : port_), "-o",
                "IdentityFile=" + work_.file("userkey") +
                    ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"};
            for (const auto& option : link_.options) {
                mountCommand.push_back("-o");
                mountCommand.push_back(option);
            }
            mountCommand.push_back("root@127.0.0.1:" + backing());
            mountCommand.push_back(point_);
            if (link_.countRequests) {
                // In the foreground, its debug output in a file; it mounts a moment later.
                mountCommand.insert(mountCommand.begin() + 1, {"-f", "-o", "sshfs_debug"});
                std::string line;
                for (const std::string& a : mountCommand)
                    line += "'" + a + "' ";
                mountCommand = {"sh", "-c",
                                "exec " + line + ">'" + work_.file("sshfs.log") +
                                    "' 2>&1 </dev/null &"};
            }
            break;
        case FsKind::smb:
            if (!need("smbd") || !need("smbpasswd") || !need("smbnetfs"))
                return;
            work_.mkdir("backing");
            if (!startSamba())
                return;
            // smbnetfs shows the network as MOUNT/HOST/SHARE; Samba 4.17's client takes a port
            // other than 445 only from the address, as HOST:PORT. The program is given the share.
            mountPoint_ = point_;
            point_ = mountPoint_ + "/127.0.0.1:" + std::to_string(smb_.port) + "/" + smb_.share;
            mountCommand = {"env", "HOME=" + smb_.home, "smbnetfs", mountPoint_};
            break;
        }
        const std::string daemon = kind_ == FsKind::smb ? "smbnetfs" : mountCommand.front();
        if (runCommand(mountCommand, &out) != 0) {
            missing_ = daemon + " failed: " + out;
            return;
        }
        // The daemon has mounted before it returns; give a slow one a moment all the same.
        // smbnetfs reaches its server only on the first look into the share.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(mounted_ = isFuseMount(point_) && isDirectoryPath(point_)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (mounted_)
            return;
        missing_ = daemon + " did not mount";
        if (!mountPoint_.empty() && isFuseMount(mountPoint_)) {
            // smbnetfs is mounted, but the share did not answer.
            mounted_ = true;
            unmount();
            missing_ = "smbnetfs did not reach the share " + point_;
        }
    }

    // A Samba of the test's own: its own smb.conf and private, lock, state, cache and pid
    // directories here, listening on 127.0.0.1 only, on a port of its own, without NetBIOS;
    // the system's service and configuration are never used. It exports the directory
    // behind the mount as the share "bilder" to its one user, root, with a password of its
    // own. The client side (smbnetfs and libsmbclient, smbclient) gets a HOME of its own.
    bool startSamba() {
        smb_.share = "bilder";
        smb_.user = "root";
        smb_.password = "Morlaken-Test";
        smb_.port = freeLoopbackPort();
        const std::string dir = work_.file("samba");
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"})
            work_.mkdir(std::string("samba/") + sub);
        const std::string conf = dir + "/smb.conf";
        // clang-format off
        work_.write("samba/smb.conf",
                    "[global]\n"
                    "interfaces = 127.0.0.1\nbind interfaces only = yes\nsmb ports = " +
                        std::to_string(smb_.port) +
                        "\ndisable netbios = yes\nserver role = standalone server\n"
                        "passdb backend = tdbsam\n"
                        "private dir = " + dir + "/private\nlock directory = " + dir + "/lock\n"
                        "state directory = " + dir + "/state\ncache directory = " + dir + "/cache\n"
                        "pid directory = " + dir + "/pid\nncalrpc dir = " + dir + "/ncalrpc\n"
                        "log file = " + dir + "/log/log.%m\nlog level = 0\n"
                        "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                        "[" + smb_.share + "]\npath = " + backing() + "\nread only = no\n");
        // clang-format on
        std::string out;
        const std::string twice = smb_.password + "\n" + smb_.password + "\n";
        if (runCommand({"smbpasswd", "-c", conf, "-a", "-s", smb_.user}, &out, &twice) != 0) {
            missing_ = "smbpasswd failed: " + out;
            return false;
        }
        // The client talks to this server alone: no NetBIOS, no browsing, no look-up of names
        // (the server is named by its address).
        smb_.home = work_.file("client");
        smb_.clientConf = smb_.home + "/.smb/smb.conf";
        work_.mkdir("client/.smb");
        // clang-format off
        work_.write("client/.smb/smb.conf", "[global]\nworkgroup = WORKGROUP\ndisable netbios = yes\n"
                                            "name resolve order = host\ninterfaces = 127.0.0.1\n"
                                            "bind interfaces only = yes\nclient min protocol = SMB2\n");
        work_.write("client/.smb/smbnetfs.conf", "smb_query_browsers \"false\"\nuse_libsecret \"false\"\n"
                                                 "auth \"" + smb_.user + "\" \"" + smb_.password + "\"\n");
        // clang-format on
        ::chmod(work_.file("client/.smb/smbnetfs.conf").c_str(), 0600);
        // In the foreground (-F), yet in a session of its own; smbd runs only from its full path.
        smbd_ = startCommand({commandPath("smbd"), "-F", "-s", conf});
        for (int i = 0; i < 500 && smbd_ > 0 && !accepts(smb_.port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (smbd_ <= 0 || !accepts(smb_.port)) {
            missing_ = "an smbd on 127.0.0.1 (it did not start)";
            return false;
        }
        return true;
    }

    // An sshd of the test's own, on 127.0.0.1 only, that lets in the key made here.
    bool startSshd() {
        std::string out;
        if (runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work_.file("hostkey")},
                       &out) != 0 ||
            runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work_.file("userkey")},
                       &out) != 0) {
            missing_ = "ssh-keygen failed: " + out;
            return false;
        }
        work_.write("authorized_keys", readFile(work_.file("userkey.pub")));
        port_ = freeLoopbackPort();
        work_.write("sshd_config",
                    "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " +
                        work_.file("hostkey") + "\nAuthorizedKeysFile " +
                        work_.file("authorized_keys") +
                        "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                        "PidFile none\nSubsystem sftp internal-sftp\n");
        ::mkdir("/run/sshd", 0755); // sshd's privilege separation directory
        // sshd runs only from its full path.
        sshd_ = startCommand({commandPath("sshd"), "-D", "-f", work_.file("sshd_config")});
        for (int i = 0; i < 250 && sshd_ > 0 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sshd_ <= 0 || !accepts(port_)) {
            missing_ = "an sshd on 127.0.0.1 (it did not start)";
            return false;
        }
        return true;
    }

    // The delaying relay in front of the sshd, on a port of its own.
    bool startRelay() {
        if (link_.relay.empty() || ::access(link_.relay.c_str(), X_OK) != 0) {
            missing_ = "the delay relay morlaken_delayrelay (" +
                       (link_.relay.empty() ? std::string("no path given") : link_.relay) + ")";
            return false;
        }
        relayPort_ = freeLoopbackPort();
        relay_ = startCommand({link_.relay, std::to_string(relayPort_), std::to_string(port_),
                               std::to_string(link_.delayMs), work_.file("relaycounts")});
        for (int i = 0; i < 250 && relay_ > 0 && !accepts(relayPort_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (relay_ <= 0 || !accepts(relayPort_)) {
            missing_ = "the delay relay on 127.0.0.1 (it did not start)";
            return false;
        }
        return true;
    }

    FsKind kind_;
    ShareLink link_;
    TempDir work_;
    pid_t sshd_ = -1;
    pid_t smbd_ = -1;
    SmbAccess smb_;
    std::string mountPoint_; // where the daemon mounted, when the program is given a folder in it
    pid_t relay_ = -1;
    int relayPort_ = -1;
    int port_ = -1;
    std::string point_;
    std::string loop_;
    bool mounted_ = false;
    std::string missing_;
};

} // namespace morlaken::test
