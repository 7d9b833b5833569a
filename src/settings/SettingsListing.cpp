// The settings as others read them: --list-settings' JSON, the parameter
// header's lines and the run summary's "settings" object.
#include <iconv.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string_view>

#include "base/Texts.h"
#include "problems/Targets.h"
#include "settings/Settings.h"
#include "settings/SettingsRows.h"

namespace {

using namespace settings_detail;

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

}  // namespace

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
        j["header"] = !r.header.empty() ? nlohmann::ordered_json(utf8FromShiftJis(r.header)) : nullptr;
        j["summary"] = r.scope == Scope::Experiment;
        if (r.kind == Kind::Choice) {
            nlohmann::ordered_json choices = nlohmann::ordered_json::array();
            for (long long v = static_cast<long long>(r.low); v <= static_cast<long long>(r.high); v++) {
                nlohmann::ordered_json choice = {{"value", v}, {"name", r.choiceNames[v]}};
                // A rule: the coefficients it reads and the ranges a study searches them in.
                if (r.choiceNames == updateRuleNames) {
                    nlohmann::ordered_json coefficients = nlohmann::ordered_json::array();
                    const RuleCoefficientList& list = ruleCoefficientRanges[v];
                    for (int k = 0; k < list.count; k++) {
                        const RuleCoefficientRange& c = list.entries[k];
                        coefficients.push_back({{"name", c.name}, {"low", c.low}, {"high", c.high}, {"log", c.log}});
                    }
                    choice["coefficients"] = coefficients;
                }
                choices.push_back(choice);
            }
            // A rule program given with --rule file:PATH: its coefficients are
            // the learning settings it reads, in the range of the first rule
            // that reads each, then its params in their declared ranges.
            if (r.choiceNames == updateRuleNames && defaults.ruleProgram != nullptr) {
                const RuleProgram& p = *defaults.ruleProgram;
                nlohmann::ordered_json coefficients = nlohmann::ordered_json::array();
#define FFNN_RULE_COEFFICIENT_NAME(member) #member,
                const char* const learning[] = {FFNN_RULE_COEFFICIENTS(FFNN_RULE_COEFFICIENT_NAME)};
#undef FFNN_RULE_COEFFICIENT_NAME
                for (const char* name : learning) {
                    const RuleCoefficientRange* c = coefficientRange(name);
                    if (c != nullptr && p.readsCoefficient(name))
                        coefficients.push_back({{"name", c->name}, {"low", c->low}, {"high", c->high}, {"log", c->log}});
                }
                for (size_t k = 0; k < p.params().size(); k++) {
                    const language::Param& c = p.params()[k];
                    coefficients.push_back({{"name", c.name}, {"low", c.low}, {"high", c.high}, {"log", c.logScale},
                                            {"default", p.paramValues[k]}, {"param", true}});
                }
                choices.push_back({{"value", "file:" + defaults.rule_file}, {"name", p.name()},
                                   {"sha256", p.sha256()}, {"coefficients", coefficients}});
            }
            j["choices"] = choices;
        }
        // The target: its built-in names (a formula or a data file besides).
        if (std::string_view(r.name) == "target") {
            nlohmann::ordered_json names = nlohmann::ordered_json::array();
            for (int t = 0; t < targetCount; t++) names.push_back(targetName(static_cast<Target>(t)));
            j["builtins"] = names;
        }
        // A learning coefficient: the rules that read it (their ranges are with the rule's choices).
        nlohmann::ordered_json readers = nlohmann::ordered_json::array();
        for (int rule = 0; rule < ruleCount; rule++)
            if (ruleReads(rule, r.name)) readers.push_back(rule);
        if (!readers.empty()) j["rules"] = readers;
        list.push_back(j);
    }
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// The parameter header's lines after the third, from the settings of the
// run and those it was built with.
std::string parameterHeaderLines(const Settings& s, const Settings& built) {
    // Lines 4 to 12 in the order of FFNN_HEADER_LINES, then a set seed, then the others in table order.
    static const std::vector<std::string> twelve = {FFNN_HEADER_LINES};
    auto place = [](const Row* r) {
        const auto line = std::find(twelve.begin(), twelve.end(), r->name);
        return line != twelve.end() ? line - twelve.begin()
                                    : static_cast<std::ptrdiff_t>(twelve.size()) + (r->shown == Shown::IfSet ? 0 : 1);
    };
    std::vector<const Row*> placed;
    for (const Row& r : rows())
        if (!r.header.empty()) placed.push_back(&r);
    std::stable_sort(placed.begin(), placed.end(), [&](const Row* a, const Row* b) { return place(a) < place(b); });
    std::ostringstream h;
    for (const Row* r : placed) {
        const bool show = r->shown == Shown::Always || (r->shown == Shown::IfChanged && !r->same(s, built)) ||
                          (r->shown == Shown::IfSet && !r->show(s).empty());
        if (!show) continue;
        h << r->header;
        // The header writes numbers as a stream does (six digits).
        const nlohmann::ordered_json j = r->toJson(s);
        if (r->kind == Kind::Choice)
            h << s.typeOfLearning;  // a rule program's number too (programRule); its name on a line of its own
        else if (r->kind == Kind::Real)
            h << j.get<double>();
        else if (j.is_string())
            h << j.get<std::string>();
        else
            h << j.dump();
        h << '\n';
    }
    // A rule program: its name and the SHA-256 of its text, which the summary holds whole.
    if (s.typeOfLearning == programRule && s.ruleProgram != nullptr) {
        // The file's stem on one line: a control character in it is shown as '?'.
        std::string name = s.ruleProgram->name();
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        h << "##rule_program" << texts::headerLabelEnd << name << " sha256:" << s.ruleProgram->sha256() << '\n';
    }
    return h.str();
}

nlohmann::ordered_json summarySettings(const Settings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const Row& r : rows())
        if (r.scope == Scope::Experiment) j[r.name] = r.toJson(s);
    return j;
}
