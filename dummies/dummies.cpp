#include "dummies/dummies.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstdio>

namespace morlaken {

std::string dummyFileName(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Image%4.4d.jpg", n);
    return buf;
}

std::string joinToBaseDir(std::string_view baseDir, std::string_view name) {
    std::string path(baseDir);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

std::string ioErrorMessage(int code) {
    switch (code) {
    case 2: return "Datei nicht gefunden";
    case 3: return "Ungültiger Dateiname";
    case 4: return "Zu viele geöffnete Dateien";
    case 5: return "Dateizugriff verweigert";
    case 100: return "Versuch hinter dem Dateiende zu lesen";
    case 101: return "Zu wenig Speicherplatz";
    case 106: return "Ungültige numerische Eingabe";
    default: return "E/A-Fehler " + std::to_string(code);
    }
}

EInOutError EInOutError::fromErrno(int err) {
    int code = 0;
    switch (err) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: code = 3; break;
    case EACCES: case EPERM: case EISDIR: case EROFS: code = 5; break;
    case EMFILE: case ENFILE: code = 4; break;
    case ENOSPC: case EDQUOT: code = 101; break;
    default: return EInOutError(err, "E/A-Fehler " + std::to_string(err));
    }
    return EInOutError(code, ioErrorMessage(code));
}

bool createDummyFile(const std::string& baseDir, int n) {
    const std::string path = joinToBaseDir(baseDir, dummyFileName(n));
    const platform::PathInfo before = platform::lookUp(path);
    if (before.exists && !before.isDirectory)
        return false;
    const int err = platform::createEmptyFileExclusive(path);
    if (err == 0)
        return true;
    if (err == EEXIST) {
        // A directory in the way is refused access; any other entry appeared since the look-up
        // and is left as it is.
        if (platform::lookUp(path).isDirectory)
            throw EInOutError(5, ioErrorMessage(5));
        return false;
    }
    throw EInOutError::fromErrno(err);
}

bool DummyDeleteRun::deleteDummyFile(int n) {
    return remover_.remove(joinToBaseDir(baseDir_, dummyFileName(n)));
}

bool deleteDummyFile(const std::string& baseDir, int n) {
    DummyDeleteRun run(baseDir);
    run.deleteDummyFile(n);
    return run.finish() == 1;
}

} // namespace morlaken
