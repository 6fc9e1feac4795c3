#include "app/application.h"
#include "app/form1.h"
#include "app/rangerunner.h"
#include "work/workers.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kUsage =
    "Aufruf: morlaken [--version | --help]\n"
    "\n"
    "Norva Dummy Bilder Verwaltung: erzeugt und löscht leere Platzhalterbilder (Dummies)\n"
    "Image0000.jpg bis Image9999.jpg in einem Basisverzeichnis und zeigt alle JPEG-Dateien\n"
    "darin an. Das Basisverzeichnis wird in Morlaken.prp gespeichert.\n"
    "\n"
    "  --version  zeigt die Version an\n"
    "  --help     zeigt diese Hilfe an\n";

} // namespace

int main(int argc, char* argv[]) {
    // Answered before any window system is needed; every other argument is ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Morlaken %s\n", MORLAKEN_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    QApplication app(argc, argv);
    morlaken::initApplication();
    int rc = 0;
    {
        morlaken::TForm1 Form1;
        Form1.show();
        rc = QApplication::exec();
    }
    // The settings are stored, and the window has stopped its watch: a stopped watch is not
    // busy (its thread ends its turn and leaves, touching only its own session). A delete run
    // that still resolves its private names (one that was given up and whose share answers
    // again) is waited for while it answers. With nothing busy then (an ordinary close), the
    // program returns: the application and the static objects are destroyed, and idle or
    // stopped threads end with the process. A job still under way (held by a share that does
    // not answer, or a listing or a look that has not ended) could still use what those
    // destructors take away, so then the program ends at once with _Exit, its output flushed
    // and no destructor run; nothing else is lost, nor is any thread waited for.
    const auto patience = std::chrono::milliseconds(morlaken::RangeRunner::kGraceMilliseconds);
    if (!morlaken::work::workers().waitWhileSettling(patience)) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
