// The run summary of --summary: what it holds against the files, where it
// is written (a file, standard output, a FIFO, behind a link), a diverged
// run, the processor time of every thread and an unseeded run.
#include "settings_test_run.h"

namespace {

// --- The summary --------------------------------------------------------------------------------

double tableLossOf(const std::vector<std::vector<double>>& table) {
    double loss = 0;
    for (const std::vector<double>& row : table) {
        const double d = row.at(1) - row.at(2);
        loss += d * d * 0.5 / 100;
    }
    return loss;
}

TEST(Summary, AgreesWithTheFiles) {
    const Outcome o = runShort({{"--seed", "11", "--summary", "s.json", "--output", "out"}, {}, "0\n", "16"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json s = json::parse(o.after.at("s.json"));
    ASSERT_TRUE(s.is_object());
    std::vector<std::string> keys;
    for (const auto& item : s.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "seed", "best_loss", "table_loss", "last_stage_losses",
                                              "diverged", "wall_seconds", "clock_ticks", "threads", "files",
                                              "version", "stage_best_losses", "build"}));
    EXPECT_EQ(s["diverged"], false);
    std::vector<std::string> settingKeys;
    for (const auto& item : s["settings"].items()) settingKeys.push_back(item.key());
    EXPECT_EQ(settingKeys, summarySettingNames());
    EXPECT_EQ(s["settings"]["delta_iterations"], 10);
    EXPECT_EQ(s["settings"]["eta"], 0.01);
    EXPECT_EQ(s["seed"], 11);
    EXPECT_EQ(s["version"], "1.1.0");
    EXPECT_EQ(s["threads"], 10) << "no more threads than networks, with 16 allowed";
    std::vector<std::string> files;
    for (const std::string& name : fileNames(defaultBase)) files.push_back("out/" + name);
    ASSERT_EQ(s["files"], files);

    const auto epochs = dataOf(o.after.at(files[1]));
    ASSERT_EQ(epochs.size(), 101u);
    double best = epochs[0].at(1);
    for (const auto& stage : epochs) best = std::min(best, stage.at(1));
    EXPECT_NEAR(s["best_loss"].get<double>(), best, sixDigits * best) << "the lowest rank-0 loss of the log";
    ASSERT_EQ(s["last_stage_losses"].size(), 5u);
    for (int r = 0; r < 5; r++)
        EXPECT_NEAR(s["last_stage_losses"][r].get<double>(), epochs.back().at(r + 1), sixDigits * epochs.back()[r + 1]);

    const auto table = dataOf(o.after.at(files[0]));
    ASSERT_EQ(table.size(), 101u);
    const double tableLoss = tableLossOf(table);
    EXPECT_NEAR(s["table_loss"].get<double>(), tableLoss, 4 * sixDigits * tableLoss + 1e-12);
    // The console prints the same loss.
    EXPECT_NE(o.out.find("Loss=" + [&] {
        std::ostringstream t;
        t << s["table_loss"].get<double>();
        return t.str();
    }() + "\n"), std::string::npos);
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find("s.json"), std::string::npos) << o.err;
}

