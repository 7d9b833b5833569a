#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iconv.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string_view>
#include <sstream>

#include "BuildInfo.h"
#include "DumpFormat.h"
#include "ExperimentConfig.h"
#include "Targets.h"
#include "Texts.h"

const char* programVersion() { return FFNN_VERSION; }

std::string structureText(const std::vector<int>& structure) {
    std::ostringstream s;
    for (size_t l = 0; l < structure.size(); l++) s << (l > 0 ? "-" : "") << structure[l];
    return s.str();
}

std::optional<long long> parseInteger(const std::string& text, long long low, long long high) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        const size_t start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
        return i - start;
    };
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t mantissa = digits();
    if (i < n && text[i] == '.') {
        i++;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) i++;
        if (digits() == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value) || errno == ERANGE) return std::nullopt;
    // A nonzero text that gives 0 or a subnormal has underflowed.
    const bool zeroText = text.find_first_of("123456789") == std::string::npos ||
                          text.find_first_of("123456789") > text.find_first_of("eE");
    if (std::fabs(value) < DBL_MIN && !zeroText) return std::nullopt;
    return value;
}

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

namespace {

// --- The checks of the Text rows --------------------------------------------------

bool textWithoutSlash(std::string& text) { return text.find('/') == std::string::npos; }

// "runs/a/" names the folder "runs/a": the paths get one '/'.
bool folderName(std::string& text) {
    // A text of slashes alone has no last other character and becomes "/", the root folder;
    // otherwise the text is cut after that character, so "runs/a//" (last = 5) keeps its first 6
    // characters, "runs/a".
    if (text.empty()) return false;
    const size_t last = text.find_last_not_of('/');
    text = last == std::string::npos ? "/" : text.substr(0, last + 1);
    return true;
}

bool textNotEmpty(std::string& text) { return !text.empty(); }

// A file name that the parameter header can hold on its line: not empty, no
// control characters.
bool weightFileName(std::string& text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative, compare below 0x20 and be refused as control characters.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool consoleEncodingName(std::string& text) { return text == "shift_jis" || text == "utf-8"; }

bool targetText(std::string& text) { return targetNamed(text).has_value(); }

bool onOrOff(std::string& text) { return text == "on" || text == "off"; }

// Not "-": standard output carries the console.
bool eventsFile(std::string& text) { return !text.empty() && text != "-"; }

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

// Only tests the amount: the setting keeps the text as given, such as "512M", and the number of
// bytes is worked out from it later.
bool memoryAmount(std::string& text) { return parseMemory(text).has_value(); }

// Half the machine's physical memory.
std::uint64_t halfThePhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::uint64_t(1) << 32;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

// --- The rows ----------------------------------------------------------------------

enum class Kind { Int, Real, Choice, Structure, Text, Seed, Flag };
enum class Shown { Always, IfChanged, IfSet, Never };
enum class Scope { Experiment, Run };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Int: return "int";
        case Kind::Real: return "real";
        case Kind::Choice: return "choice";
        case Kind::Structure: return "structure";
        case Kind::Text: return "text";
        case Kind::Seed: return "seed";
        case Kind::Flag: return "flag";
    }
    return "";
}

using TextCheck = bool (*)(std::string&);

struct Row;
// Reads text into the row's member (false: not accepted).
using Read = bool (*)(Settings&, const std::string&, const Row&);
// The member as the text that Read accepts ("" for an unset seed).
using Show = std::string (*)(const Settings&);
// The member as JSON.
using ToJson = nlohmann::ordered_json (*)(const Settings&);
// Whether the member is the same in two settings.
using Same = bool (*)(const Settings&, const Settings&);

struct Row {
    Kind kind;
    const char* name;       // "delta_iterations"
    const char* valueName;  // "N"
    const char* builtText;  // the built default as text
    const char* builtVariable;  // "FFNN_DELTA_ITERATIONS", or "" when not a cache variable
    double low, high;
    TextCheck textCheck;
    const char* const* choiceNames;
    const char* help;
    const char* header;
    int place;
    Shown shown;
    Scope scope;
    Read read;
    Show show;
    ToJson toJson;
    Same same;

    std::string option() const {
        std::string o = std::string("--") + name;
        for (char& c : o)
            if (c == '_') c = '-';
        return o;
    }
};


// --- Reading and showing each kind --------------------------------------------------

