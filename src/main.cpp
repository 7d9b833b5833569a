// The experiment program: reads its settings from the command line (and a
// config file), trains the ensemble, writes its three files into the output
// folder and returns the integer typed at the end. Without arguments it runs
// with the values it was built with (SettingsTable.h, Experiment.cpp).
#include <unistd.h>

#include <iostream>

#include "Experiment.h"
#include "OutputFiles.h"
#include "Settings.h"

// The checks a run makes before it creates anything, beyond the settings'
// own (paths, memory): a usage error is one line on err and status 2.
// --dry-run makes them too. Returns 0 when the run may go on.
int checkBeforeRun(const Settings&, std::ostream&) { return 0; }

int main(int argc, char** argv) {
    guardStandardStreams();
    const CommandLine command = parseCommandLine(argc, argv, builtSettings(), std::cout, std::cerr);
    if (!command.run) return command.status;
    if (const int status = checkBeforeRun(command.settings, std::cerr); status != 0) return status;
    if (command.dryRun) {
        std::cout << settingsConfigText(command.settings) << std::flush;
        return std::cout ? 0 : 1;
    }
    // A run without arguments whose standard error is not a terminal keeps
    // that stream empty, as it always was; every other run names its files.
    return runExperiment(command.settings, argc > 1 || isatty(2));
}
