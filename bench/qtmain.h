#pragma once

// The main function of a benchmark that needs the window: an offscreen application set up as
// the program sets up its own, then every benchmark of the executable.

#include "app/application.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace morlaken::bench {

inline int runWithApplication(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    morlaken::initApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace morlaken::bench
