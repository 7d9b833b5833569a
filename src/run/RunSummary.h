// The JSON summary of one run (--summary FILE): its settings, seed, losses,
// times, thread count, files and the program's version, for tools that
// collect many runs. The run writes it whole (writeFileWhole) once its three
// files are published.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/Settings.h"

struct RunSummary {
    Settings settings;                    // the run's settings
    double bestLoss = 0;                  // bestLossValue: the lowest best-ranked loss of any stage; NaN: none was finite
    bool diverged = false;                // no stage's loss was finite, or the last stage's best is not
    double tableLoss = 0;                 // loss over the function table, as the console prints it
    std::optional<double> holdoutLoss;    // the best weights' mean loss on the held-out points; none: none held out
    std::vector<double> lastStageLosses;  // mean losses of ranks 0..4 of the last stage, best first
    double wallSeconds = 0;               // wall time of the measured interval, seconds
    long long clockTicks = 0;             // clock() ticks of the same interval: processor time of all threads
    int threads = 0;                      // threads of the ensemble's parallel loop
    std::vector<std::string> files;       // function table, epoch loss log, weight file, as written
    std::vector<std::optional<double>> stageBestLosses;  // best loss after every stage, stage 0 first; none while no loss was finite
    std::string host;                     // the machine's host name
    std::string started;                  // start of the run, ISO 8601 UTC
};

// The summary as a JSON object, keys in a fixed order; a NaN or infinite
// loss is null.
std::string runSummaryJson(const RunSummary& summary);
