// The built defaults pass the program's own checks, and the check names the
// cache variable of a value that a run would refuse: the build step
// (check_built_settings) runs the same function on the compiled-in values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Settings.h"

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
