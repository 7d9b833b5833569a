// Every option through the short program: where each setting shows (the
// header, the base name, the summary), --output, --quiet, --help and
// --version, the values that are refused and --dry-run's checks.
#include "settings_test_run.h"

namespace {

// --- Every option shows up where it should ---------------------------------------------------

struct OptionCase {
    const char* name;
    std::vector<std::string> args;  // after --config base.cfg --summary s.json
    std::string headerLine;         // a line every file's header holds
    std::string base;               // the base name of the three files
    const char* key;                // the summary's settings entry (or top-level key with '/')
    json value;                     // its value
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }


class Option : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Option, ShowsInTheHeaderTheBaseNameAndTheSummary) {
    const OptionCase& c = GetParam();
    std::vector<std::string> args = {"--config", "base.cfg", "--summary", "s.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runShort({args, writeBaseConfig});
    ASSERT_EQ(o.status, 0) << o.err;

    Tree expected = o.before;
    expected["output"] = "/";
    expected["s.json"] = "";
    for (const std::string& name : fileNames(c.base)) expected["output/" + name] = "";
    std::vector<std::string> written, wanted;
    for (const auto& entry : o.after) written.push_back(entry.first);
    for (const auto& entry : expected) wanted.push_back(entry.first);
    ASSERT_EQ(written, wanted) << "the three files in output/ and the summary, nothing else";

    for (const std::string& name : fileNames(c.base)) {
        const std::vector<std::string> header = headerOf(o.after.at("output/" + name));
        EXPECT_TRUE(contains(header, c.headerLine)) << name << " lacks " << c.headerLine;
        EXPECT_EQ(header, headerOf(o.after.at("output/" + fileNames(c.base)[0]))) << name << ": the headers differ";
    }
    EXPECT_EQ(dataOf(o.after.at("output/" + c.base + "_epoch.txt")).size(), 101u);

    const json summary = json::parse(o.after.at("s.json"));
    const std::string key = c.key;
    const json& found = key[0] == '/' ? summary[key.substr(1)] : summary["settings"][key];
    EXPECT_EQ(found, c.value) << key;

    // One line on standard error names the three files.
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 1u) << o.err;
    for (const std::string& name : fileNames(c.base))
        EXPECT_NE(err[0].find("output/" + name), std::string::npos) << err[0];
}

INSTANTIATE_TEST_SUITE_P(
    EachSetting, Option,
    ::testing::Values(
        OptionCase{"DeltaIterations", {"--delta-iterations", "2"}, "##delta_iterations" + colon + "2", defaultBase,
                   "delta_iterations", 2},
        OptionCase{"BatchSize", {"--batch-size", "7"}, batch + "7", defaultBase, "batch_size", 7},
        OptionCase{"Eta", {"--eta", "0.05"}, "##eta" + colon + "0.05", defaultBase, "eta", 0.05},
        OptionCase{"Mu", {"--mu", "0.25"}, "##mu" + colon + "0.25", defaultBase, "mu", 0.25},
        OptionCase{"Rho", {"--rho=0.5"}, "##rho" + colon + "0.5", defaultBase, "rho", 0.5},
        OptionCase{"Lambda", {"--lambda", "1e-05"}, "##lambda" + colon + "1e-05", defaultBase, "lambda", 1e-5},
        OptionCase{"Rule", {"--rule", "3"}, learning + "3", baseName(3, "1-10-1", "_xx"), "rule", 3},
        OptionCase{"WeightFactor", {"--weight-factor", "0.5"}, "##weightFactor" + colon + "0.5", defaultBase,
                   "weight_factor", 0.5},
        OptionCase{"BiasFactor", {"--bias-factor", "2"}, "##biasFactor" + colon + "2", defaultBase, "bias_factor", 2.0},
        OptionCase{"Structure", {"--structure", "1-4-3-1"}, units + "1-4-3-1", baseName(0, "1-4-3-1", "_xx"),
                   "structure", "1-4-3-1"},
        OptionCase{"MeanN", {"--mean-n", "20"}, "##mean_n" + colon + "20", defaultBase, "mean_n", 20},
        OptionCase{"XMin", {"--x-min", "-1"}, "##x_min" + colon + "-1", defaultBase, "x_min", -1.0},
        OptionCase{"XMax", {"--x-max", "2.5"}, "##x_max" + colon + "2.5", defaultBase, "x_max", 2.5},
        OptionCase{"PostFilename", {"--post-filename", "_eta"}, units + "1-10-1", baseName(0, "1-10-1", "_eta"),
                   "post_filename", "_eta"},
        OptionCase{"Seed", {"--seed", "4294967295"}, "##seed" + colon + "4294967295", defaultBase, "/seed",
                   4294967295u},
        OptionCase{"ConfigValueKept", {}, "##delta_iterations" + colon + "1", defaultBase, "mean_n", 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, OutputKeepsTwoExperimentsApart) {
    const auto prepare = [](const fs::path& work) { fs::create_directory(work / "runs"); };
    Tree tree;
    // Two runs that would share the base name, each into its own folder of one directory.
    std::string first;
    for (const char* eta : {"0.01", "0.05"}) {
        const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--eta", eta, "--output",
                                     std::string("runs/eta") + eta},
                                    [&](const fs::path& work) {
                                        prepare(work);
                                        for (const auto& [name, text] : tree)
                                            if (text == "/") fs::create_directories(work / name);
                                            else writeFile(work / name, text);
                                    }});
        ASSERT_EQ(o.status, 0) << o.err;
        Tree grown = o.before;
        const std::string folder = std::string("runs/eta") + eta;
        grown[folder] = "/";
        for (const std::string& name : fileNames(defaultBase)) grown[folder + "/" + name] = o.after.at(folder + "/" + name);
        EXPECT_EQ(o.after, grown) << "files outside " << folder;
        tree = o.after;
    }
    EXPECT_TRUE(contains(headerOf(tree.at("runs/eta0.01/" + defaultBase + ".txt")), "##eta" + colon + "0.01"));
    EXPECT_TRUE(contains(headerOf(tree.at("runs/eta0.05/" + defaultBase + ".txt")), "##eta" + colon + "0.05"));
}

