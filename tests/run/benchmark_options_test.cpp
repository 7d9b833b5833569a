// End-to-end tests of what a benchmark takes from a run: the targets, rule
// 4 (Adam) against rule 0, the ensemble's shape (--stages, --networks,
// --copy-half), the stage log (--events) and the summary's build record.
// Each run happens in a fresh temporary folder (program_run.h); "--delta-iterations 10"
// keeps most of them short. RuleFourLearnsBetter runs whole default runs
// (label full).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/UpdateRules.h"
#include "problems/Targets.h"
#include "program_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The header lines (those starting with "##") of a Shift_JIS file whose
// labels are ASCII up to the full-width colon: the ASCII label, the value.
std::vector<std::pair<std::string, std::string>> extraHeaderLines(const std::string& text) {
    const std::string colon = "\x81\x46";  // ： in Shift_JIS
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : lines(text)) {
        const size_t at = line.find(colon);
        if (line.rfind("##", 0) != 0 || at == std::string::npos) continue;
        found.emplace_back(line.substr(2, at - 2), line.substr(at + colon.size()));
    }
    return found;
}

using Outcome = ProgramRun;

// Runs program with args in a fresh working folder (program_run.h).
Outcome run(const char* program, const std::vector<std::string>& args, const char* threads = "2") {
    return runIn(freshWork("ffnn_bench"), program, args, threads);
}

