#include "Settings.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include <unistd.h>

#include "ExperimentConfig.h"

Settings builtSettings() {
    Settings s;
    s.delta_iterations = FFNN_DELTA_ITERATIONS;
    s.batch_size = FFNN_BATCH_SIZE;
    s.eta = FFNN_ETA;
    s.mu = FFNN_MU;
    s.rho = FFNN_RHO;
    s.lambda = FFNN_LAMBDA;
    s.typeOfLearning = FFNN_TYPE_OF_LEARNING;
    s.weightFactor = FFNN_WEIGHT_FACTOR;
    s.biasFactor = FFNN_BIAS_FACTOR;
    s.structure = {FFNN_STRUCTURE};
    s.meanN = FFNN_MEAN_N;
    s.x_min = FFNN_X_MIN;
    s.x_max = FFNN_X_MAX;
    s.post_filename = FFNN_POST_FILENAME;
#ifdef FFNN_SEED
    s.seed = FFNN_SEED;
#endif
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    s.maxMemory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2
                                            : std::uint64_t(1) << 32;
    return s;
}

const char* programVersion() { return FFNN_VERSION; }

std::string structureText(const std::vector<int>& structure) {
    std::ostringstream s;
    for (size_t l = 0; l < structure.size(); l++) s << (l > 0 ? "-" : "") << structure[l];
    return s.str();
}

namespace {

// The whole text as a decimal integer in [low, high].
std::optional<long long> parseInteger(const std::string& text, long long low, long long high) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

// The whole text as a finite number.
std::optional<double> parseReal(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

// An amount of memory: a decimal count of bytes, or of KiB, MiB, GiB or TiB
// with the suffix K, M, G or T; at least 1 and below 2^63.
std::optional<std::uint64_t> parseMemory(const std::string& text) {
    const std::string units = "KMGT";
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        const size_t unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back()))));
        if (unit != std::string::npos) {
            shift = 10 * static_cast<int>(unit + 1);
            digits.pop_back();
        }
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto count = parseInteger(digits, 1, LLONG_MAX >> shift);
    if (!count) return std::nullopt;
    return static_cast<std::uint64_t>(*count) << shift;
}

std::string memoryText(std::uint64_t bytes) {
    const char* const units[] = {"", "K", "M", "G", "T"};
    int u = 0;
    while (u < 4 && bytes % 1024 == 0) {
        bytes /= 1024;
        u++;
    }
    return std::to_string(bytes) + units[u];
}