bool readValue(int& member, const std::string& text, const Row& row) {
    // Both bounds are accepted. The row holds them as doubles for all kinds, hence the casts, and
    // they must lie within int for the narrowing below to keep the value. As in the other
    // overloads, a refused text leaves the member as it was.
    const auto v = parseInteger(text, static_cast<long long>(row.low), static_cast<long long>(row.high));
    if (v) member = static_cast<int>(*v);
    return v.has_value();
}

bool readValue(double& member, const std::string& text, const Row& row) {
    const auto v = parseDecimal(text);
    // The range is half open: with low 0 and high 1, 0 is accepted and 1 is refused. A high of
    // HUGE_VAL therefore admits every finite number from low up.
    if (!v || *v < row.low || !(*v < row.high)) return false;
    member = *v;
    return true;
}

bool readValue(std::vector<int>& member, const std::string& text, const Row&) {
    auto v = parseStructure(text);
    if (v) member = std::move(*v);
    return v.has_value();
}

bool readValue(std::string& member, const std::string& text, const Row& row) {
    // The check gets a copy because it may rewrite the text, as folderName does; the member
    // receives the rewritten form, and nothing if the check fails. The check is called without a
    // null test, so a row with a string member must name one.
    std::string value = text;
    if (!row.textCheck(value)) return false;
    member = std::move(value);
    return true;
}

bool readValue(std::optional<std::uint32_t>& member, const std::string& text, const Row& row) {
    // A number always sets the optional; "no seed" cannot be read here, so settingsFromTexts skips
    // an empty seed text before it calls read. The row's bounds must lie within 32 unsigned bits.
    const auto v = parseInteger(text, static_cast<long long>(row.low), static_cast<long long>(row.high));
    if (v) member = static_cast<std::uint32_t>(*v);
    return v.has_value();
}

bool readValue(bool& member, const std::string& text, const Row&) {
    // The words are matched exactly, so "TRUE" is neither yes nor no and is refused.
    const bool yes = text == "true" || text == "1" || text == "yes" || text == "on";
    const bool no = text == "false" || text == "0" || text == "no" || text == "off";
    if (yes || no) member = yes;
    return yes || no;
}

