// The command line: CLI11's options from the rows, the checks it does not
// make itself (an option given twice, a value that looks like an option,
// did-you-mean), the checks across settings and --help's footer.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "base/Texts.h"
#include "ensemble/DumpFormat.h"
#include "problems/Problem.h"
#include "settings/BuildInfo.h"
#include "settings/Settings.h"
#include "settings/SettingsRows.h"

namespace {

using namespace settings_detail;

// For a number that the grammar takes but that underflows: why it is refused.
std::string underflowNote(const Row& r, const std::string& text) {
    if (r.kind != Kind::Real || text.empty()) return "";
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const size_t digit = text.find_first_of("123456789");
    if (end != text.c_str() + text.size() || digit == std::string::npos || digit > text.find_first_of("eE") ||
        std::fabs(value) >= DBL_MIN)
        return "";
    return "; a number that underflows to 0 or to a subnormal number (below 2.2250738585072014e-308 in size) is "
           "refused";
}

void apply(Settings& s, const Given& g) {
    if (!g.row->read(s, g.value, *g.row))
        throw UsageError(g.where + " " + inQuotes(g.value) + " is not accepted: expected " + acceptedText(*g.row) +
                         underflowNote(*g.row, g.value));
}

// The checks across settings, once each has its value.
void checkTogether(const Settings& s, const std::optional<Given>& xMin, const std::optional<Given>& xMax) {
    if (s.x_min < s.x_max) return;
    if (xMin || !xMax) {
        const Given g = xMin ? *xMin : Given{&row("x_min"), showValue(s.x_min), "x-min"};
        throw UsageError(g.where + " " + inQuotes(g.value) + " is not accepted: expected a number below x-max, " +
                         showValue(s.x_max));
    }
    throw UsageError(xMax->where + " " + inQuotes(xMax->value) + " is not accepted: expected a number above x-min, " +
                     showValue(s.x_min));
}

// The target's problem, loaded as the run will load it (a formula compiled,
// a data file read and split): a refusal is a usage error. A data target
// whose range is not given takes its points' range.
void checkTarget(Settings& s, const std::optional<Given>& xMin, const std::optional<Given>& xMax) {
    std::string error;
    const auto problem = problems::loadProblem(s.target, s.holdout, s.seed, parseDecimal, error);
    if (!problem) throw UsageError(error);
    if (problem->kind != problems::Kind::data) return;
    if (!xMin) s.x_min = problem->data->lowestX();
    if (!xMax) s.x_max = problem->data->highestX();
    if (!xMin && !xMax && !(s.x_min < s.x_max))
        throw UsageError("--target " + inQuotes(s.target) + ": every point has the x " + showValue(s.x_min) +
                         "; the points need two xs at least, or give --x-min and --x-max");
}

// The weight file of a warm start, where the settings name one: a regular
// file that passes the strict check for the run's structure.
void checkInitWeights(const Settings& s, const std::optional<Given>& given) {
    if (s.init_weights.empty()) return;
    const std::string where = (given ? given->where : std::string("init-weights")) + " " + inQuotes(s.init_weights);
    struct stat st {};
    if (stat(s.init_weights.c_str(), &st) != 0)
        throw UsageError(where + ": cannot read it: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw UsageError(where + ": cannot read it: not a regular file");
    errno = 0;
    std::ifstream in(s.init_weights);
    if (!in.is_open())
        throw UsageError(where + ": cannot read it: " + (errno != 0 ? std::strerror(errno) : "cannot open"));
    // The structure first, so that a file of another network says so.
    const std::string label = texts::headerUnits;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, label.size(), label) != 0) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string found = line.substr(label.size());
        if (found != structureText(s.structure))
            throw UsageError(where + " is not accepted: its network structure is " + inQuotes(found) +
                             ", the run's (--structure) " + structureText(s.structure));
        break;
    }
    in.clear();
    in.seekg(0);
    const std::string problem =
        dump::checkWeightFile(in, s.structure.data(), static_cast<int>(s.structure.size()), label, parseDecimal);
    if (!problem.empty()) throw UsageError(where + " is not accepted: " + problem);
}

// A rule program named by the rule setting: read once and compiled, or
// refused in one line "FILE:LINE:COL: message" (or "FILE: cannot read it: ...").
void loadRuleProgram(Settings& s) {
    if (s.typeOfLearning != programRule) return;
    RuleProgram::Made made = RuleProgram::load(s.rule_file, settingNames());
    if (!made.program) throw UsageError(made.error, true);
    s.ruleProgram = std::move(made.program);
}