TEST(Options, QuietKeepsOnlyTheClosingSummary) {
    const Outcome o = runShort({{"--quiet", "--delta-iterations", "1", "--seed", "1"}});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> out = lines(o.out);
    ASSERT_EQ(out.size(), 2u) << o.out;
    EXPECT_EQ(out[0].rfind("\x8c\x76\x8e\x5a\x8e\x9e\x8a\xd4\x81\x46", 0), 0u) << out[0];  // 計算時間：
    EXPECT_EQ(out[1], "finish");
}

TEST(Options, HelpAndVersionExitZeroAndCreateNothing) {
    const Outcome help = runShort({{"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Every setting's option (from --list-settings) and the program's own.
    std::vector<std::string> options = {"--config", "--version", "--help", "--list-settings", "--dry-run"};
    for (const json& row : listSettings()) options.push_back(row["option"]);
    for (const std::string& option : options) EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find("delta-iterations = 10"), std::string::npos) << "the build's defaults";
    EXPECT_EQ(help.after, help.before);

    const Outcome version = runShort({{"--version"}});
    EXPECT_EQ(version.status, 0);
    // "ffnn 1.1.0 (commit C, LEVEL)": the commit, then the kernel level chosen.
    const std::string versionStart = "ffnn 1.1.0 (commit ";
    bool endsWithALevel = false;
    for (const std::string level : {"sse2", "avx2", "avx512"}) {
        const std::string end = ", " + level + ")\n";
        endsWithALevel |= version.out.size() > versionStart.size() + end.size() &&
                          version.out.compare(version.out.size() - end.size(), end.size(), end) == 0;
    }
    EXPECT_EQ(version.out.compare(0, versionStart.size(), versionStart), 0) << version.out;
    EXPECT_TRUE(endsWithALevel) << version.out;
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.after, version.before);
}

// --- Values that are refused ------------------------------------------------------------------

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    std::string config;                 // contents of bad.cfg, when args name it
    std::vector<std::string> mentions;  // words the message holds
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadValue : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadValue, IsOneLineWithStatusTwoAndTouchesNothing) {
    const BadCase& c = GetParam();
    const Outcome o = runShort({c.args, [&](const fs::path& work) {
                                    // An earlier run's folder, which must stay as it is.
                                    fs::create_directory(work / "output");
                                    writeFile(work / "output" / (defaultBase + ".txt"), "an earlier table\n");
                                    if (!c.config.empty()) writeFile(work / "bad.cfg", c.config);
                                }});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 1u) << o.err;
    EXPECT_EQ(err[0].rfind("ffnn: ", 0), 0u) << err[0];
    for (const std::string& word : c.mentions) EXPECT_NE(err[0].find(word), std::string::npos) << err[0];
    EXPECT_EQ(o.after, o.before) << "the working directory changed";
}

