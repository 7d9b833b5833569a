// The experiment: its compiled-in settings, the problem hooks of the network
// (what it learns: f over [x_min, x_max]), the parameter header and output
// naming, and the run itself. main.cpp only calls runExperiment().
//
// Every setting is fixed at build time; CMake cache variables named
// FFNN_<SETTING> choose the values (see ExperimentConfig.h.in).
#pragma once

#include <string>

// Settings, read-only during a run.
extern const int delta_iterations;  // epochs per network in every stage after the first
extern const int batch_size;        // samples per mini-batch
extern const double eta;            // learning rate
extern const double mu;             // momentum coefficient
extern const double rho;            // decay of the squared-gradient average (rule 3)
extern const double lambda;         // L1 weight penalty in the loss
extern const int typeOfLearning;    // update rule 0..3
extern const double weightFactor;   // factor applied to every initial weight
extern const double biasFactor;     // factor applied to every initial bias
extern const int structure[];       // units per layer, input first
extern const int layerCount;        // entries of structure (3 as specified)
extern const int meanN;             // samples per mean-loss measurement
extern const double x_min;          // input range of the target function
extern const double x_max;
extern std::string post_filename;   // suffix of the output base name, "_xx"

// The twelve-line parameter header (a thirteenth, the seed, in builds with
// FFNN_SEED), Shift_JIS, each line ended by '\n'.
std::string parameterHeader();
// The entries of structure joined by "-", as in "1-10-1".
std::string structureText();
// "FFNN_F_type" + typeOfLearning + "_" + structureText() + post_filename.
std::string baseName();
// x of point k = 0 .. 100 of the function table, over [x_min, x_max].
double tablePoint(int k);

// Runs the whole experiment and returns the exit status: the integer typed on
// standard input at the end (0 when none), or 1 when the output folder is in
// use by another run, an output file cannot be created or written (the files
// of an earlier run stay as they were), or standard output cannot be written
// (the files are published first). SIGINT, SIGTERM and SIGHUP during the run
// end it with 128 + the signal number, leaving the earlier files too.
int runExperiment();
