#pragma once

// How the device-window benchmarks start and run.

#include "diagnostics.h"

#include <QtGlobal>

#include <benchmark/benchmark.h>

namespace windowbench {

// Before the application object: offscreen unless a platform is asked for, and without the
// decoder's line for every connection event, which would bury the figures.
inline void prepare()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    setDiagnosticsShown(false);
}

// Runs the benchmarks the command line selects; false when it holds an option the library
// does not know.
inline bool run(int argc, char **argv, benchmark::BenchmarkReporter *reporter = nullptr)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace windowbench
