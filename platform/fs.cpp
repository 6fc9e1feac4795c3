#include "platform/fs.h"

#include "platform/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace morlaken::platform {

std::vector<DirEntry> searchDirectory(const std::string& dir, bool (*match)(std::string_view),
                                      NameSnapshot* names, const SizeAsker& askSizes) {
    std::vector<DirEntry> out;
    if (names)
        names->clear();
    const DirStream d = openDirStream(AT_FDCWD, dir.c_str());
    if (!d)
        return out;
    const int dfd = ::dirfd(d.get());
    std::vector<std::size_t> toStat; // entries of `out` whose size is still to be asked for
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e)
            break;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        if (names) {
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                isDir =
                    ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (!isDir)
                names->push_back({std::string(name), e->d_ino});
        }
        if (!match(name))
            continue;
        if (e->d_type != DT_DIR)
            toStat.push_back(out.size());
        out.push_back({std::string(name), 0});
    }
    if (names)
        std::sort(names->begin(), names->end());

    auto statOne = [&](std::size_t i) {
        struct stat st {};
        if (::fstatat(dfd, out[i].name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode))
            out[i].size = static_cast<std::uint64_t>(st.st_size);
    };
    if (askSizes) {
        askSizes(toStat.size(), [&](std::size_t k) { statOne(toStat[k]); });
    } else {
        for (const std::size_t i : toStat)
            statOne(i);
    }
    return out;
}

DirectoryHandle::DirectoryHandle(const std::string& path, bool forReading) {
    const int flags = (forReading ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0)
        error_ = errno;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

PathInfo lookUpAt(int dirFd, const std::string& name) {
    PathInfo info;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return info;
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    // 0444 counts as read-only, 0644 does not: one write bit of owner, group or others is enough.
    info.readOnly = info.isRegular && (st.st_mode & 0222) == 0;
    info.size = info.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.device = st.st_dev;
    info.inode = st.st_ino;
    return info;
}

int createEmptyFileAt(int dirFd, const std::string& name) {
    const int fd =
        ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    if (::close(fd) != 0)
        return errno;
    return 0;
}

std::string parentDirectory(std::string path) {
    // "/a/b//" becomes "/a/b" and yields "/a"; the size check keeps "/" itself from becoming
    // empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    if (path.empty())
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executableDirectory() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0)
        return "/";
    // readlink adds no terminator, so its count sets the length.
    buf.resize(static_cast<std::size_t>(n));
    const auto slash = buf.rfind('/');
    return slash == std::string::npos ? std::string("/") : buf.substr(0, slash + 1);
}

} // namespace morlaken::platform
