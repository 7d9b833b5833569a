// The rows of SettingsTable.h as Row values: each kind's reading and
// showing, the checks of the Text rows, what a row accepts, and the
// settings this program was built with.
#include "settings/Settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "ExperimentConfig.h"
#include "base/Texts.h"
#include "problems/Problem.h"
#include "problems/Targets.h"
#include "settings/SettingsRows.h"

const char* programVersion() { return FFNN_VERSION; }

namespace settings_detail {

// --- The checks of the Text rows --------------------------------------------------

bool textWithoutSlash(std::string& text) { return text.find('/') == std::string::npos; }

// "runs/a/" names the folder "runs/a": the paths get one '/'.
bool folderName(std::string& text) {
    if (text.empty()) return false;
    const size_t last = text.find_last_not_of('/');
    text = last == std::string::npos ? "/" : text.substr(0, last + 1);
    return true;
}

bool textNotEmpty(std::string& text) { return !text.empty(); }

// A file name that the parameter header can hold on its line: not empty, no
// control characters.
bool weightFileName(std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool consoleEncodingName(std::string& text) { return text == "shift_jis" || text == "utf-8"; }

bool targetText(std::string& text) { return problems::targetTextAccepted(text); }

bool onOrOff(std::string& text) { return text == "on" || text == "off"; }

// Not "-": standard output carries the console.
bool eventsFile(std::string& text) { return !text.empty() && text != "-"; }

bool memoryAmount(std::string& text) { return parseMemory(text).has_value(); }

bool scheduleText(std::string& text) { return text.empty() || (text.compare(0, 8, "formula:") == 0 && text.size() > 8); }

// --- Reading and showing each kind --------------------------------------------------

bool readValue(int& member, const std::string& text, const Row& row) {
    const auto v = parseInteger(text, static_cast<long long>(row.low), static_cast<long long>(row.high));
    if (v) member = static_cast<int>(*v);
    return v.has_value();
}

bool readValue(double& member, const std::string& text, const Row& row) {
    const auto v = parseDecimal(text);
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
    std::string value = text;
    if (!row.textCheck(value)) return false;
    member = std::move(value);
    return true;
}

bool readValue(std::optional<std::uint32_t>& member, const std::string& text, const Row& row) {
    const auto v = parseInteger(text, static_cast<long long>(row.low), static_cast<long long>(row.high));
    if (v) member = static_cast<std::uint32_t>(*v);
    return v.has_value();
}

bool readValue(bool& member, const std::string& text, const Row&) {
    const bool yes = text == "true" || text == "1" || text == "yes" || text == "on";
    const bool no = text == "false" || text == "0" || text == "no" || text == "off";
    if (yes || no) member = yes;
    return yes || no;
}

// The shortest decimal text that reads back as value.
std::string exactText(double value) {
    char buffer[32];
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
std::string showValue(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string showValue(bool v) { return v ? "true" : "false"; }

nlohmann::ordered_json jsonValue(int v) { return v; }
nlohmann::ordered_json jsonValue(double v) { return v; }
nlohmann::ordered_json jsonValue(const std::vector<int>& v) { return structureText(v); }
nlohmann::ordered_json jsonValue(const std::string& v) { return v; }
nlohmann::ordered_json jsonValue(const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json jsonValue(bool v) { return v; }

struct Extra {
    TextCheck text = nullptr;
    const char* const* names = nullptr;
};
constexpr Extra extraOf(std::nullptr_t) { return {}; }
constexpr Extra extraOf(TextCheck f) { return {f, nullptr}; }
constexpr Extra extraOf(const char* const* names) { return {nullptr, names}; }

// A row's header label from its column: "##" + name + "：" for byName.
std::string labelOf(ByName, const char* name) { return std::string("##") + name + texts::headerLabelEnd; }
std::string labelOf(const char* label, const char*) { return label; }
std::string labelOf(std::nullptr_t, const char*) { return ""; }

// The name of a cache variable: FFNN_ETA for the token FFNN_ETA, "" for a literal.
constexpr const char* variableOf(const char* token) { return token[0] == '"' ? "" : token; }

const std::vector<Row>& rows() {
#define FFNN_SETTING_ROW(kind, member, name, value, built, low, high, check, help, header, shown, scope, learn) \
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
        labelOf(header, name),                                                                               \
        Shown::shown,                                                                                        \
        Scope::scope,                                                                                        \
        [](Settings& s, const std::string& text, const Row& row) { return readValue(s.member, text, row); }, \
        [](const Settings& s) { return showValue(s.member); },                                             \
        [](const Settings& s) { return jsonValue(s.member); },                                             \
        [](const Settings& a, const Settings& b) { return a.member == b.member; }},
    static const std::vector<Row> table = [] {
        std::vector<Row> t = {FFNN_SETTINGS_TABLE(FFNN_SETTING_ROW)};
        // The rule also takes a rule program, file:PATH (read and compiled by parseCommandLine).
        for (Row& r : t) {
            if (std::string(r.name) != "rule") continue;
            r.read = [](Settings& s, const std::string& text, const Row& row) {
                if (text.compare(0, 5, "file:") == 0) {
                    if (text.size() == 5) return false;
                    s.typeOfLearning = programRule;
                    s.rule_file = text.substr(5);
                    s.ruleProgram.reset();
                    return true;
                }
                if (!readValue(s.typeOfLearning, text, row)) return false;
                s.rule_file.clear();
                s.ruleProgram.reset();
                return true;
            };
            r.show = [](const Settings& s) {
                return s.rule_file.empty() ? showValue(s.typeOfLearning) : "file:" + s.rule_file;
            };
            r.toJson = [](const Settings& s) {
                return s.rule_file.empty() ? jsonValue(s.typeOfLearning) : jsonValue("file:" + s.rule_file);
            };
            r.same = [](const Settings& a, const Settings& b) {
                return a.typeOfLearning == b.typeOfLearning && a.rule_file == b.rule_file;
            };
        }
        return t;
    }();
#undef FFNN_SETTING_ROW
    return table;
}

const Row* findRow(std::string name) {
    for (char& c : name)
        if (c == '-') c = '_';
    for (const Row& r : rows())
        if (name == r.name) return &r;
    return nullptr;
}

const Row& row(const char* name) { return *findRow(name); }

// A file that a run writes only when it is given (summary, events): empty is none.
bool isOptionalFile(const Row& r) {
    return r.kind == Kind::Text &&
           (r.textCheck == textNotEmpty || r.textCheck == eventsFile || r.textCheck == weightFileName);
}

// A text whose empty value means "not given" (no file, the memory limit's
// default): left out of config texts and null in --list-settings.
bool emptyIsUnset(const Row& r) {
    return isOptionalFile(r) || r.textCheck == memoryAmount || r.textCheck == scheduleText;
}

// What a row accepts, as its messages and --list-settings say it.
std::string acceptedText(const Row& r) {
    std::ostringstream s;
    switch (r.kind) {
        case Kind::Int:
        case Kind::Seed:
            s << "an integer from " << static_cast<long long>(r.low) << " to " << static_cast<long long>(r.high);
            break;
        case Kind::Real:
            if (r.low == -HUGE_VAL && r.high == HUGE_VAL)
                s << "a finite number";
            else if (r.high == HUGE_VAL)
                s << "a finite number >= " << r.low;
            else
                s << "a number >= " << r.low << " and < " << r.high;
            break;
        case Kind::Choice:
            for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++)
                s << v << (v + 1 == r.high ? " or " : v < r.high ? ", " : "");
            if (r.choiceNames == updateRuleNames) s << ", or file:PATH (a rule program)";
            break;
        case Kind::Structure:
            s << "1, then hidden layers of at least 1 unit, then 1, joined by '-' (as 1-10-1)";
            break;
        case Kind::Text:
            s << (r.textCheck == textWithoutSlash      ? "a text without '/'"
                  : r.textCheck == folderName          ? "a folder name that is not empty"
                  : r.textCheck == targetText          ? "a built-in name (" + targetNameList() + "), formula:EXPR or data:FILE"
                  : r.textCheck == onOrOff             ? "on or off"
                  : r.textCheck == eventsFile          ? "a file name that is not empty or '-'"
                  : r.textCheck == weightFileName      ? "a file name that is not empty, without control characters"
                  : r.textCheck == consoleEncodingName ? "shift_jis or utf-8"
                  : r.textCheck == scheduleText        ? "formula:EXPR, a formula in t, T and stage"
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
        for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++)
            h += (v > r.low ? ", " : " ") + std::to_string(v) + " " + r.choiceNames[v];
    }
    return h;
}

// --- Messages ------------------------------------------------------------------------

// A value as a message shows it: in quotes, control characters escaped, at
// most about 80 characters.
std::string inQuotes(const std::string& text) {
    const size_t limit = 80;
    std::string shown;
    for (size_t i = 0; i < text.size() && shown.size() < limit; i++) {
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

}  // namespace settings_detail

namespace {

using namespace settings_detail;

// variable name ("FFNN_ETA" -> "abc"); problems collects what is refused.
Settings settingsFromTexts(const std::map<std::string, std::string>& replaced, std::vector<std::string>* problems) {
    Settings s;
    for (const Row& r : rows()) {
        const auto found = replaced.find(r.builtVariable);
        const std::string text = found != replaced.end() ? found->second : std::string(r.builtText);
        // An empty seed, summary, event log or memory limit is unset.
        if (text.empty() && (r.kind == Kind::Seed || emptyIsUnset(r))) continue;
        if (!r.read(s, text, r) && problems != nullptr)
            problems->push_back(std::string(*r.builtVariable ? r.builtVariable : r.name) + " " + inQuotes(text) +
                                " is not accepted: expected " + acceptedText(r));
    }
    if (problems != nullptr && !(s.x_min < s.x_max))
        problems->push_back("FFNN_X_MIN " + inQuotes(showValue(s.x_min)) + " is not accepted: expected a number "
                            "below FFNN_X_MAX, " + showValue(s.x_max));
    return s;
}

}  // namespace

using namespace settings_detail;

std::string headerLabel(const std::string& name) {
    const Row* r = findRow(name);
    return r != nullptr ? r->header : std::string();
}

language::Vocabulary scheduleVocabulary() {
    language::Vocabulary v;
    v.uniforms = {"t", "T", "stage"};
    return v;
}

std::vector<std::string> settingNames() {
    std::vector<std::string> names;
    for (const Row& r : rows()) names.push_back(r.name);
    return names;
}

Settings builtSettings() { return settingsFromTexts({}, nullptr); }

std::vector<std::string> builtSettingsProblems(const std::map<std::string, std::string>& replaced) {
    std::vector<std::string> problems;
    settingsFromTexts(replaced, &problems);
    return problems;
}

std::vector<std::string> builtSettingsProblems() { return builtSettingsProblems({}); }