std::string numberText(double value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

// The largest delta_iterations whose 100 stages still count in an int.
const long long maxDeltaIterations = INT_MAX / 100;

// One setting: its option name (the config file takes it with '-' or '_'),
// the kind of value, the help line, what it accepts, how it reads a value
// into the settings (false: not accepted) and how it shows a value.
struct SettingOption {
    const char* name;
    const char* valueName;
    const char* help;
    const char* accepted;
    std::function<bool(Settings&, const std::string&)> read;
    std::function<std::string(const Settings&)> show;
};

template <typename T>
std::function<bool(Settings&, const std::string&)> readCount(T Settings::*member, long long low, long long high) {
    return [=](Settings& s, const std::string& text) {
        const auto v = parseInteger(text, low, high);
        if (v) s.*member = static_cast<T>(*v);
        return v.has_value();
    };
}

std::function<bool(Settings&, const std::string&)> readReal(double Settings::*member, double low, bool belowOne) {
    return [=](Settings& s, const std::string& text) {
        const auto v = parseReal(text);
        if (!v || *v < low || (belowOne && *v >= 1)) return false;
        s.*member = *v;
        return true;
    };
}

std::function<bool(Settings&, const std::string&)> readAnyReal(double Settings::*member) {
    return [=](Settings& s, const std::string& text) {
        const auto v = parseReal(text);
        if (v) s.*member = *v;
        return v.has_value();
    };
}

template <typename T>
std::function<std::string(const Settings&)> showNumber(T Settings::*member) {
    return [=](const Settings& s) {
        std::ostringstream out;
        out << s.*member;
        return out.str();
    };
}

const std::vector<SettingOption>& settingOptions() {
    static const std::vector<SettingOption> options = {
        {"delta-iterations", "N", "Epochs per network in every stage after the first",
         "an integer from 1 to 21474836", readCount(&Settings::delta_iterations, 1, maxDeltaIterations),
         showNumber(&Settings::delta_iterations)},
        {"batch-size", "N", "Samples per mini-batch", "an integer from 1 to 2147483647",
         readCount(&Settings::batch_size, 1, INT_MAX), showNumber(&Settings::batch_size)},
        {"eta", "X", "Learning rate", "a finite number >= 0", readReal(&Settings::eta, 0, false),
         showNumber(&Settings::eta)},
        {"mu", "X", "Momentum coefficient", "a number >= 0 and < 1", readReal(&Settings::mu, 0, true),
         showNumber(&Settings::mu)},
        {"rho", "X", "Decay of the squared-gradient average (rule 3)", "a number >= 0 and < 1",
         readReal(&Settings::rho, 0, true), showNumber(&Settings::rho)},
        {"lambda", "X", "L1 weight penalty in the loss", "a finite number >= 0",
         readReal(&Settings::lambda, 0, false), showNumber(&Settings::lambda)},
        {"rule", "N", "Update rule: 0 plain, 1 momentum, 2 accumulated-square, 3 decaying-square",
         "0, 1, 2 or 3", readCount(&Settings::typeOfLearning, 0, 3), showNumber(&Settings::typeOfLearning)},
        {"weight-factor", "X", "Factor applied to every initial weight", "a finite number >= 0",
         readReal(&Settings::weightFactor, 0, false), showNumber(&Settings::weightFactor)},
        {"bias-factor", "X", "Factor applied to every initial bias", "a finite number >= 0",
         readReal(&Settings::biasFactor, 0, false), showNumber(&Settings::biasFactor)},
        {"structure", "1-H-1", "Units per layer joined by '-', input first",
         "1, then hidden layers of at least 1 unit, then 1, joined by '-' (as 1-10-1)",
         [](Settings& s, const std::string& text) {
             auto v = parseStructure(text);
             if (v) s.structure = std::move(*v);
             return v.has_value();
         },
         [](const Settings& s) { return structureText(s.structure); }},
        {"mean-n", "N", "Samples per mean-loss measurement", "an integer from 1 to 2147483647",
         readCount(&Settings::meanN, 1, INT_MAX), showNumber(&Settings::meanN)},
        {"x-min", "X", "Lower end of the input range", "a finite number below x-max",
         readAnyReal(&Settings::x_min), showNumber(&Settings::x_min)},
        {"x-max", "X", "Upper end of the input range", "a finite number above x-min",
         readAnyReal(&Settings::x_max), showNumber(&Settings::x_max)},
        {"post-filename", "S", "Suffix of the output file base name", "a text without '/'",
         [](Settings& s, const std::string& text) {
             if (text.find('/') != std::string::npos) return false;
             s.post_filename = text;
             return true;
         },
         [](const Settings& s) { return s.post_filename; }},
        {"seed", "N", "Fixed training seed for a reproducible run; without it the run seeds from the clock",
         "an integer from 0 to 4294967295",
         [](Settings& s, const std::string& text) {
             const auto v = parseInteger(text, 0, 4294967295LL);
             if (v) s.seed = static_cast<std::uint32_t>(*v);
             return v.has_value();
         },
         [](const Settings& s) { return s.seed ? std::to_string(*s.seed) : std::string("the clock"); }},
        {"output", "DIR", "Folder of the three output files", "a folder name that is not empty",
         [](Settings& s, const std::string& text) {
             if (text.empty()) return false;
             // "runs/a/" names the folder "runs/a": the paths get one '/'.
             const size_t last = text.find_last_not_of('/');
             s.output = last == std::string::npos ? "/" : text.substr(0, last + 1);
             return true;
         },
         [](const Settings& s) { return s.output; }},
        {"summary", "FILE", "Write a JSON summary of the run to FILE", "a file name that is not empty",
         [](Settings& s, const std::string& text) {
             if (text.empty()) return false;
             s.summary = text;
             return true;
         },
         [](const Settings& s) { return s.summary.empty() ? std::string("none") : s.summary; }},
        {"max-memory", "SIZE", "Most memory the run's buffers may take (default: half the physical memory)",
         "a count of bytes from 1, or of KiB, MiB, GiB or TiB with the suffix K, M, G or T (as 512M)",
         [](Settings& s, const std::string& text) {
             const auto v = parseMemory(text);
             if (v) s.maxMemory = *v;
             return v.has_value();
         },
         [](const Settings& s) { return memoryText(s.maxMemory); }},
        {"quiet", "", "Leave out the per-stage ranking and progress lines", "true or false",
         [](Settings& s, const std::string& text) {
             const bool yes = text == "true" || text == "1" || text == "yes" || text == "on";
             const bool no = text == "false" || text == "0" || text == "no" || text == "off";
             if (yes || no) s.quiet = yes;
             return yes || no;
         },
         [](const Settings& s) { return std::string(s.quiet ? "true" : "false"); }},
    };
    return options;
}

// A value from outside and where it came from: "--eta" or "FILE: eta".
struct Given {
    const SettingOption* option;
    std::string value;
    std::string where;
};

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

class UsageError {
public:
    explicit UsageError(std::string message) : message(std::move(message)) {}
    std::string message;
};

void apply(Settings& s, const Given& g) {
    if (!g.option->read(s, g.value))
        throw UsageError(g.where + " " + inQuotes(g.value) + " is not accepted: expected " + g.option->accepted);
}

const SettingOption* findOption(std::string name) {
    for (char& c : name)
        if (c == '_') c = '-';
    for (const SettingOption& o : settingOptions())
        if (name == o.name) return &o;
    return nullptr;
}

// The settings of a config file, in file order.
std::vector<Given> readConfigFile(const std::string& path) {
    errno = 0;
    std::ifstream in(path);
    if (!in.is_open())
        throw UsageError("--config " + inQuotes(path) + ": cannot read it: " +
                         (errno != 0 ? std::strerror(errno) : "cannot open"));
    std::vector<CLI::ConfigItem> items;
    try {
        items = CLI::ConfigTOML().from_config(in);
    } catch (const CLI::Error& e) {
        throw UsageError(path + ": " + e.what());
    }
    if (in.bad()) throw UsageError(path + ": read error");
    std::vector<Given> given;
    for (const CLI::ConfigItem& item : items) {
        // CLI11's marks of the start and end of a [section], not settings.
        if ((item.name == "++" || item.name == "--") && item.inputs.empty()) continue;
        const std::string name = item.fullname();
        const SettingOption* option = item.parents.empty() ? findOption(item.name) : nullptr;
        if (option == nullptr)
            throw UsageError(path + ": unknown setting " + inQuotes(name) +
                             " (the names are the options' without '--', as batch_size or batch-size)");
        if (item.inputs.size() != 1)
            throw UsageError(path + ": " + name + " " + inQuotes(CLI::detail::join(item.inputs, " ")) +
                             " is not accepted: expected one value, " + option->accepted);
        given.push_back({option, item.inputs[0], path + ": " + name});
    }
    return given;
}

std::string helpFooter(const Settings& defaults) {
    std::ostringstream s;
    s << "\nValues of this build (the defaults):\n";
    for (const SettingOption& o : settingOptions()) s << "  " << o.name << " = " << o.show(defaults) << '\n';
    s << "\nA config file holds one 'name = value' a line with the names above (or with '_' for '-');\n"
         "options given on the command line override it. '#' starts a comment.\n"
         "With --quiet the ranking of every stage and the \"t = \" lines are left out.\n";
    return s.str();
}

}  // namespace

