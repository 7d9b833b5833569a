// Rule programs through the short program: the built-in rules written as
// programs (rules/*.rule) give every number of their rules, at every kernel
// level; bad programs are refused before anything is created.
#include "settings_test_run.h"

namespace {

constexpr int programRuleNumber = 5;  // the rule number of a program's files
const std::string rulesDir = std::string(FFNN_SOURCE_DIR) + "/rules/";

// The kernel level FFNN_FORCE_ISA names for the runs in its scope ("" for the widest).
class ForcedLevel {
public:
    explicit ForcedLevel(const char* level) {
        if (*level) setenv("FFNN_FORCE_ISA", level, 1);
        else unsetenv("FFNN_FORCE_ISA");
    }
    ~ForcedLevel() { unsetenv("FFNN_FORCE_ISA"); }
};

// What a run gives, its rule's own number and name left out: the three
// files (a program's type5 names and header line read as the rule's, its
// ##rule_program line dropped), the console without the clock, and the
// summary without times, rule, program and paths.
struct Numbers {
    std::map<std::string, std::string> files;
    std::string console;
    json summary;
};

Numbers numbersOf(const Outcome& o, int rule) {
    Numbers n;
    const std::string program = baseName(programRuleNumber, "1-10-1", "_xx");
    for (const auto& [name, text] : o.after) {
        if (name.rfind("output/", 0) != 0 || text == "/") continue;
        std::string file = name;
        if (file.find(program) != std::string::npos)
            file.replace(file.find(program), program.size(), baseName(rule, "1-10-1", "_xx"));
        std::string kept;
        for (const std::string& line : lines(text)) {
            if (line.rfind("##rule_program" + colon, 0) == 0) continue;
            kept += (line == learning + std::to_string(programRuleNumber) ? learning + std::to_string(rule) : line) + "\n";
        }
        n.files[file] = kept;
    }
    for (const std::string& line : lines(o.out)) {
        const size_t loss = line.find("  Loss=");
        n.console += (loss != std::string::npos ? line.substr(loss) : line) + "\n";
    }
    const auto summary = o.after.find("s.json");
    n.summary = json::parse(summary != o.after.end() ? summary->second : std::string("{}"));
    for (const char* key : {"wall_seconds", "clock_ticks", "files", "rule_program"}) n.summary.erase(key);
    n.summary["build"].erase("started");
    n.summary["settings"].erase("rule");
    return n;
}

}  // namespace

// --- The built-in rules as programs ----------------------------------------------------------

struct BuiltInCase {
    const char* label;
    int rule;
    const char* file;
    std::vector<std::string> args;  // beyond the shared ones
};

void PrintTo(const BuiltInCase& c, std::ostream* os) { *os << c.label; }

class BuiltInAsProgram : public testing::TestWithParam<BuiltInCase> {};

