// Every setting of the program, one row each. The Settings members, the
// command-line options and config-file names, the checks and their
// messages, the parameter header's lines, the run summary's "settings"
// object, `ffnn --list-settings`, `ffnn --dry-run`, the learning settings'
// members of FFNN and FFNNs with their defaults and the copies of them into
// the ensemble and its networks are all expanded from these rows
// (Settings.h, Settings.cpp and the files of SettingsRows.h, Experiment.*,
// FFNN.h, FFNNs.h, FFNNs.cpp).
//
// FFNN_SETTINGS_TABLE(X) calls X once per row, in the order of the summary
// and of --help, with these columns:
//   kind    Int, Real, Choice (an int named by a list), Structure, Text,
//           Seed (an optional 32-bit integer) or Flag (true/false)
//   member  the Settings member; for Experiment rows also the experiment's
//           global of that name
//   name    the summary and config-file name; the option is "--" + name
//           with '-' for '_' (the config file takes either spelling)
//   value   the value's name in --help
//   built   the built default: the macro of the FFNN_<SETTING> cache
//           variable (a string, read by the row's own check, so the build
//           refuses what a run would refuse), or a literal string
//   low, high  the accepted range: Int and Choice from low to high; Real
//           from low (included) to high (excluded), HUGE_VAL for none
//   check   Text: the function that accepts (and may tidy) a value;
//           Choice: the names of the values low .. high
//   help    the --help line
//   header  the parameter header's label: byName for "##" + name + "："
//           (its name as the label), texts::... for another, nullptr for
//           none. The header's lines 4 to 12 are the Always rows in the
//           order of FFNN_HEADER_LINES; after them come a set seed, then
//           every other shown row in table order
//   shown   Always, IfChanged (differs from the built default), IfSet
//           (a Seed that is set) or Never
//   scope   Experiment (a setting of the experiment: in the summary) or Run
//           (how this run is done: output, seed, console; not in it)
//   learn   a learning setting of the networks: Learn(network, ensemble)
//           when the ensemble hands it to every network before each stage,
//           Kept(network, ensemble) when each holds its own (the factors,
//           which adoptFactor sets); FFNN and FFNNs have a member of that
//           name and type, whose default is network (FFNN) and ensemble
//           (FFNNs), while built is the experiment's. Own for the others.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The C++ type of each kind of row.
#define FFNN_SETTING_TYPE_Int int
#define FFNN_SETTING_TYPE_Real double
#define FFNN_SETTING_TYPE_Choice int
#define FFNN_SETTING_TYPE_Structure std::vector<int>
#define FFNN_SETTING_TYPE_Text std::string
#define FFNN_SETTING_TYPE_Seed std::optional<std::uint32_t>
#define FFNN_SETTING_TYPE_Flag bool