// A short run of the program: 10 epochs per stage, seeded, without console lines per stage.
Outcome runShort(std::vector<std::string> args, const char* threads = "2") {
    std::vector<std::string> all{"--delta-iterations", "10", "--seed", "7", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return run(FFNN_PROGRAM, all, threads);
}

const std::string base = "output/FFNN_F_type0_1-10-1_xx";

// --- Targets --------------------------------------------------------------------

// The program's own sine against the long-double sine: a few ulp, exact at
// the zeros and the peaks, odd and periodic, and 0 from 2^51 on.
TEST(Targets, SineIsTheSineToAFewUlp) {
    const long double twoPi = 6.283185307179586476925286766559L;
    double worst = 0;
    for (int k = -300000; k <= 300000; k++) {
        const double x = k * 1e-5 + 1e-7 * (k % 7);
        const double exact = static_cast<double>(std::sin(twoPi * static_cast<long double>(x)));
        worst = std::max(worst, std::fabs(targets::sine(x) - exact));
    }
    EXPECT_LE(worst, 4e-16);
    for (const double x : {0.0, 0.5, 1.0, -0.5, 1e6, 3.0e15})
        EXPECT_EQ(targets::sine(x), 0.0) << x;
    EXPECT_EQ(targets::sine(0.25), 1.0);
    EXPECT_EQ(targets::sine(-0.25), -1.0);
    for (const double x : {0.1, 0.3, 0.7, 0.123456789}) EXPECT_EQ(targets::sine(-x), -targets::sine(x)) << x;
    // x + 2 exact for these, so the reduction must give the same bits.
    for (const double x : {0.09375, 0.3125, 0.6875, 0.2001953125}) EXPECT_EQ(targets::sine(x + 2), targets::sine(x)) << x;
}

TEST(Targets, TableFollowsTheTargetAndTheHeaderNamesIt) {
    struct Case {
        const char* name;
        double (*f)(double);
    };
    const Case cases[] = {
        {"parabola", [](double x) { return 4 * (x - 0.5) * (x - 0.5); }},
        {"sine", [](double x) { return std::sin(2 * 3.14159265358979323846 * x); }},
        {"abs", [](double x) { return std::fabs(2 * x - 1); }},
        {"step", [](double x) { return x < 0.5 ? 0.0 : 1.0; }},
        {"gauss", [](double x) { return std::exp(-50 * (x - 0.5) * (x - 0.5)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = runShort({"--target", c.name, "--stages", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string table = readFile(r.dir / (base + ".txt"));
        const auto rows = dataOf(table);
        ASSERT_EQ(rows.size(), 101u);
        for (int k = 0; k <= 100; k++) {
            const double x = k / 100.0;
            EXPECT_NEAR(rows[k].at(0), x, 1e-12);
            // Six significant digits, as the table writes them.
            EXPECT_NEAR(rows[k].at(1), c.f(x), 5e-6 * std::fabs(c.f(x)) + 1e-15) << "x = " << x;
        }
        int targetLines = 0;
        for (const char* name : {".txt", "_epoch.txt", "_weight.txt"})
            for (const auto& [label, value] : extraHeaderLines(readFile(r.dir / (base + name))))
                if (label == "target") {
                    targetLines++;
                    EXPECT_EQ(value, c.name);
                }
        EXPECT_EQ(targetLines, std::string(c.name) == "parabola" ? 0 : 3) << "one line in each file, unless parabola";
    }
}

TEST(Targets, EvaluatorReproducesASineRunsTable) {
    const Outcome r = runShort({"--target", "sine", "--stages", "3", "--x-max", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path out = r.dir / "eval.out";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        const std::string weights = (r.dir / (base + "_weight.txt")).string();
        execl(FFNN_EVAL, FFNN_EVAL, weights.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // x and f(x) as the table has them; the output from the dump's six
    // digits of every weight, so within 1e-4 of the table's.
    const auto table = dataOf(readFile(r.dir / (base + ".txt"))), evaluated = dataOf(readFile(out));
    ASSERT_EQ(evaluated.size(), table.size());
    for (size_t k = 0; k < table.size(); k++) {
        EXPECT_EQ(evaluated[k].at(0), table[k].at(0));
        EXPECT_EQ(evaluated[k].at(1), table[k].at(1)) << "f is the sine at x = " << table[k][0];
        EXPECT_NEAR(evaluated[k].at(2), table[k].at(2), 1e-4 * (1 + std::fabs(table[k][2])));
    }
}

// --- Rule 4 -------------------------------------------------------------------

// Whole default runs (100 stages of 1000 epochs) of rules 0 and 4 on three
// seeds: Adam's median best loss is well below plain descent's.
TEST(RuleFourLearnsBetter, ThanRuleZeroOnTheParabola) {
    auto medianBest = [](const char* rule) {
        std::vector<double> best;
        for (const char* seed : {"1", "2", "3"}) {
            const Outcome r = run(FFNN_PROGRAM, {"--rule", rule, "--seed", seed, "--quiet", "--summary", "s.json"}, "10");
            EXPECT_EQ(r.status, 0) << r.err;
            best.push_back(json::parse(readFile(r.dir / "s.json"))["best_loss"].get<double>());
        }
        std::sort(best.begin(), best.end());
        return best[1];
    };
    const double plain = medianBest("0"), adam = medianBest("4");
    EXPECT_LT(adam, plain / 2) << "rule 0 " << plain << ", rule 4 " << adam;
}

// --- The ensemble's shape ---------------------------------------------------------

TEST(Shape, StagesAndNetworksShapeTheFilesAndTheThreads) {
    const Outcome r = runShort({"--stages", "4", "--networks", "6", "--summary", "s.json"}, "16");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto epochs = dataOf(readFile(r.dir / (base + "_epoch.txt")));
    ASSERT_EQ(epochs.size(), 5u);
    for (int s = 0; s < 5; s++) EXPECT_EQ(epochs[s].at(0), 10 * s);
    const json summary = json::parse(readFile(r.dir / "s.json"));
    EXPECT_EQ(summary["threads"], 6) << "one thread a network";
    const auto header = extraHeaderLines(readFile(r.dir / (base + ".txt")));
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const Lines expected = {{"seed", "7"}, {"delta_iterations", "10"}, {"stages", "4"}, {"networks", "6"}};
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(Lines(header.end() - 4, header.end()), expected);
}

// The ranking block of every stage on the console: network number -> loss.
std::vector<std::vector<std::string>> stageLosses(const std::string& out, int networks) {
    std::vector<std::vector<std::string>> stages;
    for (const std::string& line : lines(out)) {
        if (line == "============result============") stages.emplace_back(networks);
        if (line.rfind("number: ", 0) == 0 && !stages.empty()) {
            std::istringstream in(line.substr(8));
            int n = 0;
            std::string loss;
            in >> n >> loss;
            stages.back().at(n) = loss;
        }
    }
    return stages;
}

// Without the copy every network learns on its own: networks 0 .. 4 of an
// ensemble of five and of one of six go through the same losses.
TEST(Shape, CopyHalfOffTrainsTheNetworksIndependently) {
    auto losses = [](const char* copy, const char* networks) {
        const Outcome r = run(FFNN_PROGRAM, {"--delta-iterations", "10", "--seed", "3", "--stages", "5", "--networks",
                                         networks, "--copy-half", copy});
        EXPECT_EQ(r.status, 0) << r.err;
        auto stages = stageLosses(r.out, std::stoi(networks));
        for (auto& stage : stages) stage.resize(5);
        return stages;
    };
    const auto five = losses("off", "5"), six = losses("off", "6");
    ASSERT_EQ(five.size(), 6u);
    EXPECT_EQ(five, six);
    EXPECT_NE(losses("on", "5"), losses("on", "6")) << "with the copy the sixth network takes part";
    const Outcome r = runShort({"--copy-half", "off", "--stages", "1"});
    bool shown = false;
    for (const auto& [label, value] : extraHeaderLines(readFile(r.dir / (base + ".txt"))))
        shown = shown || (label == "copy_half" && value == "off");
    EXPECT_TRUE(shown);
}

TEST(Shape, BadValuesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--target", "cosine"}, {"--networks", "4"}, {"--stages", "0"},   {"--copy-half", "yes"},
        {"--beta1", "1"},       {"--beta2", "-0.1"}, {"--epsilon", "-1"}, {"--epsilon", "inf"},
        {"--rule", std::to_string(ruleCount)}, {"--events", "-"},   {"--events", "output/FFNN_F_type0_1-10-1_xx_epoch.txt"},
    };
    for (const auto& args : cases) {
        const Outcome r = runShort(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(args[0] == "--events" ? "--events" : args[0]), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(r.dir / "output")) << "nothing created: " << args[0];
    }
    EXPECT_NE(runShort({"--target", "cosine"}).err.find("parabola, sine, abs, step or gauss"), std::string::npos);
}

// --- The stage log --------------------------------------------------------------

TEST(Events, OneLineAStageThatAgreesWithTheSummary) {
    const Outcome r = runShort({"--events", "events.jsonl", "--summary", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(r.dir / "events.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto eventLines = lines(text);
    ASSERT_EQ(eventLines.size(), 101u);
    // Blanks before a line's end keep lines off page boundaries: fewer than
    // a quarter of a page in each page of the file.
    size_t blanks = 0;
    for (const std::string& line : eventLines) blanks += line.size() - (line.find_last_not_of(' ') + 1);
    EXPECT_LT(blanks, 1024 * (text.size() / 4096 + 1)) << text.size() << " bytes";
    const json summary = json::parse(readFile(r.dir / "s.json"));
    const auto epochs = dataOf(readFile(r.dir / (base + "_epoch.txt")));
    double lastSeconds = -1;
    json last;
    for (size_t k = 0; k < eventLines.size(); k++) {
        const json e = json::parse(eventLines[k]);
        std::vector<std::string> keys;
        for (const auto& item : e.items()) keys.push_back(item.key());
        ASSERT_EQ(keys, (std::vector<std::string>{"stage", "epochs", "losses", "best_loss", "wall_seconds"}));
        EXPECT_EQ(e["stage"], k);
        EXPECT_EQ(e["epochs"], 10 * k) << "the epoch file's first column";
        EXPECT_EQ(e["epochs"].get<double>(), epochs.at(k).at(0));
        EXPECT_EQ(e["best_loss"], summary["stage_best_losses"][k]);
        EXPECT_GE(e["wall_seconds"].get<double>(), lastSeconds);
        lastSeconds = e["wall_seconds"].get<double>();
        last = e;
    }
    EXPECT_EQ(summary["stage_best_losses"].size(), 101u);
    EXPECT_EQ(last["losses"], summary["last_stage_losses"]);
    EXPECT_EQ(last["best_loss"], summary["best_loss"]);
}

// A reader that polls the log while a run writes it never sees a line
// without its end, and never a line that does not parse. The run's console
// goes into a pipe of one page that the test leaves full until it has seen
// the log begin: with pages of console lines to go, the run waits there
// after a few stages, so the reader sees the log part written, then growing
// as it empties the pipe.
TEST(Events, AReaderDuringTheRunSeesCompleteLinesOnly) {
    const fs::path dir = freshWork("ffnn_bench"), root = dir.parent_path();
    const fs::path console = root / "work.out";  // where start sends standard output
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_TRUE(capacity > 0 && capacity <= 8192) << "pipe capacity " << capacity << ": " << std::strerror(errno);
    const pid_t pid = startIn(dir, FFNN_PROGRAM, {"--delta-iterations", "10", "--events", "events.jsonl"});
    // Checks the log as it is now; its number of lines.
    auto check = [&dir] {
        const std::string text = readFile(dir / "events.jsonl");
        if (text.empty()) return size_t{0};
        EXPECT_EQ(text.back(), '\n') << "after " << lines(text).size() << " lines";
        if (text.back() == '\n') {
            json last;
            EXPECT_NO_THROW(last = json::parse(lines(text).back()));
        }
        return lines(text).size();
    };
    // Half a page of console lines is a few stages, each logged before the
    // next is trained. The loops' bounds are a safety net for a run that
    // hangs, far above any run's length.
    auto queued = [reader] {
        int n = 0;
        return ioctl(reader, FIONREAD, &n) == 0 ? n : 0;
    };
    for (int tries = 0; tries < 120000 && check() == 0 && queued() < capacity / 2; tries++) usleep(1000);
    const size_t begun = check();
    EXPECT_GT(begun, 0u) << "nothing logged with " << queued() << " bytes of console lines written";
    EXPECT_LT(begun, 101u) << "the run waits on its console";
    // Empties the pipe, the log read between reads, until the run closes it.
    char buffer[4096];
    for (int tries = 0; tries < 120000; tries++) {
        check();
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) usleep(1000);  // nothing in the pipe yet
    }
    close(reader);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(root / "work.err");
    EXPECT_EQ(check(), 101u) << "begun with " << begun;
}

// A longer log at the path, as an earlier run may have left, is replaced:
// nothing of its tail stays after the new run's lines.
TEST(Events, AnOlderLongerLogLeavesNothingBehind) {
    const fs::path dir = freshWork("ffnn_bench"), root = dir.parent_path();
    std::ofstream old(dir / "events.jsonl");
    for (int k = 0; k < 1000; k++) old << "{\"stage\":" << k << "}\n";
    old.close();
    const Outcome r =
        runIn(dir, FFNN_PROGRAM, {"--delta-iterations", "10", "--quiet", "--stages", "2", "--events", "events.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto eventLines = lines(readFile(dir / "events.jsonl"));
    ASSERT_EQ(eventLines.size(), 3u);
    for (size_t k = 0; k < eventLines.size(); k++) EXPECT_EQ(json::parse(eventLines[k])["losses"].size(), 5u) << k;
}

// --- The build record ------------------------------------------------------------

TEST(Build, RecordNamesTheCheckoutsCommit) {
    const Outcome r = runShort({"--stages", "1", "--summary", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json build = json::parse(readFile(r.dir / "s.json"))["build"];
    std::vector<std::string> keys;
    for (const auto& item : build.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "dirty", "compiler", "flags", "isa", "host",
                                              "started"}));
    const std::string started = build["started"];
    EXPECT_EQ(started.size(), 20u) << started;
    EXPECT_EQ(started.back(), 'Z') << started;
    EXPECT_NE(build["flags"].get<std::string>().find("-ffp-contract=off"), std::string::npos);

    const fs::path head = r.dir / "head";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(head.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execlp("git", "git", "-C", FFNN_SOURCE_DIR, "rev-parse", "HEAD", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        EXPECT_EQ(build["commit"], "unknown");
        GTEST_SKIP() << "the source tree is not a git checkout";
    }
    const std::string commit = lines(readFile(head)).at(0);
    EXPECT_EQ(build["commit"], commit) << "the build is older than the checkout's HEAD: build again";
    const Outcome version = run(FFNN_PROGRAM, {"--version"});
    EXPECT_EQ(version.out.find("ffnn 1.1.0 (commit " + commit.substr(0, 12)), 0u) << version.out;
    EXPECT_NE(version.out.find(build["isa"].get<std::string>() + ")\n"), std::string::npos) << version.out;
}

}  // namespace