TEST_P(BuiltInAsProgram, GivesEveryNumberOfTheRuleAtEveryKernelLevel) {
    const BuiltInCase& c = GetParam();
    int levelsRun = 0;
    for (const char* level : {"", "sse2", "avx2", "avx512"}) {
        SCOPED_TRACE(std::string("kernel level ") + (*level ? level : "chosen at start-up"));
        ForcedLevel forced(level);
        std::vector<std::string> shared = {"--seed", "3", "--mu", "0.6", "--rho", "0.3",
                                           "--summary", "s.json"};
        shared.insert(shared.end(), c.args.begin(), c.args.end());
        if (std::find(c.args.begin(), c.args.end(), "--stages") == c.args.end()) shared.insert(shared.end(), {"--stages", "30"});
        std::vector<std::string> builtIn = shared, program = shared;
        builtIn.insert(builtIn.end(), {"--rule", std::to_string(c.rule)});
        program.insert(program.end(), {"--rule", "file:" + rulesDir + c.file});
        const Outcome a = runShort({builtIn}), b = runShort({program});
        if (a.status == 2 && a.err.find("FFNN_FORCE_ISA") != std::string::npos) continue;  // a level not here
        levelsRun++;
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        const Numbers x = numbersOf(a, c.rule), y = numbersOf(b, c.rule);
        ASSERT_EQ(x.files.size(), 3u);
        EXPECT_EQ(x.files, y.files);
        EXPECT_EQ(x.console, y.console);
        EXPECT_EQ(x.summary.dump(1), y.summary.dump(1));
        EXPECT_FALSE(x.summary["diverged"].get<bool>());
    }
    EXPECT_GE(levelsRun, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BuiltInAsProgram,
    testing::Values(BuiltInCase{"Plain", 0, "plain.rule", {}}, BuiltInCase{"Momentum", 1, "momentum.rule", {}},
                    BuiltInCase{"AccumulatedSquare", 2, "accumulated-square.rule", {"--eta", "0.05"}},
                    BuiltInCase{"DecayingSquare", 3, "decaying-square.rule", {"--eta", "0.05"}},
                    BuiltInCase{"Adam", 4, "adam.rule", {"--eta", "0.003", "--beta1", "0.8"}},
                    // 1200 updates: 0.5^t underflows to 0 from t = 1075 on, and the corrections with it.
                    BuiltInCase{"AdamPastUnderflow", 4, "adam.rule",
                                {"--beta1", "0.5", "--beta2", "0.5", "--stages", "120", "--copy-half", "off"}}),
    [](const testing::TestParamInfo<BuiltInCase>& info) { return std::string(info.param.label); });

// --- Bad programs ----------------------------------------------------------------------------

struct BadProgram {
    const char* label;
    std::string text;     // written to bad.rule; empty: what prepare makes
    std::string message;  // the whole line on standard error
    std::function<void(const fs::path&)> prepare = {};
    std::string file = "bad.rule";
};

void PrintTo(const BadProgram& c, std::ostream* os) { *os << c.label; }

class BadPrograms : public testing::TestWithParam<BadProgram> {};

TEST_P(BadPrograms, AreRefusedInOneLineBeforeAnythingIsCreated) {
    const BadProgram& c = GetParam();
    const Outcome o = runShort({{"--rule", "file:" + c.file, "--summary", "s.json", "--events", "e.jsonl"},
                                [&](const fs::path& work) {
                                    if (!c.text.empty()) writeFile(work / "bad.rule", c.text);
                                    if (c.prepare) c.prepare(work);
                                }});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "ffnn: " + c.message + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.after, o.before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BadPrograms,
    testing::Values(
        BadProgram{"UnknownName", "w = w - eta * gg\n", "bad.rule:1:15: unknown name 'gg' (did you mean 'g'?)"},
        BadProgram{"UsedBeforeAssigned", "w = w - eta * s\ns = g\n",
                   "bad.rule:1:15: 's' is used before it is assigned"},
        BadProgram{"StateNeverAssigned", "state m\nw = w - eta * g\n", "bad.rule:1:7: state 'm' is never assigned"},
        BadProgram{"ParamWithoutRange", "param lr = 0.1\nw = w - lr * g\n",
                   "bad.rule:1:7: param 'lr' needs a range: param lr = DEFAULT in [LOW, HIGH]"},
        BadProgram{"DefaultOutsideItsRange", "param lr = 5 in [0, 1]\nw = w - lr * g\n",
                   "bad.rule:1:12: param 'lr': default 5 is outside [0, 1]"},
        BadProgram{"ParamNamedLikeASetting", "param stages = 1 in [0, 2]\nw = w - stages * g\n",
                   "bad.rule:1:7: 'stages' is reserved and cannot name a param"},
        BadProgram{"OutputNeverAssigned", "x = g\n", "bad.rule:2:1: the program never assigns 'w'"},
        BadProgram{"NormOfTheWeights", "w = w - eta * norm(w)\n", "bad.rule:1:15: 'norm' is a reduction: write norm(g)"},
        BadProgram{"LongerThan16KiB", "# " + std::string(16383, 'x') + "\nw = g\n",
                   "bad.rule:1:1: the program is longer than 16384 bytes"},
        BadProgram{"AFolder", "", "rules.d: cannot read it: not a regular file",
                   [](const fs::path& work) { fs::create_directory(work / "rules.d"); }, "rules.d"},
        BadProgram{"Missing", "", "missing.rule: cannot read it: No such file or directory", {}, "missing.rule"}),
    [](const testing::TestParamInfo<BadProgram>& info) { return std::string(info.param.label); });

// --- Params and the schedule -------------------------------------------------------------------

namespace {

// The data lines (no '#' line) of every file a run wrote, by name.
std::map<std::string, std::string> dataOfRun(const Outcome& o) {
    std::map<std::string, std::string> data;
    for (const auto& [name, text] : o.after) {
        if (name.rfind("output/", 0) != 0 || text == "/") continue;
        for (const std::string& line : lines(text))
            if (line.empty() || line[0] != '#') data[name] += line + "\n";
    }
    return data;
}

std::string lionWith(const std::string& lr) {
    std::string text = readFile(rulesDir + "lion.rule");
    const std::string from = "param lr = 1e-3";
    text.replace(text.find(from), from.size(), "param lr = " + lr);
    return text;
}

}  // namespace

TEST(RuleProgramParams, ReachTheArithmeticFromTheCommandLineAConfigFileAndTheDefault) {
    const std::vector<std::string> shared = {"--seed", "5", "--stages", "10", "--summary", "s.json"};
    auto withArgs = [&](std::vector<std::string> more) {
        more.insert(more.begin(), shared.begin(), shared.end());
        return more;
    };
    const Outcome byOption = runShort({withArgs({"--rule", "file:" + rulesDir + "lion.rule", "--param", "lr=0.004"})});
    const Outcome byConfig = runShort({withArgs({"--config", "c.cfg"}), [](const fs::path& work) {
                                           writeFile(work / "c.cfg", "rule = file:" + rulesDir + "lion.rule\nlr = 0.004\n");
                                       }});
    const Outcome byDefault = runShort({withArgs({"--rule", "file:lion4.rule"}), [](const fs::path& work) {
                                            writeFile(work / "lion4.rule", lionWith("0.004"));
                                        }});
    const Outcome unset = runShort({withArgs({"--rule", "file:" + rulesDir + "lion.rule"})});
    for (const Outcome* o : {&byOption, &byConfig, &byDefault, &unset}) ASSERT_EQ(o->status, 0) << o->err;
    EXPECT_EQ(dataOfRun(byOption), dataOfRun(byConfig));
    EXPECT_EQ(dataOfRun(byOption), dataOfRun(byDefault));
    EXPECT_NE(dataOfRun(byOption), dataOfRun(unset));
    // The summary holds the program whole, its hash and the value taken.
    const json s = json::parse(byOption.after.at("s.json"));
    EXPECT_EQ(s["settings"]["rule"], "file:" + rulesDir + "lion.rule");
    EXPECT_EQ(s["rule_program"]["name"], "lion");
    EXPECT_EQ(s["rule_program"]["text"], readFile(rulesDir + "lion.rule"));
    EXPECT_EQ(s["rule_program"]["params"]["lr"], 0.004);
    EXPECT_EQ(s["rule_program"]["params"]["b2"], 0.99);
    EXPECT_EQ(s["rule_program"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_NE(json::parse(byDefault.after.at("s.json"))["rule_program"]["sha256"], s["rule_program"]["sha256"]);
    // The header names the program after the twelve lines, with the hash.
    const std::vector<std::string> header = headerOf(byOption.after.at("output/" + baseName(5, "1-10-1", "_xx") + "_weight.txt"));
    EXPECT_TRUE(contains(header, learning + "5"));
    EXPECT_TRUE(contains(header, "##rule_program" + colon + "lion sha256:" + s["rule_program"]["sha256"].get<std::string>()));
}

TEST(RuleProgramParams, DryRunPrintsThemAndReadsBackTheSame) {
    const Outcome first = runShort({{"--rule", "file:" + rulesDir + "lion.rule", "--param", "wd=0.05", "--dry-run"}});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> shown = lines(first.out);
    EXPECT_TRUE(contains(shown, "rule = \"file:" + rulesDir + "lion.rule\""));
    EXPECT_TRUE(contains(shown, "wd = 0.05"));
    EXPECT_TRUE(contains(shown, "lr = 0.001"));
    const Outcome again = runShort({{"--config", "d.cfg", "--dry-run"},
                                    [&](const fs::path& work) { writeFile(work / "d.cfg", first.out); }});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
}

// The memory check counts a program's states (the estimate itself is
// checked against the heap in alloc_test) and names them.
TEST(RuleProgramMemory, TheRefusalNamesTheStates) {
    const Outcome o = runShort({{"--rule", "file:" + rulesDir + "adam.rule", "--max-memory", "64K"}});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--structure '1-10-1' with the 4 states of --rule 'file:" + rulesDir +
                         "adam.rule' needs about "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.after, o.before);
}

TEST(RuleProgramParams, TheListingGivesTheProgramAsARuleWithItsParams) {
    const Outcome o = runShort({{"--rule", "file:" + rulesDir + "lion.rule", "--list-settings"}});
    ASSERT_EQ(o.status, 0) << o.err;
    const json table = json::parse(o.out);
    const auto rule = std::find_if(table.begin(), table.end(), [](const json& r) { return r["name"] == "rule"; });
    ASSERT_NE(rule, table.end());
    const json& program = (*rule)["choices"].back();
    EXPECT_EQ(program["value"], "file:" + rulesDir + "lion.rule");
    EXPECT_EQ(program["name"], "lion");
    ASSERT_EQ(program["coefficients"].size(), 4u);
    EXPECT_EQ(program["coefficients"][0].dump(), R"({"name":"lr","low":1e-05,"high":0.1,"log":true,"default":0.001,"param":true})");
    EXPECT_EQ(program["coefficients"][3].dump(), R"({"name":"wd","low":0.0,"high":0.1,"log":false,"default":0.0,"param":true})");
}

// A program that reads a built-in rule's learning settings is searched in
// them as that rule is (the same ranges, rules/adam.rule as rule 4), its
// params after them; one that reads none lists its params alone.
TEST(RuleProgramParams, TheListingGivesTheLearningSettingsAProgramReadsWithTheRulesRanges) {
    struct Case {
        const char* file;
        int rule;                         // the built-in rule whose coefficients it reads, -1 for none
        std::vector<std::string> params;  // then these
    };
    const Case cases[] = {{"adam", 4, {}},
                          {"adamw", 4, {"wd"}},
                          {"nesterov", 1, {}},
                          {"plain", 0, {}},
                          {"decaying-square", 3, {}},
                          {"momentum-warmup-cosine", 1, {"warmup"}},
                          {"lion", -1, {"lr", "b1", "b2", "wd"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome o = runShort({{"--rule", "file:" + rulesDir + c.file + ".rule", "--list-settings"}});
        ASSERT_EQ(o.status, 0) << o.err;
        const json table = json::parse(o.out);
        const auto rule = std::find_if(table.begin(), table.end(), [](const json& r) { return r["name"] == "rule"; });
        ASSERT_NE(rule, table.end());
        json want = c.rule >= 0 ? (*rule)["choices"][c.rule]["coefficients"] : json::array();
        const json& listed = (*rule)["choices"].back()["coefficients"];
        ASSERT_EQ(listed.size(), want.size() + c.params.size()) << listed.dump();
        for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(listed[k], want[k]);
        for (size_t k = 0; k < c.params.size(); k++) {
            EXPECT_EQ(listed[want.size() + k]["name"], c.params[k]);
            EXPECT_EQ(listed[want.size() + k]["param"], true);
        }
    }
}

struct RefusedSetting {
    const char* label;
    std::vector<std::string> args;
    std::string message;  // standard error's line, "ffnn: " and the suffix aside
};

void PrintTo(const RefusedSetting& c, std::ostream* os) { *os << c.label; }

class RefusedParamsAndSchedules : public testing::TestWithParam<RefusedSetting> {};

TEST_P(RefusedParamsAndSchedules, AreUsageErrorsAndCreateNothing) {
    const RefusedSetting& c = GetParam();
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "LION") a = "file:" + rulesDir + "lion.rule";
    const Outcome o = runShort({args});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.substr(0, o.err.find(" (ffnn --help")), "ffnn: " + c.message + (o.err.find(" (ffnn --help") == std::string::npos ? "\n" : ""));
    EXPECT_EQ(o.after, o.before);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedParamsAndSchedules,
    testing::Values(
        RefusedSetting{"OutsideItsRange", {"--rule", "LION", "--param", "lr=0.5"},
                       "--param lr '0.5' is not accepted: expected a number from 1e-05 to 0.1 (the range " + rulesDir +
                           "lion.rule declares)"},
        RefusedSetting{"Undeclared", {"--rule", "LION", "--param", "beta=0.5"},
                       "--param beta is not accepted: the rule program " + rulesDir + "lion.rule declares lr, b1, b2, wd"},
        RefusedSetting{"WithoutAProgram", {"--param", "lr=0.5"},
                       "--param lr is not accepted: no rule program (--rule file:PATH) declares params"},
        RefusedSetting{"GivenTwice", {"--rule", "LION", "--param", "lr=0.01", "--param", "lr=0.02"},
                       "--param lr is given twice"},
        RefusedSetting{"NotNameValue", {"--rule", "LION", "--param", "lr"},
                       "--param 'lr' is not accepted: expected NAME=VALUE"},
        RefusedSetting{"ScheduleOfAnUnknownName", {"--eta-schedule", "formula:1 - x / T"},
                       "--eta-schedule formula:1:5: unknown name 'x' (known: T, e, pi, stage, t)"},
        RefusedSetting{"ScheduleWithoutFormula", {"--eta-schedule", "t / T"},
                       "--eta-schedule 't / T' is not accepted: expected formula:EXPR, a formula in t, T and stage"}),
    [](const testing::TestParamInfo<RefusedSetting>& info) { return std::string(info.param.label); });

TEST(EtaSchedule, MultipliesEtaAtEveryUpdate) {
    // 0.5 times 0.01 is 0.005 exactly: the schedule's product is the halved rate's.
    const std::vector<std::string> shared = {"--seed", "9", "--stages", "10", "--rule", "1"};
    std::vector<std::string> scheduled = shared, halved = shared;
    scheduled.insert(scheduled.end(), {"--eta-schedule", "formula:0.5"});
    halved.insert(halved.end(), {"--eta", "0.005"});
    const Outcome a = runShort({scheduled}), b = runShort({halved});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(dataOfRun(a), dataOfRun(b));
    // A schedule in t and T moves every update differently from a constant one.
    std::vector<std::string> decaying = shared;
    decaying.insert(decaying.end(), {"--eta-schedule", "formula:1 - (t - 1) / T"});
    const Outcome c = runShort({decaying}), d = runShort({shared});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(dataOfRun(c), dataOfRun(d));
    EXPECT_TRUE(contains(headerOf(c.after.at("output/" + baseName(1, "1-10-1", "_xx") + ".txt")),
                         "##eta_schedule" + colon + "formula:1 - (t - 1) / T"));
}
