// The built defaults pass the program's own checks, and the check names the
// cache variable of a value that a run would refuse: the build step
// (check_built_settings) runs the same function on the compiled-in values.
// The ensemble hands every Learn row of the table to each of its networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "ensemble/FFNNs.h"
#include "settings/Settings.h"
#include "settings/SettingsRows.h"

TEST(BuiltSettings, AreAcceptedAsBuilt) { EXPECT_EQ(builtSettingsProblems(), std::vector<std::string>{}); }

TEST(BuiltSettings, ARefusedValueNamesItsCacheVariable) {
    const std::string firstPastRules = std::to_string(ruleCount);
    const char* const ruleText = firstPastRules.c_str();
    const struct {
        const char* variable;
        const char* value;
        const char* named;  // the variable the message names
    } refused[] = {
        {"FFNN_ETA", "abc", "FFNN_ETA"},           {"FFNN_ETA", "-0.1", "FFNN_ETA"},
        {"FFNN_ETA", "0x10", "FFNN_ETA"},          {"FFNN_ETA", "1e999", "FFNN_ETA"},
        {"FFNN_WEIGHT_FACTOR", "", "FFNN_WEIGHT_FACTOR"}, {"FFNN_MU", "1", "FFNN_MU"},
        {"FFNN_TYPE_OF_LEARNING", ruleText, "FFNN_TYPE_OF_LEARNING"},
        {"FFNN_DELTA_ITERATIONS", "21474837", "FFNN_DELTA_ITERATIONS"},
        {"FFNN_BATCH_SIZE", "0", "FFNN_BATCH_SIZE"}, {"FFNN_MEAN_N", "1.5", "FFNN_MEAN_N"},
        {"FFNN_STRUCTURE", "2-10-1", "FFNN_STRUCTURE"}, {"FFNN_STRUCTURE", "1-1", "FFNN_STRUCTURE"},
        {"FFNN_X_MIN", "1", "FFNN_X_MIN"},         {"FFNN_POST_FILENAME", "a/b", "FFNN_POST_FILENAME"},
        {"FFNN_SEED", "4294967296", "FFNN_SEED"},  {"FFNN_SEED", "-1", "FFNN_SEED"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        const std::vector<std::string> problems = builtSettingsProblems({{c.variable, c.value}});
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind(c.named, 0), 0u) << problems[0];
    }
    const std::map<std::string, std::string> accepted[] = {
        {{"FFNN_ETA", "1e-3"}}, {{"FFNN_ETA", ".5"}}, {{"FFNN_X_MIN", "-1"}, {"FFNN_X_MAX", "+2.5"}},
        {{"FFNN_STRUCTURE", "1-4-3-1"}}, {{"FFNN_DELTA_ITERATIONS", "21474836"}},
        {{"FFNN_TYPE_OF_LEARNING", std::to_string(ruleCount - 1)}},
        {{"FFNN_POST_FILENAME", ""}}, {{"FFNN_SEED", ""}}, {{"FFNN_SEED", "4294967295"}}, {{"FFNN_MEAN_N", "01"}},
    };
    for (const auto& values : accepted) {
        SCOPED_TRACE(values.begin()->first + "=" + values.begin()->second);
        EXPECT_EQ(builtSettingsProblems(values), std::vector<std::string>{});
    }
}

namespace {

// A value of a learning setting unlike d: d + 1 for a count or a rule,
// d / 2 + 1/8 for a coefficient (valid wherever d is: for a decay in
// [0, 1) it stays there).
int unlike(int d) { return d + 1; }
double unlike(double d) { return 0.5 * d + 0.125; }

}  // namespace

