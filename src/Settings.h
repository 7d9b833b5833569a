// The settings of one run as one value: the defaults this program was built
// with (the FFNN_<SETTING> cache variables), replaced by a config file and
// then by the command line, each value checked before anything is created.
// A value that is not accepted is a usage error: one line on standard error
// that names the option (and the file), the value and what is accepted, and
// exit status 2.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

struct Settings {
    int delta_iterations = 0;            // epochs per network in every stage after the first, >= 1
    int batch_size = 0;                  // samples per mini-batch, >= 1
    double eta = 0;                      // learning rate, finite, >= 0
    double mu = 0;                       // momentum coefficient, [0, 1)
    double rho = 0;                      // decay of the squared-gradient average, [0, 1)
    double lambda = 0;                   // L1 weight penalty, finite, >= 0
    int typeOfLearning = 0;              // update rule 0..3
    double weightFactor = 0;             // factor on every initial weight, finite, >= 0
    double biasFactor = 0;               // factor on every initial bias, finite, >= 0
    std::vector<int> structure;          // units per layer: 1, hidden layers (>= 1 unit each), 1
    int meanN = 0;                       // samples per mean-loss measurement, >= 1
    double x_min = 0;                    // input range of the target, x_min < x_max
    double x_max = 0;
    std::string post_filename;           // suffix of the output base name, no '/'
    std::optional<std::uint32_t> seed;   // fixed training seed; none: seeded from the clock
    std::string output = "output";       // folder of the three files
    std::string summary;                 // path of the JSON run summary; empty: none
    bool quiet = false;                  // leave out the per-stage console lines
    std::uint64_t maxMemory = 0;         // most bytes the run's buffers may take; built: half the physical memory
};

// The values this program was built with: the defaults of every run.
Settings builtSettings();

// The program's version, "1.1.0".
const char* programVersion();

// What the command line asks for: a run with settings, or an exit with
// status (after --help or --version, 0; after a usage error, 2).
struct CommandLine {
    bool run = false;     // true: run with settings
    Settings settings;    // the run's settings
    int status = 0;       // exit status when run is false
};

// Reads argv over defaults (a --config file first, then the options given);
// help and version go to out, a usage error to err as one line "ffnn: ...".
CommandLine parseCommandLine(int argc, const char* const* argv, const Settings& defaults, std::ostream& out,
                             std::ostream& err);

// The entries of structure joined by "-", as in "1-10-1".
std::string structureText(const std::vector<int>& structure);
// Parses "1-10-1" and similar: one input, at least one hidden layer of at
// least one unit, one output; nothing on failure.
std::optional<std::vector<int>> parseStructure(const std::string& text);
