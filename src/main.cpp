// The experiment program: reads its settings from the command line (and a
// config file), trains the ensemble, writes its three files into the output
// folder and returns the integer typed at the end. Without arguments it runs
// with the values it was built with (SettingsTable.h, Experiment.cpp).
#include <unistd.h>

#include <iostream>

#include "Experiment.h"
#include "OutputFiles.h"
#include "Settings.h"

int main(int argc, char** argv) {
    guardStandardStreams();
    const CommandLine command = parseCommandLine(argc, argv, builtSettings(), std::cout, std::cerr);
    if (!command.run) return command.status;
    // Paths and memory, checked before anything is created (--dry-run too).
    if (!checkRunSettings(command.settings, std::cerr)) return 2;
    if (command.dryRun) {
        std::cout << settingsConfigText(command.settings) << std::flush;
        return std::cout ? 0 : 1;
    }
    // A run without arguments whose standard error is not a terminal keeps
    // that stream empty, as it always was; every other run names its files.
    return runExperiment(command.settings, argc > 1 || isatty(2));
}