// The params given (config file first, then --param), set in the program
// once it is known: a declared name, a number in its declared range.
void applyParams(Settings& s, const std::vector<Given>& params) {
    for (const Given& g : params) {
        const int k = s.ruleProgram != nullptr ? s.ruleProgram->paramIndex(g.name) : -1;
        if (k < 0) {
            if (!g.refusal.empty()) throw UsageError(g.refusal);
            std::string declared;
            if (s.ruleProgram != nullptr)
                for (const language::Param& p : s.ruleProgram->params())
                    declared += (declared.empty() ? "" : ", ") + p.name;
            throw UsageError(g.where + " is not accepted: " +
                             (s.ruleProgram == nullptr ? std::string("no rule program (--rule file:PATH) declares params")
                              : declared.empty()       ? "the rule program " + s.rule_file + " declares no params"
                                                 : "the rule program " + s.rule_file + " declares " + declared));
        }
        const language::Param& p = s.ruleProgram->params()[static_cast<size_t>(k)];
        const auto v = parseDecimal(g.value);
        if (!v || *v < p.low || *v > p.high)
            throw UsageError(g.where + " " + inQuotes(g.value) + " is not accepted: expected a number from " +
                             showValue(p.low) + " to " + showValue(p.high) + " (the range " + s.rule_file +
                             " declares)");
        s.ruleProgram->paramValues[static_cast<size_t>(k)] = *v;
    }
}

// eta_schedule's formula, compiled, or refused in one line "--eta-schedule:1:COL: message".
void compileSchedule(Settings& s) {
    s.etaSchedule.reset();
    if (s.eta_schedule.empty()) return;
    const std::string formula = s.eta_schedule.substr(8);
    language::Compiled c = language::compileFormula(formula, scheduleVocabulary(), 1);
    if (!c.program) {
        std::string line = language::formatError("--eta-schedule formula", formula, c.error, false);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        throw UsageError(line, true);
    }
    s.etaSchedule = std::move(c.program);
}

// --- The command line's own checks -----------------------------------------------

// The edit distance of a and b (insertions, deletions, substitutions).
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown option '--etaa'", with "; did you mean '--eta'?" when one of the
// options is within two edits (a third of the name for long ones).
std::string unknownOption(const CLI::App& app, const std::string& argument) {
    const std::string given = argument.substr(0, argument.find('='));
    std::string message = "unknown option " + inQuotes(given);
    const std::string bare = given.substr(given.find_first_not_of('-'));
    std::string best;
    size_t bestDistance = std::max<size_t>(2, bare.size() / 3) + 1;
    for (const CLI::Option* o : app.get_options())
        for (const std::string& name : o->get_lnames()) {
            const size_t d = editDistance(bare, name);
            if (d < bestDistance) {
                bestDistance = d;
                best = "--" + name;
            }
        }
    if (!best.empty()) message += "; did you mean " + inQuotes(best) + "?";
    return message;
}

// A value that would be taken for an option: '-' and then not a number.
bool looksLikeOption(const std::string& value) {
    return value.size() > 1 && value[0] == '-' && !std::isdigit(static_cast<unsigned char>(value[1])) &&
           value[1] != '.';
}

// What CLI11 would take silently or report in its own words: an option
// given twice, and an option whose value looks like an option
// ("--output --quiet"; "--output=--quiet" means it). Unknown options are
// left to the parse.
void checkArguments(const CLI::App& app, int argc, const char* const* argv) {
    std::set<const CLI::Option*> seen;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if (argument == "--") break;
        if (argument.compare(0, 2, "--") != 0) continue;
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const CLI::Option* option = app.get_option_no_throw(name);
        if (option == nullptr) continue;
        if (!seen.insert(option).second && name != "--param") throw UsageError(name + " is given twice");
        const bool takesValue = option->get_items_expected_min() > 0;
        if (!takesValue || equals != std::string::npos || i + 1 >= argc) continue;
        const std::string value = argv[++i];
        if (looksLikeOption(value))
            throw UsageError(name + " takes a value, and " + inQuotes(value) + " looks like an option (write " +
                             name + "=" + value + " to mean it)");
    }
}

// --- Help and the lists ------------------------------------------------------------