// Each Learn row, given to the ensemble as a value that neither the
// networks' nor the ensemble's default is, is in every network after
// learnNetworks.
TEST(LearningSettings, EveryLearnRowReachesEveryNetwork) {
    const int units[] = {1, 3, 1};
    FFNNs ensemble(5, 3, units);
    const FFNN own;  // a network's defaults
    ensemble.iterations = 1;
    ensemble.printProgress = false;
    std::vector<std::function<void()>> checks;
    int handed = 0;
#define FFNN_LEARN_X(member)                                                                        \
    {                                                                                               \
        const auto value = unlike(own.member);                                                      \
        ASSERT_NE(value, own.member) << #member;                                                    \
        ASSERT_NE(value, ensemble.member) << #member ": the ensemble's default";                   \
        ensemble.member = value;                                                                    \
        handed++;                                                                                   \
        checks.push_back([&ensemble, value] {                                                       \
            for (int i = 0; i < ensemble.networkNum; i++)                                           \
                EXPECT_EQ(ensemble.networks[i].member, value) << #member " in network " << i;       \
        });                                                                                         \
    }
    FFNN_SETTINGS_TABLE(FFNN_LEARN_ROW)
#undef FFNN_LEARN_X
    ASSERT_GT(handed, 0);
    ASSERT_TRUE(isUpdateRule(ensemble.typeOfLearning));
    ensemble.learnNetworks();
    for (const auto& check : checks) check();
}

// The rows the networks read are the ones handed over: every coefficient an
// update rule reads (the rule registry's updateRuleCoefficients), and the
// batch size, the L1 penalty and the rule itself, which the training loop
// and the loss read. A row among them marked Kept (or Own) would leave each
// network with its own default.
TEST(LearningSettings, WhatTheNetworksReadIsHandedOver) {
    struct Row {
        std::string name;
        bool handed;
    };
#define FFNN_HANDED_OR_NOT(kind, member, name, value, built, low, high, check, help, header, shown, scope, learn) \
    Row{name, false FFNN_HANDED_##learn(|| true)},
    const Row rows[] = {FFNN_SETTINGS_TABLE(FFNN_HANDED_OR_NOT)};
#undef FFNN_HANDED_OR_NOT
    for (const Row& row : rows) {
        bool read = row.name == "batch_size" || row.name == "lambda" || row.name == "rule";
        for (int rule = 0; rule < ruleCount; rule++) read = read || ruleReads(rule, row.name.c_str());
        EXPECT_EQ(row.handed, read) << row.name;
    }
}

// Every coefficient of every rule is a learning setting with a range a study
// can search: low below high, a logarithmic range above 0, a linear one
// inside what the setting accepts, and the setting's built default inside it
// (the default point, a study's trial 0, needs no clipping). A rule without
// any coefficient, or one missing from the listing, fails here too.
TEST(LearningSettings, EveryRuleCoefficientHasARangeHoldingItsDefault) {
    using settings_detail::findRow;
    const Settings built = builtSettings();
    const nlohmann::json listing = nlohmann::json::parse(settingsTableJson(built));
    const nlohmann::json* rule = nullptr;
    for (const auto& row : listing)
        if (row["name"] == "rule") rule = &row;
    ASSERT_NE(rule, nullptr);
    ASSERT_EQ((*rule)["choices"].size(), static_cast<size_t>(ruleCount));
    const std::vector<std::string> members = {
#define FFNN_RULE_COEFFICIENT_NAME(member) #member,
        FFNN_RULE_COEFFICIENTS(FFNN_RULE_COEFFICIENT_NAME)
#undef FFNN_RULE_COEFFICIENT_NAME
    };
    const nlohmann::ordered_json defaults = summarySettings(built);
    for (int r = 0; r < ruleCount; r++) {
        SCOPED_TRACE(updateRuleNames[r]);
        const nlohmann::json& listed = (*rule)["choices"][r]["coefficients"];
        const RuleCoefficientList& list = ruleCoefficientRanges[r];
        ASSERT_GT(list.count, 0) << "a rule reads at least its learning rate";
        ASSERT_EQ(listed.size(), static_cast<size_t>(list.count));
        for (int k = 0; k < list.count; k++) {
            const RuleCoefficientRange& c = list.entries[k];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(listed[k]["name"], c.name);
            EXPECT_NE(std::find(members.begin(), members.end(), c.name), members.end()) << "no RuleCoefficients member";
            const settings_detail::Row* row = findRow(c.name);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->kind, settings_detail::Kind::Real);
            EXPECT_LT(c.low, c.high);
            EXPECT_TRUE(c.log ? c.low > 0 : c.low >= row->low) << "a range the setting accepts";
            EXPECT_TRUE(c.high < row->high || (row->high == HUGE_VAL && std::isfinite(c.high)));
            const double value = defaults.at(c.name).get<double>();
            EXPECT_GE(value, c.low) << "the built default lies in the range";
            EXPECT_LE(value, c.high) << "the built default lies in the range";
        }
    }
}
