// The settings of one run as one value: the defaults this program was built
// with (the FFNN_<SETTING> cache variables), replaced by a config file and
// then by the command line, each value checked before anything is created.
// A value that is not accepted is a usage error: one line on standard error
// that names the option (and the file), the value and what is accepted, and
// exit status 2. Every setting is a row of SettingsTable.h.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/SettingsTable.h"
#include "network/RuleProgram.h"
#include "network/UpdateRules.h"

// One member per row of FFNN_SETTINGS_TABLE, of the row's name and kind:
// delta_iterations, batch_size, eta, mu, rho, lambda, typeOfLearning,
// weightFactor, biasFactor, structure, meanN, x_min, x_max, post_filename,
// target, beta1, beta2, epsilon, stages, networks, copyHalf, init_weights
// (empty: drawn initial weights), seed (none: seeded from the clock),
// output, summary and events (empty: none), quiet, console_encoding,
// max_memory (empty: half the physical memory; see maxMemoryBytes).
struct Settings {
#define FFNN_SETTING_MEMBER(kind, member, ...) FFNN_SETTING_TYPE_##kind member{};
    FFNN_SETTINGS_TABLE(FFNN_SETTING_MEMBER)
#undef FFNN_SETTING_MEMBER
    // A rule program: `rule = file:PATH` sets typeOfLearning to programRule
    // and rule_file to PATH (empty for a built-in rule); parseCommandLine
    // reads and compiles it once into ruleProgram, with its params' values
    // (--param NAME=VALUE, NAME = VALUE in a config file).
    std::string rule_file;
    std::shared_ptr<RuleProgram> ruleProgram;
    // eta_schedule's formula, compiled by parseCommandLine; null: none.
    std::shared_ptr<const language::Program> etaSchedule;
};

// The vocabulary of eta_schedule's formula: the uniforms t, T and stage.
language::Vocabulary scheduleVocabulary();

// The names a rule program's params and states may not take: every setting's.
std::vector<std::string> settingNames();

// The most bytes a run's buffers may take: max_memory read as an amount
// ("512M"), or half the machine's physical memory when it is empty.
std::uint64_t maxMemoryBytes(const Settings& settings);

// The values this program was built with: the defaults of every run.
Settings builtSettings();
// What a run would refuse in the built values, one line per setting that
// names its FFNN_<SETTING> cache variable; empty when all are accepted.
std::vector<std::string> builtSettingsProblems();

// The program's version, "1.1.0".
const char* programVersion();

// What the command line asks for: a run with settings, or an exit with
// status (after --help, --version, --list-settings or --dry-run, 0; after a
// usage error, 2).
struct CommandLine {
    bool run = false;     // true: run with settings
    bool dryRun = false;  // --dry-run: check, print the settings, run nothing
    Settings settings;    // the run's settings
    int status = 0;       // exit status when run is false
    std::string configPath;  // the --config file read, empty when none
};

// Reads argv over defaults (a --config file first, then the options given);
// help, version and the settings list go to out, a usage error to err as
// one line "ffnn: ...".
CommandLine parseCommandLine(int argc, const char* const* argv, const Settings& defaults, std::ostream& out,
                             std::ostream& err);

// builtSettingsProblems() with the built values of some cache variables
// replaced ("FFNN_ETA" -> "abc"): how a build with those values would fare.
std::vector<std::string> builtSettingsProblems(const std::map<std::string, std::string>& replaced);

// The parameter header's lines after the title (line 4 on): the twelve
// lines' settings, then comment lines for the seed of a seeded run and for
// each setting that the table shows only when it differs from built.
std::string parameterHeaderLines(const Settings& settings, const Settings& built);
// The parameter header's label of the setting of that name, in Shift_JIS
// ("##x_min："); empty for a setting without a header line.
std::string headerLabel(const std::string& name);
// The run summary's "settings" object: every Experiment row, in table order.
nlohmann::ordered_json summarySettings(const Settings& settings);

// The settings as a config file: one "name = value" line per setting that
// has a value (an unset seed and no summary are left out), in table order,
// which --config reads back to the same settings.
std::string settingsConfigText(const Settings& settings);
// The settings table as JSON (ffnn --list-settings): an array of objects,
// one per row, with the defaults of defaults.
std::string settingsTableJson(const Settings& defaults);

// The entries of structure joined by "-", as in "1-10-1".
std::string structureText(const std::vector<int>& structure);
// Parses "1-10-1" and similar: one input, at least one hidden layer of at
// least one unit, one output; nothing on failure.
std::optional<std::vector<int>> parseStructure(const std::string& text);

// The program's number grammar, shared by options, config files and
// ffnn_eval: an optional sign, decimal digits with at most one point (at
// least one digit), an optional exponent "e" or "E", sign, digits. No
// blanks, no hexadecimal, no inf or nan; a value beyond the doubles or one
// that underflows (a nonzero text that gives 0 or a subnormal) is refused.
std::optional<double> parseDecimal(const std::string& text);
// A decimal integer (digits with an optional leading '-') in [low, high].
std::optional<long long> parseInteger(const std::string& text, long long low, long long high);