std::optional<std::vector<int>> parseStructure(const std::string& text) {
    std::vector<int> units;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('-', start);
        const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const auto v = parseInteger(entry, 1, INT_MAX);
        if (!v) return std::nullopt;
        units.push_back(static_cast<int>(*v));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (units.size() < 3 || units.front() != 1 || units.back() != 1) return std::nullopt;
    return units;
}

CommandLine parseCommandLine(int argc, const char* const* argv, const Settings& defaults, std::ostream& out,
                             std::ostream& err) {
    CommandLine result;
    CLI::App app("Trains an ensemble of networks on f(x) = 4 (x - 0.5)^2 and writes the epoch loss log,\n"
                 "the function table and the weight file into the output folder.",
                 "ffnn");
    app.allow_extras();
    app.set_version_flag("--version", std::string("ffnn ") + programVersion(), "Print the version and exit");
    const std::vector<SettingOption>& options = settingOptions();
    std::vector<std::string> texts(options.size());
    std::vector<CLI::Option*> given(options.size());
    bool quiet = false;
    for (size_t i = 0; i < options.size(); i++) {
        const SettingOption& o = options[i];
        const std::string name = std::string("--") + o.name;
        if (std::string(o.name) == "quiet")
            given[i] = app.add_flag(name, quiet, o.help);
        else
            given[i] = app.add_option(name, texts[i], o.help)->type_name(o.valueName);
    }
    std::string configPath;
    CLI::Option* config = app.add_option("--config", configPath, "Read settings from FILE first")->type_name("FILE");
    app.footer(helpFooter(defaults));

    try {
        try {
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
            throw UsageError((extras[0].size() > 1 && extras[0][0] == '-' ? "unknown option " : "unexpected argument ") +
                             inQuotes(extras[0]));

        Settings s = defaults;
        std::optional<Given> xMin, xMax;  // where the range came from, when not from the build
        auto take = [&](const Given& g) {
            apply(s, g);
            if (g.option == findOption("x-min")) xMin = g;
            if (g.option == findOption("x-max")) xMax = g;
        };
        if (config->count() > 0)
            for (const Given& g : readConfigFile(configPath)) take(g);
        for (size_t i = 0; i < options.size(); i++) {
            if (given[i]->count() == 0) continue;
            const std::string name = std::string("--") + options[i].name;
            take({&options[i], &options[i] == findOption("quiet") ? std::string(quiet ? "true" : "false") : texts[i],
                  name});
        }
        if (!(s.x_min < s.x_max)) {
            if (xMin || !xMax) {
                const Given g = xMin ? *xMin : Given{findOption("x-min"), numberText(s.x_min), "x-min"};
                throw UsageError(g.where + " " + inQuotes(g.value) +
                                 " is not accepted: expected a number below x-max, " + numberText(s.x_max));
            }
            throw UsageError(xMax->where + " " + inQuotes(xMax->value) +
                             " is not accepted: expected a number above x-min, " + numberText(s.x_min));
        }
        result.run = true;
        result.settings = std::move(s);
    } catch (const UsageError& e) {
        err << "ffnn: " << e.message << " (ffnn --help lists the options)" << std::endl;
        result.status = 2;
    }
    return result;
}
