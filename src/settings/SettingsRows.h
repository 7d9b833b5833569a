// The settings' private parts, shared by the files that expand the rows of
// SettingsTable.h: Settings.cpp (the rows, their checks and the built
// defaults), SettingsNumbers.cpp (the number grammar and memory amounts),
// ConfigFile.cpp (the config-file reader and writer), CommandLine.cpp (the
// options, their messages and did-you-mean) and SettingsListing.cpp
// (--list-settings, the parameter header's lines, the summary's settings).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "settings/Settings.h"

namespace settings_detail {

// --- The rows ----------------------------------------------------------------------

enum class Kind { Int, Real, Choice, Structure, Text, Seed, Flag };
enum class Shown { Always, IfChanged, IfSet, Never };
enum class Scope { Experiment, Run };

using TextCheck = bool (*)(std::string&);

// The header column's value for a label that is the row's name, "##name：".
struct ByName {};
constexpr ByName byName{};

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
    std::string header;  // the parameter header's label in Shift_JIS, "" for none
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

// Every row of FFNN_SETTINGS_TABLE, in table order.
const std::vector<Row>& rows();
// The row of a name, '-' or '_' between its words; nullptr when none.
const Row* findRow(std::string name);
// The row of a name that is in the table.
const Row& row(const char* name);
// A file that a run writes only when it is given (summary, events): empty is none.
bool isOptionalFile(const Row& r);
// A text whose empty value means "not given" (no file, the memory limit's
// default): left out of config texts and null in --list-settings.
bool emptyIsUnset(const Row& r);
// What a row accepts, as its messages and --list-settings say it.
std::string acceptedText(const Row& r);
// The --help line of a row: a Choice row names its values.
std::string helpText(const Row& r);
// The check of max_memory's text.
bool memoryAmount(std::string& text);
// The check of eta_schedule's text: empty (none) or formula:EXPR (compiled by parseCommandLine).
bool scheduleText(std::string& text);

// A member's value as the text that its row reads back.
std::string showValue(double v);
std::string showValue(bool v);

// A value as a message shows it: in quotes, control characters escaped, at
// most about 80 characters.
std::string inQuotes(const std::string& text);

class UsageError {
public:
    // bare: the message is the whole line after "ffnn: " (a rule program's FILE:LINE:COL: ...).
    explicit UsageError(std::string message, bool bare = false) : message(std::move(message)), bare(bare) {}
    std::string message;
    bool bare;
};

// A value from outside and where it came from: "--eta" or "FILE: eta".
struct Given {
    const Row* row;  // nullptr: a name of no setting, maybe a rule program's param
    std::string value;
    std::string where;
    std::string name = "";     // row nullptr: the name as given
    std::string refusal = "";  // row nullptr: the message when no program declares the name
};

// An amount of memory: a decimal count of bytes, or of KiB, MiB, GiB or TiB
// with the suffix K, M, G or T; at least 1 and below 2^63.
std::optional<std::uint64_t> parseMemory(const std::string& text);
// Half the machine's physical memory.
std::uint64_t halfThePhysicalMemory();

// The settings of a config file, in file order (ConfigFile.cpp).
std::vector<Given> readConfigFile(const std::string& path);

}  // namespace settings_detail
