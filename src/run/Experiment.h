// The experiment: its settings, the problem hooks of the network (what it
// learns: f over [x_min, x_max]), the parameter header and output naming,
// and the run itself. main.cpp parses the settings and calls runExperiment().
//
// The globals below start with the values this program was built with (the
// CMake cache variables FFNN_<SETTING>, see ExperimentConfig.h.in);
// applySettings() sets them once before a run builds its ensemble, and
// nothing changes them afterwards.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "problems/Problem.h"
#include "problems/Targets.h"
#include "settings/Settings.h"

// Settings, read-only during a run: one global per Experiment row of
// FFNN_SETTINGS_TABLE (SettingsTable.h), of its member's name and type:
// delta_iterations, batch_size, eta, mu, rho, lambda, typeOfLearning,
// weightFactor, biasFactor, structure, meanN, x_min, x_max, post_filename,
// target, holdout, beta1, beta2, epsilon, stages, networks, copyHalf.
#define FFNN_IF_EXPERIMENT_Experiment(x) x
#define FFNN_IF_EXPERIMENT_Run(x)
#define FFNN_EXPERIMENT_GLOBAL(kind, member, name, value, built, low, high, check, help, header, shown, \
                               scope, learn)                                                                 \
    FFNN_IF_EXPERIMENT_##scope(extern FFNN_SETTING_TYPE_##kind member;)
FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_GLOBAL)
#undef FFNN_EXPERIMENT_GLOBAL
extern int layerCount;              // entries of structure (3 as built)
extern std::optional<std::uint32_t> fixedSeed;  // training seed of a reproducible run; none: the clock
extern Target targetFunction;       // the built-in function named by target, which f computes
// The problem of target (problems::loadProblem): its kind, and for data its
// points; for a built-in target targetFunction says all.
extern std::shared_ptr<const problems::Problem> targetProblem;
extern problems::Kind targetKind;
extern const problems::DataTarget* targetData;
extern std::string initWeights;    // weight file of a warm start; empty: drawn initial weights
extern std::string ruleFile;       // a rule program's path (typeOfLearning programRule); empty: none
extern std::shared_ptr<RuleProgram> runRuleProgram;  // that program, compiled, with its params' values
extern std::shared_ptr<const language::Program> runEtaSchedule;  // eta_schedule compiled; null: none

class FFNN;
class FFNNs;

// Sets the globals above from settings: the one copy of the settings into
// the experiment. The target's problem is loaded (problems::loadProblem,
// which keeps the one the settings' check loaded); a target it refuses
// leaves the parabola, and that message in problem when given.
void applySettings(const Settings& settings, std::string* problem = nullptr);
// The globals above as settings (the run options as built).
Settings appliedSettings();
// Hands the learning settings (the Learn rows) to the ensemble, which hands
// them to every network before each stage (copyLearningSettings), and
// scales its initial weights and biases by weightFactor and biasFactor.
void handSettingsTo(FFNNs& ensemble);

// The twelve-line parameter header, Shift_JIS, each line ended by '\n'.
// Comment lines follow it for what the twelve do not show: the seed of a
// seeded run, then each of delta_iterations, meanN, x_min, x_max, target,
// beta1, beta2, epsilon, stages, networks, copyHalf and init_weights that
// differs from the value this program was built with (the table's header
// columns).
std::string parameterHeader();
// The entries of structure joined by "-", as in "1-10-1".
std::string structureText();
// "FFNN_F_type" + typeOfLearning + "_" + structureText() + post_filename.
std::string baseName();
// x of point k = 0 .. 100 of the function table, over [x_min, x_max].
double tablePoint(int k);
// The mean loss 0.5 (y - t)^2 of the ensemble's kept best weights over the
// held-out points of a data target, summed in file order from 0.0 (the L1
// term left out); NaN when none is held out. probe is a network of the
// ensemble's structure that takes the weights; the ensemble is untouched.
double holdoutLoss(const FFNNs& ensemble, FFNN& probe);

// The memory, in bytes, that the buffers of a run with settings take (the
// ensemble's networks and best weights, a rule program's state blocks, and
// a data target's points with their held-out and sorted copies; allocator
// overhead included).
double runMemoryBytes(const Settings& settings);

// The checks a run makes before it creates anything, beyond each value's
// own: the three file names and their temporaries fit in a folder entry;
// the summary (unless "-") is not one of the three files, its folder exists
// (or is the output folder) and it is not a directory; no two of the paths
// the run reads or writes (the config file, the --init-weights file, the
// events file, the summary and its temporary, the three files, their
// temporaries, kept names and markers, the publish journal) are one file, by
// device and inode where it exists and by folder and name where it does not
// (the weight file of a warm start may be one of the three files: it is read
// before they are replaced); the buffers need no more than
// maxMemoryBytes(settings). A failure is a usage error: one line on err,
// false (exit status 2).
bool checkRunSettings(const Settings& settings, std::ostream& err, const std::string& config = "");

// Runs the whole experiment with settings and returns the exit status: the
// integer typed on standard input at the end (0 when none), or 1 when the
// output folder is in use by another run, an output file or the summary
// cannot be created or written (the files of an earlier run stay as they
// were), or standard output cannot be written (the files are published
// first). SIGINT, SIGTERM and SIGHUP during the run end it with 128 + the
// signal number, leaving the earlier files too. With reportFiles it names
// the files written on standard error at the end.
int runExperiment(const Settings& settings, bool reportFiles);
