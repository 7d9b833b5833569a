// A warm start from a weight file (--init-weights) and ffnn_eval on the
// files a run writes.
#include "settings_test_run.h"

namespace {

// --- A warm start from a weight file ------------------------------------------------------------

// Runs the short program in a working directory that holds weights as w.txt.
Outcome runWarm(const std::string& weights, std::vector<std::string> args) {
    args.insert(args.begin(), {"--init-weights", "w.txt"});
    return runShort({args, [&](const fs::path& work) { writeFile(work / "w.txt", weights); }});
}

const std::string weightFile = "output/" + defaultBase + "_weight.txt";
const std::string epochFile = "output/" + defaultBase + "_epoch.txt";
const std::string tableFile = "output/" + defaultBase + ".txt";

// The dump of a weight file: its lines from "#W" on.
std::string dumpOf(const std::string& text) { return text.substr(text.find("#W\n")); }

// With eta 0 the weights never move: the run's best weights are the file's,
// its weight file repeats the file's dump, and its function table is
// ffnn_eval's for that file. The header names the file.
TEST(WarmStart, EveryNetworkStartsFromTheFile) {
    const Outcome source = runShort({{"--seed", "5", "--delta-iterations", "20"}});
    ASSERT_EQ(source.status, 0) << source.err;
    const std::string weights = source.after.at(weightFile);
    const Outcome warm = runWarm(weights, {"--seed", "6", "--eta", "0", "--delta-iterations", "2"});
    ASSERT_EQ(warm.status, 0) << warm.err;
    EXPECT_EQ(dumpOf(warm.after.at(weightFile)), dumpOf(weights));
    for (const std::string& name : fileNames(defaultBase))
        EXPECT_TRUE(contains(headerOf(warm.after.at("output/" + name)), "##init_weights" + colon + "w.txt")) << name;
    const Outcome eval = run(FFNN_EVAL_PROGRAM, {{"w.txt"}, [&](const fs::path& w) { writeFile(w / "w.txt", weights); }});
    ASSERT_EQ(eval.status, 0) << eval.err;
    std::string table;
    for (const std::string& line : lines(warm.after.at(tableFile)))
        if (line[0] != '#') table += line + "\n";
    EXPECT_EQ(table, eval.out);
}

// Stage 0 of a warm start measures the file's weights: on the samples of
// the run that wrote them (the same seed, weights that training left as
// drawn and scaled), its losses are that run's to within the dump's six
// digits, and not those of the drawn weights.
TEST(WarmStart, StageZeroLossIsTheWeightFilesLoss) {
    const std::vector<std::string> common = {"--seed", "9", "--delta-iterations", "1"};
    std::vector<std::string> scaled = common;
    scaled.insert(scaled.end(), {"--eta", "0", "--weight-factor", "0.5"});
    const Outcome source = runShort({scaled});
    const Outcome drawn = runShort({common});
    ASSERT_EQ(source.status, 0) << source.err;
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const Outcome warm = runWarm(source.after.at(weightFile), common);
    ASSERT_EQ(warm.status, 0) << warm.err;
    const auto expected = dataOf(source.after.at(epochFile)).at(0), got = dataOf(warm.after.at(epochFile)).at(0),
               unwarmed = dataOf(drawn.after.at(epochFile)).at(0);
    ASSERT_EQ(got.size(), 6u);
    for (size_t k = 1; k < got.size(); k++) {
        EXPECT_NEAR(got[k], expected[k], 1e-4 * expected[k]) << "rank " << k - 1;
        EXPECT_GT(std::fabs(got[k] - unwarmed[k]), 1e-3 * unwarmed[k]) << "rank " << k - 1;
    }
}

// A file that does not fit the run is a usage error that names it; nothing
// is created.
TEST(WarmStart, RefusesAFileThatDoesNotFit) {
    const Outcome source = runShort({{"--seed", "5", "--delta-iterations", "1"}});
    ASSERT_EQ(source.status, 0) << source.err;
    const std::string weights = source.after.at(weightFile);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"another structure", weights, {"--structure", "1-5-1"}, "its network structure is '1-10-1', the run's"},
        {"missing bias line", weights.substr(0, weights.rfind('\n', weights.size() - 2) + 1), {}, "bias lines"},
        {"not a weight file", "1 2 3\n", {}, "neither a comment nor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runWarm(c.file, c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_EQ(o.err.rfind("ffnn: --init-weights 'w.txt'", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.words), std::string::npos) << o.err;
        EXPECT_EQ(o.after, o.before);
    }
    const Outcome missing = runShort({{"--init-weights", "none.txt"}});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("'none.txt': cannot read it: No such file"), std::string::npos) << missing.err;
}

// --- ffnn_eval on a run of other settings ---------------------------------------------------------

TEST(Eval, ReadsTheStructureAndRangeFromTheWeightFile) {
    const std::string base = baseName(1, "1-4-3-1", "_xx");
    std::string table, weights;
    const Outcome o = runShort({{"--seed", "8", "--delta-iterations", "3", "--structure", "1-4-3-1", "--rule", "1",
                                 "--x-min", "-1", "--x-max", "2"}});
    ASSERT_EQ(o.status, 0) << o.err;
    table = o.after.at("output/" + base + ".txt");
    weights = o.after.at("output/" + base + "_weight.txt");
    const Outcome e = run(FFNN_EVAL_PROGRAM, {{"w.txt"}, [&](const fs::path& w) { writeFile(w / "w.txt", weights); }});
    ASSERT_EQ(e.status, 0) << e.err;
    const auto expected = dataOf(table), got = dataOf(e.out);
    ASSERT_EQ(got.size(), 101u);
    ASSERT_EQ(expected.size(), 101u);
    EXPECT_EQ(got.front().at(0), -1.0);
    EXPECT_EQ(got.back().at(0), 2.0);
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].at(0), expected[k].at(0)) << k;
        EXPECT_NEAR(got[k].at(2), expected[k].at(2), 1e-4 * (1 + std::fabs(expected[k][2]))) << k;
    }
}

}  // namespace