// The shortest decimal text that reads back as value.
std::string exactText(double value) {
    // The longest %.17g text of a double has 24 characters, as in "-2.2250738585072014e-308", so
    // 32 bytes leave room for the final zero.
    char buffer[32];
    // Tries more digits until the text reads back equal: 0.1 stops at 6 digits as "0.1", since %g
    // drops trailing zeros, while 1/3 needs 16. 17 digits are enough for any finite double, so the
    // loop needs no failure case.
    for (int digits = 6; digits <= 17; digits++) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

std::string showValue(int v) { return std::to_string(v); }
std::string showValue(double v) { return exactText(v); }
std::string showValue(const std::vector<int>& v) { return structureText(v); }
std::string showValue(const std::string& v) { return v; }
// An unset seed shows as empty text, which the parameter header takes as "not set" and
// settingsFromTexts reads back as unset.
std::string showValue(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string showValue(bool v) { return v ? "true" : "false"; }

nlohmann::ordered_json jsonValue(int v) { return v; }
nlohmann::ordered_json jsonValue(double v) { return v; }
// The structure goes into JSON as one string such as "1-10-1", not as an array, so listings and
// summaries use the form that parseStructure reads.
nlohmann::ordered_json jsonValue(const std::vector<int>& v) { return structureText(v); }
nlohmann::ordered_json jsonValue(const std::string& v) { return v; }
nlohmann::ordered_json jsonValue(const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json jsonValue(bool v) { return v; }

// The table has one check column for three cases: nothing, a check function of a Text row, or the
// names of a Choice row. The extraOf overloads pick the field by the argument's type, so the row
// macro can fill both fields from that column and the unused one stays null.
struct Extra {
    TextCheck text = nullptr;
    const char* const* names = nullptr;
};
constexpr Extra extraOf(std::nullptr_t) { return {}; }
constexpr Extra extraOf(TextCheck f) { return {f, nullptr}; }
constexpr Extra extraOf(const char* const* names) { return {nullptr, names}; }

// The name of a cache variable: FFNN_ETA for the token FFNN_ETA, "" for a literal.
constexpr const char* variableOf(const char* token) { return token[0] == '"' ? "" : token; }

const std::vector<Row>& rows() {
#define FFNN_SETTING_ROW(kind, member, name, value, built, low, high, check, help, header, place, shown, scope, \
                         learn)                                                                              \
    Row{Kind::kind,                                                                                          \
        name,                                                                                                \
        value,                                                                                               \
        built,                                                                                               \
        variableOf(#built),                                                                                  \
        static_cast<double>(low),                                                                            \
        static_cast<double>(high),                                                                           \
        extraOf(check).text,                                                                                 \
        extraOf(check).names,                                                                                \
        help,                                                                                                \
        header,                                                                                              \
        place,                                                                                               \
        Shown::shown,                                                                                        \
        Scope::scope,                                                                                        \
        [](Settings& s, const std::string& text, const Row& row) { return readValue(s.member, text, row); }, \
        [](const Settings& s) { return showValue(s.member); },                                             \
        [](const Settings& s) { return jsonValue(s.member); },                                             \
        [](const Settings& a, const Settings& b) { return a.member == b.member; }},
    static const std::vector<Row> table = {FFNN_SETTINGS_TABLE(FFNN_SETTING_ROW)};
#undef FFNN_SETTING_ROW
    return table;
}

const Row* findRow(std::string name) {
    // The name is a copy, changed here so that the option spelling "batch-size" finds the row
    // "batch_size". Row names must therefore contain no '-'.
    for (char& c : name)
        if (c == '-') c = '_';
    for (const Row& r : rows())
        if (name == r.name) return &r;
    return nullptr;
}

// For names known to be in the table: the result is dereferenced untested, so a name that may be
// unknown goes through findRow, which returns null for it.
const Row& row(const char* name) { return *findRow(name); }

// A file that a run writes only when it is given (summary, events): empty is none.
bool isOptionalFile(const Row& r) {
    // Rows are recognised by the address of their check function. These checks refuse an empty
    // text themselves; it counts as "none" only because callers ask here first. A new check for an
    // optional file has to be added to this list.
    return r.kind == Kind::Text &&
           (r.textCheck == textNotEmpty || r.textCheck == eventsFile || r.textCheck == weightFileName);
}

// A text whose empty value means "not given" (no file, the memory limit's
// default): left out of config texts and null in --list-settings.
bool emptyIsUnset(const Row& r) { return isOptionalFile(r) || r.textCheck == memoryAmount; }

// What a row accepts, as its messages and --list-settings say it.
std::string acceptedText(const Row& r) {
    std::ostringstream s;
    switch (r.kind) {
        case Kind::Int:
        case Kind::Seed:
            s << "an integer from " << static_cast<long long>(r.low) << " to " << static_cast<long long>(r.high);
            break;
        case Kind::Real:
            // An infinite bound means no limit on that side and is put into words, so that the
            // message does not print "inf".
            if (r.low == -HUGE_VAL && r.high == HUGE_VAL)
                s << "a finite number";
            else if (r.high == HUGE_VAL)
                s << "a finite number >= " << r.low;
            else
                s << "a number >= " << r.low << " and < " << r.high;
            break;
        case Kind::Choice:
            // The separator depends on what follows: for 0 to 3, the values 0 and 1 are followed
            // by ", ", 2 by " or " and 3 by nothing, giving "0, 1, 2 or 3".
            for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++)
                s << v << (v + 1 == r.high ? " or " : v < r.high ? ", " : "");
            break;
        case Kind::Structure:
            s << "1, then hidden layers of at least 1 unit, then 1, joined by '-' (as 1-10-1)";
            break;
        case Kind::Text:
            // Chosen by the check's address as well. A check without a branch of its own, as
            // textNotEmpty, gets the last text, so a new kind of check needs a branch to be
            // described correctly.
            s << (r.textCheck == textWithoutSlash      ? "a text without '/'"
                  : r.textCheck == folderName          ? "a folder name that is not empty"
                  : r.textCheck == targetText          ? targetNameList()
                  : r.textCheck == onOrOff             ? "on or off"
                  : r.textCheck == eventsFile          ? "a file name that is not empty or '-'"
                  : r.textCheck == weightFileName      ? "a file name that is not empty, without control characters"
                  : r.textCheck == consoleEncodingName ? "shift_jis or utf-8"
                  : r.textCheck == memoryAmount
                      ? "a count of bytes from 1, or of KiB, MiB, GiB or TiB with the suffix K, M, G or T (as 512M)"
                      : "a file name that is not empty");
            break;
        case Kind::Flag:
            s << "true or false";
            break;
    }
    return s.str();
}

// The --help line of a row: a Choice row names its values.
std::string helpText(const Row& r) {
    std::string h = r.help;
    if (r.kind == Kind::Choice) {
        h += ":";
        // choiceNames is indexed by the value itself, not by its distance from low, so the array
        // must reach up to high. With values 0 and 1 named a and b the line ends in ": 0 a, 1 b".
        for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++)
            h += (v > r.low ? ", " : " ") + std::to_string(v) + " " + r.choiceNames[v];
    }
    return h;
}

// --- Messages ------------------------------------------------------------------------

// A value as a message shows it: in quotes, control characters escaped, at
// most about 80 characters.
std::string inQuotes(const std::string& text) {
    // The limit counts characters as shown, and an escape such as \x1b takes four, so the text can
    // end up to three over it. A plain text of 80 characters appears whole; one of 100 is cut to
    // 80 and followed by "...".
    const size_t limit = 80;
    std::string shown;
    for (size_t i = 0; i < text.size() && shown.size() < limit; i++) {
        // Unsigned, so that bytes of multi-byte characters are not taken for control characters
        // and pass unescaped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (shown.size() >= limit && text.size() > limit) shown += "...";
    return "'" + shown + "'";
}

class UsageError {
public:
    explicit UsageError(std::string message) : message(std::move(message)) {}
    std::string message;
};

// A value from outside and where it came from: "--eta" or "FILE: eta".
struct Given {
    const Row* row;
    std::string value;
    std::string where;
};

void apply(Settings& s, const Given& g) {
    if (!g.row->read(s, g.value, *g.row))
        throw UsageError(g.where + " " + inQuotes(g.value) + " is not accepted: expected " + acceptedText(*g.row));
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
        if (!seen.insert(option).second) throw UsageError(name + " is given twice");
        const bool takesValue = option->get_items_expected_min() > 0;
        if (!takesValue || equals != std::string::npos || i + 1 >= argc) continue;
        const std::string value = argv[++i];
        if (looksLikeOption(value))
            throw UsageError(name + " takes a value, and " + inQuotes(value) + " looks like an option (write " +
                             name + "=" + value + " to mean it)");
    }
}

// --- Config files -------------------------------------------------------------------

const off_t maxConfigBytes = 1 << 20;

// The whole file, when it is a regular file of at most 1 MiB; opened
// without blocking, so a FIFO or a device is refused at once.
std::string readConfigBytes(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw UsageError("--config " + inQuotes(path) + ": cannot read it: " + std::strerror(errno));
    struct stat st {};
    std::string text;
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_size > maxConfigBytes)
        problem = "larger than 1 MiB";
    else {
        text.resize(static_cast<size_t>(maxConfigBytes) + 1);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = std::string("read error: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (problem.empty() && got > static_cast<size_t>(maxConfigBytes)) problem = "larger than 1 MiB";
    }
    close(fd);
    if (!problem.empty()) throw UsageError("--config " + inQuotes(path) + ": cannot read it: " + problem);
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && isBlank(text[a])) a++;
    while (b > a && isBlank(text[b - 1])) b--;
    return text.substr(a, b - a);
}

