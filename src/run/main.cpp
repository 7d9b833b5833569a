// The experiment program: reads its settings from the command line (and a
// config file), trains the ensemble, writes its three files into the output
// folder and returns the integer typed at the end. Without arguments it runs
// with the values it was built with (SettingsTable.h, Experiment.cpp).
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "problems/Problem.h"
#include "run/Experiment.h"
#include "run/OutputFiles.h"
#include "settings/Settings.h"

namespace {

// Between two stages the ensemble's threads spin for about a stage's
// length (30000 rounds of about 30 ns here, some 0.9 ms), then sleep,
// unless the user has said how OpenMP's threads are to wait
// (OMP_WAIT_POLICY, GOMP_SPINCOUNT). libgomp's own default spins 300000
// rounds: a thread that spins that long while it waits uses up its share
// of a processor, and on a loaded machine the scheduler then runs another
// process on it just when the next stage begins, so the stage waits for a
// time slice. Sleeping at once costs a wake-up at every stage instead.
// The OpenMP runtime reads its environment in its constructor; linked
// statically (CMake's FFNN_STATIC_OPENMP), that runs after this one, of
// higher priority.
__attribute__((constructor(101))) void threadsSpinAboutAStageUnlessChosen() {
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) setenv("GOMP_SPINCOUNT", "30000", 0);
}

}  // namespace

int main(int argc, char** argv) {
    guardStandardStreams();
    const CommandLine command = parseCommandLine(argc, argv, builtSettings(), std::cout, std::cerr);
    if (!command.run) return command.status;
    // Paths and memory, checked before anything is created (--dry-run too).
    if (!checkRunSettings(command.settings, std::cerr, command.configPath)) return 2;
    if (command.dryRun) {
        // A formula target in its canonical form, which reads back to the same formula.
        Settings shown = command.settings;
        std::string problem;
        if (const auto loaded = problems::loadProblem(shown.target, shown.holdout, shown.seed, parseDecimal, problem))
            shown.target = loaded->canonicalTarget;
        std::cout << settingsConfigText(shown) << std::flush;
        return std::cout ? 0 : 1;
    }
    // A run without arguments whose standard error is not a terminal keeps
    // that stream empty, as it always was; every other run names its files.
    return runExperiment(command.settings, argc > 1 || isatty(2));
}