// clang-format off
#define FFNN_SETTINGS_TABLE(X) \
    X(Int, delta_iterations, "delta_iterations", "N", FFNN_DELTA_ITERATIONS, 1, INT_MAX / 100, nullptr, \
      "Epochs per network in every stage after the first", byName, IfChanged, Experiment, Own) \
    X(Int, batch_size, "batch_size", "N", FFNN_BATCH_SIZE, 1, INT_MAX, nullptr, \
      "Samples per mini-batch", texts::headerBatch, Always, Experiment, Learn(1, 1)) \
    X(Real, eta, "eta", "X", FFNN_ETA, 0, HUGE_VAL, nullptr, \
      "Learning rate", byName, Always, Experiment, Learn(0.1, 0.1)) \
    X(Real, mu, "mu", "X", FFNN_MU, 0, 1, nullptr, \
      "Momentum coefficient", byName, Always, Experiment, Learn(0.7, 0.0)) \
    X(Real, rho, "rho", "X", FFNN_RHO, 0, 1, nullptr, \
      "Decay of the squared-gradient average (rule 3)", byName, Always, Experiment, Learn(0.5, 0.0)) \
    X(Real, lambda, "lambda", "X", FFNN_LAMBDA, 0, HUGE_VAL, nullptr, \
      "L1 weight penalty in the loss", byName, Always, Experiment, Learn(0.0, 0.0)) \
    X(Choice, typeOfLearning, "rule", "N", FFNN_TYPE_OF_LEARNING, 0, ruleCount - 1, updateRuleNames, \
      "Update rule", texts::headerLearning, Always, Experiment, Learn(0, 0)) \
    X(Real, weightFactor, "weight_factor", "X", FFNN_WEIGHT_FACTOR, 0, HUGE_VAL, nullptr, \
      "Factor applied to every initial weight", texts::headerWeightFactor, Always, Experiment, Kept(1.0, 1.0)) \
    X(Real, biasFactor, "bias_factor", "X", FFNN_BIAS_FACTOR, 0, HUGE_VAL, nullptr, \
      "Factor applied to every initial bias", texts::headerBiasFactor, Always, Experiment, Kept(1.0, 1.0)) \
    X(Structure, structure, "structure", "1-H-1", FFNN_STRUCTURE, 0, 0, nullptr, \
      "Units per layer joined by '-', input first", texts::headerUnits, Always, Experiment, Own) \
    X(Int, meanN, "mean_n", "N", FFNN_MEAN_N, 1, INT_MAX, nullptr, \
      "Samples per mean-loss measurement", byName, IfChanged, Experiment, Own) \
    X(Real, x_min, "x_min", "X", FFNN_X_MIN, -HUGE_VAL, HUGE_VAL, nullptr, \
      "Lower end of the input range", byName, IfChanged, Experiment, Own) \
    X(Real, x_max, "x_max", "X", FFNN_X_MAX, -HUGE_VAL, HUGE_VAL, nullptr, \
      "Upper end of the input range", byName, IfChanged, Experiment, Own) \
    X(Text, post_filename, "post_filename", "S", FFNN_POST_FILENAME, 0, 0, textWithoutSlash, \
      "Suffix of the output file base name", nullptr, Never, Experiment, Own) \
    X(Text, target, "target", "NAME", "parabola", 0, 0, targetText, \
      "The function the networks learn: a built-in name, formula:EXPR or data:FILE", byName, IfChanged, \
      Experiment, Own) \
    X(Real, holdout, "holdout", "F", "0", 0, 1, nullptr, \
      "Fraction of a data target's points held out of training, their loss reported", byName, IfChanged, \
      Experiment, Own) \
    X(Real, beta1, "beta1", "B", "0.9", 0, 1, nullptr, \
      "Decay of Adam's mean gradient (rule 4)", byName, IfChanged, Experiment, Learn(0.9, 0.9)) \
    X(Real, beta2, "beta2", "B", "0.999", 0, 1, nullptr, \
      "Decay of Adam's mean squared gradient (rule 4)", byName, IfChanged, Experiment, Learn(0.999, 0.999)) \
    X(Real, epsilon, "epsilon", "E", "1e-8", 0, HUGE_VAL, nullptr, \
      "Added to the root in Adam's divisor (rule 4)", byName, IfChanged, Experiment, Learn(1e-8, 1e-8)) \
    X(Text, eta_schedule, "eta_schedule", "formula:EXPR", "", 0, 0, scheduleText, \
      "Multiply eta by EXPR, a formula in t (updates so far, from 1), T (the run's updates) and stage, at every update", \
      byName, IfChanged, Experiment, Own) \
    X(Int, stages, "stages", "N", "100", 1, 1000000, nullptr, \
      "Training stages after stage 0", byName, IfChanged, Experiment, Own) \
    X(Int, networks, "networks", "N", "10", 5, 10000, nullptr, \
      "Networks in the ensemble", byName, IfChanged, Experiment, Own) \
    X(Text, copyHalf, "copy_half", "on|off", "on", 0, 0, onOrOff, \
      "Copy the better half of the networks over the worse after every stage", byName, \
      IfChanged, Experiment, Own) \
    X(Text, init_weights, "init_weights", "FILE", "", 0, 0, weightFileName, \
      "Start every network from the weights of FILE (a weight file of this structure)", \
      byName, IfChanged, Run, Own) \
    X(Seed, seed, "seed", "N", FFNN_SEED, 0, 4294967295.0, nullptr, \
      "Fixed training seed for a reproducible run; without it the run seeds from the clock", \
      byName, IfSet, Run, Own) \
    X(Text, output, "output", "DIR", "output", 0, 0, folderName, \
      "Folder of the three output files", nullptr, Never, Run, Own) \
    X(Text, summary, "summary", "FILE", "", 0, 0, textNotEmpty, \
      "Write a JSON summary of the run to FILE", nullptr, Never, Run, Own) \
    X(Text, events, "events", "FILE", "", 0, 0, eventsFile, \
      "Write a JSON Lines log of every stage to FILE as the run goes", nullptr, Never, Run, Own) \
    X(Flag, quiet, "quiet", "", "false", 0, 0, nullptr, \
      "Leave out the per-stage ranking and progress lines", nullptr, Never, Run, Own) \
    X(Text, console_encoding, "console_encoding", "ENC", "shift_jis", 0, 0, consoleEncodingName, \
      "Encoding of the console's texts: shift_jis or utf-8 (the files stay Shift_JIS)", nullptr, Never, Run, Own) \
    X(Text, max_memory, "max_memory", "SIZE", "", 0, 0, memoryAmount, \
      "Most memory the run's buffers may take (default: half the physical memory)", nullptr, Never, Run, Own)