// A quoted value from its opening quote at text[0]: "..." with the escapes
// \" \\ \n \r \t and \xHH, or '...' as it stands. Sets rest to what follows.
std::optional<std::string> unquote(const std::string& text, std::string& rest) {
    const char quote = text[0];
    std::string value;
    for (size_t i = 1; i < text.size(); i++) {
        const char c = text[i];
        if (c == quote) {
            rest = text.substr(i + 1);
            return value;
        }
        if (c != '\\' || quote == '\'') {
            value += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'x': {
                if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                    return std::nullopt;
                value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// The settings of a config file, in file order: one "name = value" a line
// (a name alone: "true"), '#' or ';' lines and text after '#' are comments,
// blank lines are skipped, a UTF-8 byte-order mark at the start too.
std::vector<Given> readConfigFile(const std::string& path) {
    std::string text = readConfigBytes(path);
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
    std::vector<Given> given;
    std::map<std::string, std::string> seen;  // row name -> the spelling that gave it
    std::string section;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trimmed(line);
        const std::string at = path + ":" + std::to_string(number) + ": ";
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trimmed(line.substr(1, line.size() - 2)) + ".";
            continue;
        }
        const size_t equals = line.find('=');
        std::string name = trimmed(line.substr(0, equals));
        std::string value = equals == std::string::npos ? "true" : trimmed(line.substr(equals + 1));
        const bool quoted = equals != std::string::npos && !value.empty() && (value[0] == '"' || value[0] == '\'');
        if (equals == std::string::npos) {
            name = trimmed(name.substr(0, name.find('#')));
        } else if (quoted) {
            std::string rest;
            const auto v = unquote(value, rest);
            rest = trimmed(rest);
            if (!v || !(rest.empty() || rest[0] == '#'))
                throw UsageError(at + name + " " + inQuotes(value) + " is not accepted: a quoted value must end " +
                                 "with its quote, then only a comment");
            value = *v;
        } else {
            value = trimmed(value.substr(0, value.find('#')));
        }
        const Row* r = section.empty() ? findRow(name) : nullptr;
        if (r == nullptr)
            throw UsageError(at + "unknown setting " + inQuotes(section + name) +
                             " (the names are the options' without '--', as batch_size or batch-size)");
        if (!quoted && value.find_first_of(" \t") != std::string::npos)
            throw UsageError(at + name + " " + inQuotes(value) + " is not accepted: expected one value, " +
                             acceptedText(*r) + " (quote a text with blanks)");
        const auto earlier = seen.find(r->name);
        if (earlier != seen.end())
            throw UsageError(at + name + " is given twice (first as " + earlier->second + ")");
        seen[r->name] = name;
        given.push_back({r, value, path + ": " + name});
    }
    return given;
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

// Shift_JIS text as UTF-8 (the header labels for --list-settings).
std::string utf8FromShiftJis(const std::string& sjis) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return sjis;
    std::string out(sjis.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(sjis.data());
    size_t inLeft = sjis.size(), outLeft = out.size();
    char* to = &out[0];
    const size_t rc = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return sjis;
    out.resize(out.size() - outLeft);
    return out;
}

// A text value as a config file writes it: in double quotes, with escapes.
std::string quotedText(const std::string& text) {
    std::string q = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\r') {
            q += "\\r";
        } else if (c == '\t') {
            q += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            q += escape;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// Settings from the built default texts, with some replaced by cache
// variable name ("FFNN_ETA" -> "abc"); problems collects what is refused.
Settings settingsFromTexts(const std::map<std::string, std::string>& replaced, std::vector<std::string>* problems) {
    // Members start at zero or empty, and a row that is skipped or refused keeps that value. The
    // loop goes on after a refusal, so one call collects the problems of all rows.
    Settings s;
    for (const Row& r : rows()) {
        // Rows built from a literal have an empty variable name, so a replacement under an FFNN_
        // name does not reach them and they use their built text.
        const auto found = replaced.find(r.builtVariable);
        const std::string text = found != replaced.end() ? found->second : std::string(r.builtText);
        // An empty seed, summary, event log or memory limit is unset.
        if (text.empty() && (r.kind == Kind::Seed || emptyIsUnset(r))) continue;
        // read stores the value as well as testing it, so it has to stay the left operand: it must
        // run even when no problems are collected.
        if (!r.read(s, text, r) && problems != nullptr)
            problems->push_back(std::string(*r.builtVariable ? r.builtVariable : r.name) + " " + inQuotes(text) +
                                " is not accepted: expected " + acceptedText(r));
    }
    // Compares two settings and so has to wait until the loop has read both. Equal bounds are
    // refused too: an x_min of 1 with an x_max of 1 is reported.
    if (problems != nullptr && !(s.x_min < s.x_max))
        problems->push_back("FFNN_X_MIN " + inQuotes(showValue(s.x_min)) + " is not accepted: expected a number "
                            "below FFNN_X_MAX, " + showValue(s.x_max));
    return s;
}

}  // namespace

// Without a problem list a refused built value goes unreported and its member stays zero or empty;
// builtSettingsProblems is what reveals it.
Settings builtSettings() { return settingsFromTexts({}, nullptr); }

std::uint64_t maxMemoryBytes(const Settings& s) {
    const auto given = parseMemory(s.max_memory);
    return given ? *given : halfThePhysicalMemory();
}

std::vector<std::string> builtSettingsProblems(const std::map<std::string, std::string>& replaced) {
    std::vector<std::string> problems;
    // Called only for the problems it collects; the settings it returns are dropped.
    settingsFromTexts(replaced, &problems);
    return problems;
}

std::vector<std::string> builtSettingsProblems() { return builtSettingsProblems({}); }

std::string settingsConfigText(const Settings& s) {
    std::ostringstream out;
    for (const Row& r : rows()) {
        const std::string value = r.show(s);
        if (r.kind == Kind::Seed && !s.seed) continue;
        if (emptyIsUnset(r) && value.empty()) continue;
        out << r.name << " = " << (r.kind == Kind::Text ? quotedText(value) : value) << '\n';
    }
    return out.str();
}

std::string settingsTableJson(const Settings& defaults) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Row& r : rows()) {
        nlohmann::ordered_json j;
        j["name"] = r.name;
        j["option"] = r.option();
        j["type"] = kindName(r.kind);
        // An unset seed, no file (summary, events, weights) and the memory limit's default are null.
        const bool none = emptyIsUnset(r) && r.show(defaults).empty();
        j["default"] = none ? nlohmann::ordered_json(nullptr) : r.toJson(defaults);
        j["accepted"] = acceptedText(r);
        j["help"] = helpText(r);
        j["header"] = r.header != nullptr ? nlohmann::ordered_json(utf8FromShiftJis(r.header)) : nullptr;
        j["summary"] = r.scope == Scope::Experiment;
        if (r.kind == Kind::Choice) {
            nlohmann::ordered_json choices = nlohmann::ordered_json::array();
            for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++)
                choices.push_back({{"value", v}, {"name", r.choiceNames[v]}});
            j["choices"] = choices;
        }
        // A learning coefficient: the rules that read it and the range a study searches.
        nlohmann::ordered_json readers = nlohmann::ordered_json::array();
        for (int rule = 0; rule < ruleCount; rule++)
            if (ruleReads(rule, r.name)) readers.push_back(rule);
        if (!readers.empty()) {
            j["rules"] = readers;
            nlohmann::ordered_json search = nullptr;
#define FFNN_SEARCH_RANGE_JSON(n, lo, hi, lg) \
    if (std::string_view(n) == r.name) search = {{"low", lo}, {"high", hi}, {"log", lg}};
            FFNN_SEARCH_RANGES(FFNN_SEARCH_RANGE_JSON)
#undef FFNN_SEARCH_RANGE_JSON
            j["search"] = search;
        }
        list.push_back(j);
    }
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// The parameter header's lines after the third, from the settings of the
// run and those it was built with.
std::string parameterHeaderLines(const Settings& s, const Settings& built) {
    std::vector<const Row*> placed;
    for (const Row& r : rows())
        if (r.header != nullptr) placed.push_back(&r);
    std::sort(placed.begin(), placed.end(), [](const Row* a, const Row* b) { return a->place < b->place; });
    std::ostringstream h;
    for (const Row* r : placed) {
        const bool show = r->shown == Shown::Always || (r->shown == Shown::IfChanged && !r->same(s, built)) ||
                          (r->shown == Shown::IfSet && !r->show(s).empty());
        if (!show) continue;
        h << r->header;
        // The header writes numbers as a stream does (six digits).
        const nlohmann::ordered_json j = r->toJson(s);
        if (r->kind == Kind::Real)
            h << j.get<double>();
        else if (j.is_string())
            h << j.get<std::string>();
        else
            h << j.dump();
        h << '\n';
    }
    return h.str();
}

nlohmann::ordered_json summarySettings(const Settings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const Row& r : rows())
        if (r.scope == Scope::Experiment) j[r.name] = r.toJson(s);
    return j;
}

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
            out << settingsTableJson(defaults) << std::flush;
            result.status = out ? 0 : 1;
            return result;
        }

        Settings s = defaults;
        std::optional<Given> xMin, xMax;  // where the range came from, when not from the build
        std::optional<Given> initWeights;
        auto take = [&](const Given& g) {
            apply(s, g);
            if (g.row == &row("x_min")) xMin = g;
            if (g.row == &row("x_max")) xMax = g;
            if (g.row == &row("init_weights")) initWeights = g;
        };
        if (config->count() > 0)
            for (const Given& g : readConfigFile(configPath)) take(g);
        for (size_t i = 0; i < table.size(); i++) {
            if (given[i]->count() == 0) continue;
            take({&table[i], table[i].kind == Kind::Flag ? showValue(flagValue[i]) : texts[i], table[i].option()});
        }
        checkTogether(s, xMin, xMax);
        checkInitWeights(s, initWeights);
        result.run = true;
        result.dryRun = dryRun;
        result.settings = std::move(s);
    } catch (const UsageError& e) {
        err << "ffnn: " << e.message << " (ffnn --help lists the options)" << std::endl;
        result.status = 2;
    }
    return result;
}