// Where --summary leads: standard output, a file in place that is no
// regular file, a regular file behind a link replaced whole in its folder.
struct SummaryCase {
    const char* name;
    std::string path;                                  // --summary's value
    std::function<void(const fs::path& work)> prepare;
    int status;
    std::string err;                                   // a part of standard error
    std::function<void(const Outcome&)> check;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryPath : public ::testing::TestWithParam<SummaryCase> {};

std::vector<std::string> withRunFiles(std::vector<std::string> names) {
    names.push_back("output");
    for (const std::string& name : fileNames(defaultBase)) names.push_back("output/" + name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(SummaryPath, IsWrittenWhereItLeadsAfterTheFiles) {
    const SummaryCase& c = GetParam();
    const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", c.path}, c.prepare});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    for (const std::string& name : fileNames(defaultBase))
        EXPECT_EQ(o.after.count("output/" + name), 1u) << "the three files are published first: " << name;
    c.check(o);
}

bool isSummary(const std::string& text) {
    const json j = json::parse(text, nullptr, false);
    return j.is_object() && j.contains("diverged") && j["seed"] == 1;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SummaryPath,
    ::testing::Values(
        SummaryCase{"StandardOutputAfterTheConsole", "-", {}, 0, "summary on standard output",
                    [](const Outcome& o) {
                        const size_t finish = o.out.find("finish\n");
                        ASSERT_NE(finish, std::string::npos);
                        EXPECT_TRUE(isSummary(o.out.substr(finish + 7))) << o.out.substr(finish);
                        EXPECT_EQ(namesOf(o.after), withRunFiles({})) << "no file named '-'";
                    }},
        SummaryCase{"LinkToAFileInAnotherFolder", "s.json",
                    [](const fs::path& w) {
                        fs::create_directory(w / "keep");
                        writeFile(w / "keep" / "real.json", "old\n");
                        fs::create_symlink("keep/real.json", w / "s.json");
                    },
                    0, "summary s.json",
                    [](const Outcome& o) {
                        EXPECT_EQ(o.after.at("s.json"), "@keep/real.json") << "the link stays a link";
                        EXPECT_TRUE(isSummary(o.after.at("keep/real.json")));
                        EXPECT_EQ(namesOf(o.after), withRunFiles({"keep", "keep/real.json", "s.json"}))
                            << "no temporary file left in either folder";
                    }},
        SummaryCase{"FullDevice", "/dev/full", {}, 1, "ffnn: cannot write '/dev/full': No space left on device",
                    [](const Outcome& o) {
                        EXPECT_TRUE(fs::is_character_file("/dev/full")) << "the device is not replaced";
                        EXPECT_EQ(namesOf(o.after), withRunFiles({}));
                    }},
        SummaryCase{"LinkToTheFullDevice", "s.json", [](const fs::path& w) { fs::create_symlink("/dev/full", w / "s.json"); },
                    1, "ffnn: cannot write '/dev/full': No space left on device",
                    [](const Outcome& o) {
                        EXPECT_EQ(o.after.at("s.json"), "@/dev/full");
                        EXPECT_TRUE(fs::is_character_file("/dev/full"));
                    }},
        SummaryCase{"InTheOutputFolderTheRunCreates", "./output/s.json", {}, 0, "summary ./output/s.json",
                    [](const Outcome& o) {
                        ASSERT_EQ(o.after.count("output/s.json"), 1u);
                        EXPECT_TRUE(isSummary(o.after.at("output/s.json")));
                    }},
        SummaryCase{"NullDevice", "/dev/null", {}, 0, "summary /dev/null",
                    [](const Outcome&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO gets the summary through the pipe, once its reader is there.
TEST(Summary, IsWrittenIntoAFifo) {
    std::string pattern = (fs::temp_directory_path() / "ffnn_fifo_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path fifo = fs::path(pattern) / "summary";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = readFile(fifo); });
    const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", fifo.string()}});
    // Unblocks the reader should the program never have opened the FIFO.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(isSummary(received)) << received;
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    fs::remove_all(pattern);
}

// A run whose training blows up is reported as diverged; its files are
// written as they are.
struct DivergeCase {
    const char* name;
    std::vector<std::string> args;
    bool everFinite;  // some stage's loss was finite: best_loss is a number
};

void PrintTo(const DivergeCase& c, std::ostream* os) { *os << c.name; }

class Diverging : public ::testing::TestWithParam<DivergeCase> {};

TEST_P(Diverging, RunIsMarkedWithoutAnInventedLoss) {
    const DivergeCase& c = GetParam();
    std::vector<std::string> args = {"--seed", "1", "--summary", "s.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runShort({args, {}, "5\n"});
    EXPECT_EQ(o.status, 5) << "the exit status of a finished run";
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 2u) << o.err;
    EXPECT_EQ(err[0].rfind("ffnn: the run diverged: ", 0), 0u) << err[0];
    const json s = json::parse(o.after.at("s.json"));
    EXPECT_EQ(s["diverged"], true);
    EXPECT_EQ(s["best_loss"].is_number(), c.everFinite) << s["best_loss"];
    EXPECT_EQ(dataOf(o.after.at("output/" + defaultBase + "_epoch.txt")).size(), 101u) << "the log is written";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Diverging,
    ::testing::Values(DivergeCase{"HugeWeights", {"--weight-factor", "1e200"}, false},
                      DivergeCase{"HugeBiasesAndPenalty", {"--bias-factor", "1e308", "--lambda", "1e308"}, false},
                      DivergeCase{"LearningRateBlowsUpAfterStageZero", {"--eta", "50", "--delta-iterations", "2"},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, CountsClockTicksOfAllThreads) {
    // A run long enough by its settings that its processor time stays well
    // above the clock's resolution and the start-up's slack below on any
    // machine: 400 epochs of 400 samples per stage, 160,000 samples per
    // network and stage (forty times the work of the 10-epoch run that
    // once sat just above the floor). clock() counts every thread's time in
    // CLOCKS_PER_SEC ticks.
    const Outcome o = runShort(
        {{"--seed", "2", "--summary", "s.json", "--batch-size", "400", "--delta-iterations", "400"}, {}, "0\n", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json s = json::parse(o.after.at("s.json"));
    const double ticks = s["clock_ticks"].get<double>();
    const double childTicks = o.cpuSeconds * CLOCKS_PER_SEC;
    EXPECT_GT(o.cpuSeconds, 0.05) << "the run is too short to tell";
    // Start-up and the weight file lie outside the measured interval.
    EXPECT_GE(ticks, childTicks - 0.05 * CLOCKS_PER_SEC - 0.1 * childTicks) << "clock ticks: " << ticks;
    EXPECT_LE(ticks, childTicks + 0.01 * CLOCKS_PER_SEC);
    // Elapsed time, not processor time: on two threads that would be about
    // twice the time the whole process took.
    EXPECT_GT(s["wall_seconds"].get<double>(), 0.0);
    EXPECT_LE(s["wall_seconds"].get<double>(), o.wallSeconds) << "the child took " << o.wallSeconds << " s";
    EXPECT_EQ(s["threads"], 2);
    EXPECT_NE(o.out.find("\x81\x46" + std::to_string(s["clock_ticks"].get<long long>()) + "  Loss="), std::string::npos)
        << "the console's ticks";
}

TEST(Summary, OfAnUnseededRunHasANullSeed) {
    // The short program is built without a seed, so this run seeds from the clock.
    const Outcome o = runShort({{"--delta-iterations", "1", "--summary", "s.json"}});
    ASSERT_EQ(o.status, 0) << o.err;
    const json s = json::parse(o.after.at("s.json"));
    ASSERT_TRUE(s.contains("seed"));
    EXPECT_TRUE(s["seed"].is_null()) << "seed: " << s["seed"];
}

}  // namespace
