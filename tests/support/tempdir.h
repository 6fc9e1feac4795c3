/*
 * Gives a test scratch space on disk and the means to fill and inspect it. TempDir owns a uniquely
 * named directory for as long as the object lives, and its members take names relative to that
 * directory. The free functions take full paths instead, so what file() returns can go to exists()
 * and readFile().
 */
#pragma once

// A real temporary directory for a test, removed with everything in it afterwards.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace morlaken::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "morlaken-test-XXXXXX").string();
        // mkdtemp() replaces the X's in place, so afterwards tmpl holds the real name.
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away its own rights to the directory; without them remove_all()
        // could not empty it. The error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The directory with a trailing '/', as the program keeps base directories.
    std::string slash() const { return path_ + "/"; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    void mkdir(const std::string& name) const { std::filesystem::create_directories(file(name)); }

private:
    std::string path_;
};

// lstat() does not follow links, so a dangling symbolic link counts as existing.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every name in `dir`, sorted, hidden ones included.
inline std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace morlaken::test