std::string helpFooter(const Settings& defaults) {
    std::ostringstream s;
    s << "\nValues of this build (the defaults):\n";
    for (const Row& r : rows()) {
        std::string shown = r.show(defaults);
        if (r.kind == Kind::Seed && shown.empty()) shown = "the clock";
        if (isOptionalFile(r) && shown.empty()) shown = "none";
        if (r.textCheck == memoryAmount && shown.empty())
            shown = "half the physical memory, " + std::to_string(halfThePhysicalMemory()) + " bytes";
        s << "  " << r.option().substr(2) << " = " << shown << '\n';
    }
    s << "\nA config file holds one 'name = value' a line with the names above (or with '_' for '-');\n"
         "options given on the command line override it. '#' starts a comment; a text with blanks\n"
         "or '#' goes in double quotes. ffnn --dry-run prints the settings in that form.\n"
         "With --quiet the ranking of every stage and the \"t = \" lines are left out.\n";
    return s.str();
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, const Settings& defaults, std::ostream& out,
                             std::ostream& err) {
    CommandLine result;
    CLI::App app("Trains an ensemble of networks on f(x) = 4 (x - 0.5)^2 and writes the epoch loss log,\n"
                 "the function table and the weight file into the output folder.",
                 "ffnn");
    app.allow_extras();
    app.set_version_flag("--version", versionLine(), "Print the version, the commit and the instruction set, and exit");
    const std::vector<Row>& table = rows();
    std::vector<std::string> texts(table.size());
    std::vector<CLI::Option*> given(table.size());
    std::unique_ptr<bool[]> flagValue(new bool[table.size()]());
    for (size_t i = 0; i < table.size(); i++) {
        const Row& r = table[i];
        if (r.kind == Kind::Flag)
            given[i] = app.add_flag(r.option(), flagValue[i], helpText(r));
        else
            given[i] = app.add_option(r.option(), texts[i], helpText(r))->type_name(r.valueName);
    }
    std::string configPath;
    CLI::Option* config = app.add_option("--config", configPath, "Read settings from FILE first")->type_name("FILE");
    std::vector<std::string> paramArguments;
    app.add_option("--param", paramArguments,
                   "Set a param of the rule program (--rule file:PATH), NAME=VALUE; may be given again")
        ->type_name("NAME=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    bool listSettings = false, dryRun = false;
    app.add_flag("--list-settings", listSettings, "Print every setting as JSON (name, option, default, ...) and exit");
    app.add_flag("--dry-run", dryRun,
                 "Check every setting as a run would, print them as a config file and exit; creates nothing");
    app.footer(helpFooter(defaults));

    try {
        try {
            checkArguments(app, argc, argv);
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            out << app.help() << std::flush;
            result.status = out ? 0 : 1;
            return result;
        } catch (const CLI::CallForVersion& e) {
            out << e.what() << std::endl;
            result.status = out ? 0 : 1;
            return result;
        } catch (const CLI::ParseError& e) {
            std::string what = e.what();
            for (char& c : what)
                if (c == '\n') c = ' ';
            throw UsageError(what);
        }
        const std::vector<std::string> extras = app.remaining();
        if (!extras.empty())
            throw UsageError(extras[0].size() > 1 && extras[0][0] == '-' ? unknownOption(app, extras[0])
                                                                         : "unexpected argument " + inQuotes(extras[0]));
        if (listSettings) {
            // With --rule file:PATH the listing's rule choices hold the program too.
            Settings listed = defaults;
            for (size_t i = 0; i < table.size(); i++)
                if (given[i]->count() > 0 && std::string(table[i].name) == "rule") {
                    apply(listed, {&table[i], texts[i], table[i].option()});
                    loadRuleProgram(listed);
                }
            out << settingsTableJson(listed) << std::flush;
            result.status = out ? 0 : 1;
            return result;
        }

        Settings s = defaults;
        std::optional<Given> xMin, xMax;  // where the range came from, when not from the build
        std::optional<Given> initWeights;
        std::vector<Given> params;
        auto take = [&](const Given& g) {
            if (g.row == nullptr) {
                params.push_back(g);
                return;
            }
            apply(s, g);
            if (g.row == &row("x_min")) xMin = g;
            if (g.row == &row("x_max")) xMax = g;
            if (g.row == &row("init_weights")) initWeights = g;
        };
        if (config->count() > 0) {
            for (const Given& g : readConfigFile(configPath)) take(g);
            result.configPath = configPath;
        }
        for (size_t i = 0; i < table.size(); i++) {
            if (given[i]->count() == 0) continue;
            take({&table[i], table[i].kind == Kind::Flag ? showValue(flagValue[i]) : texts[i], table[i].option()});
        }
        std::set<std::string> named;
        for (const std::string& argument : paramArguments) {
            const size_t equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            if (equals == std::string::npos || name.empty())
                throw UsageError("--param " + inQuotes(argument) + " is not accepted: expected NAME=VALUE");
            if (!named.insert(name).second) throw UsageError("--param " + name + " is given twice");
            params.push_back({nullptr, argument.substr(equals + 1), "--param " + name, name, ""});
        }
        checkTarget(s, xMin, xMax);
        checkTogether(s, xMin, xMax);
        loadRuleProgram(s);
        applyParams(s, params);
        compileSchedule(s);
        checkInitWeights(s, initWeights);
        result.run = true;
        result.dryRun = dryRun;
        result.settings = std::move(s);
    } catch (const UsageError& e) {
        // A formula's message is followed by the formula and a caret under the fault.
        const size_t lineEnd = e.message.find('\n');
        err << "ffnn: " << e.message.substr(0, lineEnd) << (e.bare ? "" : " (ffnn --help lists the options)");
        if (lineEnd != std::string::npos) err << e.message.substr(lineEnd);
        err << std::endl;
        result.status = 2;
    }
    return result;
}