INSTANTIATE_TEST_SUITE_P(
    EachClass, BadValue,
    ::testing::Values(
        BadCase{"EtaNotANumber", {"--eta", "abc"}, "", {"--eta", "'abc'", ">= 0"}},
        BadCase{"EtaNegative", {"--eta", "-0.1"}, "", {"--eta", "'-0.1'"}},
        BadCase{"EtaInfinite", {"--eta", "inf"}, "", {"--eta", "'inf'", "finite"}},
        BadCase{"LambdaNaN", {"--lambda", "nan"}, "", {"--lambda", "'nan'"}},
        BadCase{"EtaHexadecimal", {"--eta", "0x10"}, "", {"--eta", "'0x10'"}},
        BadCase{"EtaHexadecimalFloat", {"--eta", "0x1p-4"}, "", {"--eta", "'0x1p-4'"}},
        BadCase{"EtaUnderflow", {"--eta", "1e-400"}, "", {"--eta", "'1e-400'"}},
        BadCase{"EtaInfinity", {"--eta", "infinity"}, "", {"--eta", "'infinity'"}},
        BadCase{"EtaLeadingBlank", {"--eta", " 1"}, "", {"--eta", "' 1'"}},
        BadCase{"SeedHexadecimal", {"--seed", "0x10"}, "", {"--seed", "'0x10'"}},
        BadCase{"ConfigHexadecimal", {"--config", "bad.cfg"}, "mu = 0x0.8\n", {"bad.cfg", "mu", "'0x0.8'"}},
        BadCase{"ConfigUnderflow", {"--config", "bad.cfg"}, "lambda = 1e-400\n", {"bad.cfg", "lambda", "'1e-400'"}},
        BadCase{"ConfigTwiceInTwoSpellings", {"--config", "bad.cfg"}, "mean_n = 5\nmean-n = 6\n", {"bad.cfg", "twice"}},
        BadCase{"WeightFactorNegative", {"--weight-factor", "-1"}, "", {"--weight-factor", "'-1'"}},
        BadCase{"BiasFactorTrailingText", {"--bias-factor", "1x"}, "", {"--bias-factor", "'1x'"}},
        BadCase{"MuOne", {"--mu", "1"}, "", {"--mu", "'1'", "< 1"}},
        BadCase{"RhoNegative", {"--rho", "-0.5"}, "", {"--rho", "'-0.5'"}},
        BadCase{"RuleBelowZero", {"--rule", "-1"}, "", {"--rule", "'-1'"}},
        BadCase{"BatchSizeZero", {"--batch-size", "0"}, "", {"--batch-size", "'0'", "from 1"}},
        BadCase{"BatchSizeFraction", {"--batch-size", "2.5"}, "", {"--batch-size", "'2.5'"}},
        BadCase{"DeltaIterationsZero", {"--delta-iterations", "0"}, "", {"--delta-iterations", "'0'"}},
        BadCase{"DeltaIterationsOverflow", {"--delta-iterations", "30000000"}, "", {"--delta-iterations", "21474836"}},
        // The first value whose 100 stages of epochs no longer count in an int.
        BadCase{"DeltaIterationsFirstPastTheBound", {"--delta-iterations", "21474837"}, "",
                {"--delta-iterations", "'21474837'", "from 1 to 21474836"}},
        BadCase{"MeanNZero", {"--mean-n", "0"}, "", {"--mean-n", "'0'"}},
        BadCase{"TwoInputs", {"--structure", "2-10-1"}, "", {"--structure", "'2-10-1'", "1-10-1"}},
        BadCase{"NoHiddenLayer", {"--structure", "1-1"}, "", {"--structure", "'1-1'"}},
        BadCase{"EmptyHiddenLayer", {"--structure", "1-0-1"}, "", {"--structure", "'1-0-1'"}},
        BadCase{"StructureTrailingDash", {"--structure", "1-10-1-"}, "", {"--structure"}},
        BadCase{"XMinNotBelowXMax", {"--x-min", "1"}, "", {"--x-min", "'1'", "below x-max"}},
        BadCase{"XMaxBelowXMin", {"--x-max", "-1"}, "", {"--x-max", "'-1'", "above x-min"}},
        BadCase{"SeedTooLarge", {"--seed", "4294967296"}, "", {"--seed", "'4294967296'", "4294967295"}},
        BadCase{"SeedNegative", {"--seed", "-1"}, "", {"--seed", "'-1'"}},
        BadCase{"SuffixWithSlash", {"--post-filename", "a/b"}, "", {"--post-filename", "'a/b'"}},
        BadCase{"EmptyOutput", {"--output="}, "", {"--output"}},
        BadCase{"ValueMissing", {"--eta"}, "", {"--eta"}},
        BadCase{"UnknownOption", {"--etaa", "0.1"}, "", {"unknown option '--etaa'; did you mean '--eta'?"}},
        BadCase{"UnknownOptionWithValue", {"--outptu=d"}, "", {"unknown option '--outptu'; did you mean '--output'?"}},
        BadCase{"ValueLooksLikeAnOption", {"--output", "--quiet"}, "",
                {"--output takes a value, and '--quiet' looks like an option", "--output=--quiet"}},
        BadCase{"ValueLooksLikeAShortOption", {"--post-filename", "-x"}, "", {"--post-filename", "'-x'"}},
        BadCase{"OptionTwice", {"--eta", "0.1", "--eta", "0.2"}, "", {"--eta is given twice"}},
        BadCase{"OptionTwiceInTwoForms", {"--eta=0.1", "--eta", "0.2"}, "", {"--eta is given twice"}},
        BadCase{"FlagTwice", {"--quiet", "--quiet"}, "", {"--quiet is given twice"}},
        BadCase{"Argument", {"run"}, "", {"'run'"}},
        BadCase{"ConfigMissing", {"--config", "none.cfg"}, "", {"--config", "'none.cfg'"}},
        BadCase{"ConfigUnknownName", {"--config", "bad.cfg"}, "eta = 0.1\netta = 0.2\n", {"bad.cfg", "'etta'"}},
        BadCase{"ConfigBadValue", {"--config", "bad.cfg"}, "batch_size = ten\n", {"bad.cfg", "batch_size", "'ten'"}},
        BadCase{"ConfigBadValueOverridden", {"--config", "bad.cfg", "--rule", "1"}, "rule = 9\n",
                {"bad.cfg", "rule", "'9'"}},
        BadCase{"ConfigTwoValues", {"--config", "bad.cfg"}, "eta = 0.1 0.2\n", {"bad.cfg", "eta"}},
        BadCase{"ConfigSection", {"--config", "bad.cfg"}, "[run]\neta = 0.1\n", {"bad.cfg", "'run.eta'"}},
        BadCase{"ConfigRangeAcrossFileAndLine", {"--config", "bad.cfg", "--x-max", "0.5"}, "x_min = 0.75\n",
                {"bad.cfg: x_min", "'0.75'", "below x-max"}},
        // Found before anything is created, not after the run.
        BadCase{"SummaryInAMissingFolder", {"--summary", "missing/s.json"}, "", {"--summary 'missing/s.json'", "'missing'", "does not exist"}},
        BadCase{"SummaryIsTheWeightFile", {"--summary", "output/" + defaultBase + "_weight.txt"}, "",
                {"--summary", "one of the run's own files"}},
        BadCase{"SummaryIsTheTableInAnotherSpelling", {"--summary", "./output/../output/" + defaultBase + ".txt"}, "",
                {"--summary", "one of the run's own files"}},
        BadCase{"SummaryIsAFolder", {"--summary", "output"}, "", {"--summary", "is a directory"}},
        BadCase{"PostFilenameTooLong", {"--post-filename", std::string(240, 'x')}, "",
                {"--post-filename", "too long", "at most 246"}},
        BadCase{"StructureNeedsTooMuchMemory", {"--structure", "1-1000000-1"}, "",
                {"--structure '1-1000000-1'", "GiB", "--max-memory"}},
        BadCase{"MemoryLimitBelowTheDefaultNetworks", {"--max-memory", "64K"}, "",
                {"--structure '1-10-1'", "KiB", "--max-memory 64 KiB"}},
        BadCase{"MaxMemoryUnknownUnit", {"--max-memory", "12Q"}, "", {"--max-memory", "'12Q'", "K, M, G or T"}},
        BadCase{"MaxMemoryZero", {"--max-memory", "0"}, "", {"--max-memory", "'0'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that begins with '-' is the option's with '=', and a negative
// number is one either way.
TEST(Options, ValuesBeginningWithADash) {
    const Outcome o = runShort({{"--output=--quiet", "--x-min", "-1", "--x-max", "-.5", "--seed", "1", "--quiet"}});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.after.count("--quiet/" + defaultBase + ".txt"), 1u);
    EXPECT_TRUE(contains(headerOf(o.after.at("--quiet/" + defaultBase + ".txt")), "##x_min" + colon + "-1"));
}

// --dry-run refuses what a run would refuse before creating anything.
TEST(DryRun, MakesTheRunsPathAndMemoryChecks) {
    const std::vector<std::vector<std::string>> refused = {
        {"--summary", "missing/s.json"},
        {"--summary", "output/" + defaultBase + "_weight.txt"},
        {"--post-filename", std::string(240, 'x')},
        {"--structure", "1-1000000-1"}};
    for (std::vector<std::string> args : refused) {
        const std::string given = args[0];
        args.insert(args.begin(), "--dry-run");
        const Outcome o = runShort({args, [](const fs::path& w) { fs::create_directory(w / "output"); }});
        EXPECT_EQ(o.status, 2) << given;
        EXPECT_EQ(o.out, "") << given;
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(given), std::string::npos) << o.err;
        EXPECT_EQ(o.after, o.before) << given;
    }
    const Outcome ok = runShort({{"--dry-run", "--summary", "output/s.json", "--max-memory", "1G"}});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("max_memory = \"1G\""), std::string::npos) << ok.out;
    EXPECT_EQ(ok.after, ok.before) << "nothing created";
}

}  // namespace