// clang-format on

// The parameter header's lines 4 to 12, fixed by the files' format: the
// names of the Always rows in the order of their lines.
#define FFNN_HEADER_LINES "structure", "rule", "batch_size", "eta", "mu", "rho", "lambda", "weight_factor", "bias_factor"

// The learn column's forms. FFNN_HELD_<form>(x) keeps x for the rows that
// FFNN and FFNNs hold (Learn, Kept), FFNN_HANDED_<form>(x) for the rows the
// ensemble hands over (Learn); FFNN_NETWORK_DEFAULT_<form> and
// FFNN_ENSEMBLE_DEFAULT_<form> are a held row's two defaults.
#define FFNN_TABLE_KEEP(x) x
#define FFNN_TABLE_DROP(x)
#define FFNN_HELD_Learn(network, ensemble) FFNN_TABLE_KEEP
#define FFNN_HELD_Kept(network, ensemble) FFNN_TABLE_KEEP
#define FFNN_HELD_Own FFNN_TABLE_DROP
#define FFNN_HANDED_Learn(network, ensemble) FFNN_TABLE_KEEP
#define FFNN_HANDED_Kept(network, ensemble) FFNN_TABLE_DROP
#define FFNN_HANDED_Own FFNN_TABLE_DROP
#define FFNN_NETWORK_DEFAULT_Learn(network, ensemble) network
#define FFNN_NETWORK_DEFAULT_Kept(network, ensemble) network
#define FFNN_ENSEMBLE_DEFAULT_Learn(network, ensemble) ensemble
#define FFNN_ENSEMBLE_DEFAULT_Kept(network, ensemble) ensemble

// The members of the learning settings, each with its default: in FFNN
// (FFNN_NETWORK_SETTINGS) and in FFNNs (FFNN_ENSEMBLE_SETTINGS), one per
// Learn or Kept row, of the row's type.
#define FFNN_NETWORK_SETTING_ROW(kind, member, name, value, built, low, high, check, help, header, shown, scope, \
                                 learn)                                                                          \
    FFNN_HELD_##learn(FFNN_SETTING_TYPE_##kind member = FFNN_NETWORK_DEFAULT_##learn;)
#define FFNN_ENSEMBLE_SETTING_ROW(kind, member, name, value, built, low, high, check, help, header, shown, scope, \
                                  learn)                                                                          \
    FFNN_HELD_##learn(FFNN_SETTING_TYPE_##kind member = FFNN_ENSEMBLE_DEFAULT_##learn;)
#define FFNN_NETWORK_SETTINGS FFNN_SETTINGS_TABLE(FFNN_NETWORK_SETTING_ROW)
#define FFNN_ENSEMBLE_SETTINGS FFNN_SETTINGS_TABLE(FFNN_ENSEMBLE_SETTING_ROW)

// The learning settings that the ensemble hands to each network: X(member)
// for every Learn row, with FFNN_LEARN_X defined as X.
#define FFNN_LEARN_ROW(kind, member, name, value, built, low, high, check, help, header, shown, scope, learn) \
    FFNN_HANDED_##learn(FFNN_LEARN_X(member))

// Copies every Learn setting, and the epochs of the stage, from one holder
// (the ensemble) to another (one of its networks): the one copy on that way.
template <typename To, typename From>
void copyLearningSettings(To& to, const From& from) {
#define FFNN_LEARN_X(member) to.member = from.member;
    FFNN_SETTINGS_TABLE(FFNN_LEARN_ROW)
#undef FFNN_LEARN_X
    to.iterations = from.iterations;
}
