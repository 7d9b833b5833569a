// The program on problems of the user's: every built-in target's formula
// twin gives the built-in's numbers bit for bit; bad formulas and data
// files are refused in one line, exit 2, with nothing created; a seeded
// data run is a pure function of the file; the held-out loss in the summary
// and the stage log; --dry-run's canonical formula. Each run happens in a
// fresh temporary folder (program_run.h).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

using Outcome = ProgramRun;

// A short seeded run: 10 epochs a stage, 10 stages.
std::vector<std::string> shortRun(std::vector<std::string> args) {
    std::vector<std::string> all{"--delta-iterations", "10", "--stages", "10", "--seed", "42"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

const std::string base = "output/FFNN_F_type0_1-10-1_xx";
const char* const fileNames[] = {".txt", "_epoch.txt", "_weight.txt"};

// The text without the lines that name the target (the header's line in
// Shift_JIS begins "##target") or the clock's (the console's time line
// holds "Loss=").
std::string withoutTargetAndClock(const std::string& text) {
    std::string kept;
    for (const std::string& line : lines(text))
        if (line.rfind("##target", 0) != 0 && line.find("  Loss=") == std::string::npos) kept += line + "\n";
    return kept;
}

// The summary without the target, the times, the files and the start.
json summaryNumbers(const std::string& text) {
    json j = json::parse(text);
    j["settings"].erase("target");
    for (const char* key : {"wall_seconds", "clock_ticks"}) j.erase(key);
    j["build"].erase("started");
    return j;
}

// The sine's formula twin: Targets.h's steps, inlined (the language has no
// names of its own): r0 = x less its nearest integer, zeroed from 2^51 on;
// r1 = min(r0, 0.5 - r0); r = max(r1, -0.5 - r1); t = r 2 pi; z = t^2
// (t * t); the Horner polynomial in z; t times it.
std::string sineTwin() {
    const std::string r0 = "(x-(x+6755399441055744-6755399441055744))*(abs(x)<2251799813685248)";
    const std::string r1 = "min(" + r0 + ",.5-" + r0 + ")";
    const std::string r = "max(" + r1 + ",-.5-" + r1 + ")";
    const std::string t = r + "*6.283185307179586";
    const std::string z = "(" + t + ")^2";
    const char* const c[] = {"-8.22063524662433e-18", "+2.8114572543455206e-15", "-7.647163731819816e-13",
                             "+1.6059043836821613e-10", "-2.505210838544172e-08", "+2.7557319223985893e-06",
                             "-0.0001984126984126984", "+0.008333333333333333", "-0.16666666666666666", "+1"};
    std::string p = "1.9572941063391263e-20";
    for (const char* k : c) p = "(" + p + "*" + z + k + ")";
    return t + "*" + p;
}

TEST(FormulaTwins, GiveTheBuiltInsNumbersBitForBit) {
    const std::vector<std::pair<std::string, std::string>> twins = {
        {"parabola", "(x - 0.5) * 4 * (x - 0.5)"},
        {"sine", sineTwin()},
        {"abs", "abs(2 * x - 1)"},
        {"step", "if(x < 0.5, 0, 1)"},
        {"gauss", "exp(-50 * ((x - 0.5) * (x - 0.5)))"},
    };
    for (const auto& [name, formula] : twins) {
        SCOPED_TRACE(name);
        // Over a range wider than a period, so that the sine's folding is taken on both sides.
        const std::vector<std::string> range{"--x-min", "-0.75", "--x-max", "1.5", "--summary", "s.json"};
        std::vector<std::string> builtIn = shortRun(range), twin = shortRun(range);
        builtIn.insert(builtIn.end(), {"--target", name});
        twin.insert(twin.end(), {"--target", "formula:" + formula});
        const Outcome a = runIn(freshWork(), FFNN_PROGRAM, builtIn);
        const Outcome b = runIn(freshWork(), FFNN_PROGRAM, twin);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        for (const char* file : fileNames)
            EXPECT_EQ(withoutTargetAndClock(readFile(a.dir / (base + file))),
                      withoutTargetAndClock(readFile(b.dir / (base + file))))
                << file;
        EXPECT_EQ(withoutTargetAndClock(a.out), withoutTargetAndClock(b.out));
        EXPECT_EQ(summaryNumbers(readFile(a.dir / "s.json")), summaryNumbers(readFile(b.dir / "s.json")));
    }
}

TEST(BadProblems, AreRefusedInOneLineWithNothingCreated) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    std::string sum = "x";
    while (sum.size() < 4200) sum += " + x";
    const std::vector<Case> cases = {
        {{"--target", "formula:sine(x) + 1"}, "--target:1:1: unknown function 'sine' (did you mean 'sin'?)"},
        {{"--target", "formula:2 * xx"}, "--target:1:5:"},
        {{"--target", "formula:" + sum}, "--target:"},
        {{"--target", "formula:" + std::string(70, '(') + "x" + std::string(70, ')')}, "--target:1:"},
        {{"--target", "formula:"}, "--target 'formula:' is not accepted"},
        {{"--target", "data:missing.txt"}, "missing.txt: cannot read it: No such file or directory"},
        {{"--target", "data:folder"}, "folder: cannot read it: not a regular file"},
        {{"--target", "data:huge.txt"}, "huge.txt: larger than 64 MiB"},
        {{"--target", "data:one.txt"}, "one.txt: 1 point, at least 2 are needed"},
        {{"--target", "data:three.txt"}, "three.txt:2:3: 'x' is not a finite number"},
        {{"--target", "data:infinite.txt"}, "infinite.txt:3:5: '1e400' is not a finite number"},
        {{"--target", "data:same.txt"}, "every point has the x 1"},
        {{"--target", "data:five.txt", "--holdout", "0.1"}, "--holdout 0.1 holds out no point of the 5"},
        {{"--target", "data:five.txt", "--holdout", "1"}, "--holdout '1' is not accepted: expected a number >= 0 and < 1"},
        {{"--target", "sine", "--holdout", "0.5"}, "--holdout holds out points of a data target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back().substr(0, 60));
        const fs::path dir = freshWork();
        fs::create_directory(dir / "folder");
        writeFile(dir / "one.txt", "# one point\n0.5 1\n");
        writeFile(dir / "three.txt", "0 1\n1 x\n2 3\n");
        writeFile(dir / "infinite.txt", "0 1\n1 2\n2   1e400\n");
        writeFile(dir / "same.txt", "1 1\n1 2\n");
        writeFile(dir / "five.txt", "0 0\n1 1\n2 2\n3 3\n4 4\n");
        {
            std::ofstream huge(dir / "huge.txt");
            huge.seekp(64ll * 1024 * 1024);
            huge << "\n";
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--summary", "s.json", "--events", "e.jsonl"});
        const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("ffnn: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // One line, or for a formula the line, the formula and a caret.
        const auto errLines = lines(r.err);
        const bool formula = c.args[1].rfind("formula:", 0) == 0 && c.args[1].size() > 8;
        EXPECT_EQ(errLines.size(), formula ? 3u : 1u) << r.err;
        if (formula) {
            EXPECT_EQ(errLines[2].find_first_not_of(' '), errLines[2].find('^'));
        }
        EXPECT_FALSE(fs::exists(dir / "output"));
        EXPECT_FALSE(fs::exists(dir / "s.json"));
        EXPECT_FALSE(fs::exists(dir / "e.jsonl"));
    }
}

TEST(FormulaTarget, UndefinedAtASampleIsADivergedRun) {
    const fs::path dir = freshWork();
    const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM, shortRun({"--target", "formula:log(x - 0.5)", "--quiet"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the run diverged"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / (base + "_epoch.txt")));
}

TEST(FormulaTarget, DryRunPrintsTheCanonicalForm) {
    const fs::path dir = freshWork();
    const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM, {"--target", "formula:(x-0.5)*4*(x-.5)", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("target = \"formula:(x - 0.5) * 4 * (x - 0.5)\"\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "output"));
}

// 200 points of a curve over [-2, 3]; noise from the index, so that every
// file is the same.
std::string curve(double shift = 0) {
    std::ostringstream s;
    s.precision(17);
    s << "# x y\n";
    for (int i = 0; i < 200; i++) {
        const double x = -2 + 5.0 * i / 199;
        s << x << (i % 3 == 0 ? ", " : " ") << std::sin(x) + 0.01 * ((i * 37) % 11) + shift << "\n";
    }
    return s.str();
}

TEST(DataTarget, ASeededRunIsAFunctionOfTheFile) {
    auto runOn = [](const std::string& text, std::vector<std::string> extra = {}) {
        const fs::path dir = freshWork();
        writeFile(dir / "points.txt", text);
        std::vector<std::string> args = shortRun({"--target", "data:points.txt", "--quiet"});
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> files;
        for (const char* file : fileNames) files.push_back(readFile(dir / (base + file)));
        return files;
    };
    const auto first = runOn(curve()), again = runOn(curve());
    EXPECT_EQ(first, again);
    const auto moved = runOn(curve(0.001));
    EXPECT_NE(first[1], moved[1]) << "the epoch log follows the points";
    // Another split of the points is another run.
    EXPECT_NE(runOn(curve(), {"--holdout", "0.25"})[1], first[1]);
    // The range is the points' unless given; the table interpolates them.
    const auto table = lines(first[0]);
    EXPECT_NE(first[0].find("##x_min\x81\x46-2\n"), std::string::npos);
    EXPECT_NE(first[0].find("##x_max\x81\x46" "3\n"), std::string::npos);
    EXPECT_NE(first[0].find("##target\x81\x46" "data:points.txt\n"), std::string::npos);
    std::vector<std::string> rows;
    for (const std::string& line : table)
        if (!line.empty() && line[0] != '#') rows.push_back(line);
    ASSERT_EQ(rows.size(), 101u);
    EXPECT_EQ(rows.front().rfind("-2 ", 0), 0u) << rows.front();
    EXPECT_EQ(rows.back().rfind("3 ", 0), 0u) << rows.back();
}

TEST(DataTarget, TheEvaluatorReadsTheTargetOfTheWeightFile) {
    const fs::path dir = freshWork();
    writeFile(dir / "points.txt", curve());
    ASSERT_EQ(runIn(dir, FFNN_SHORT_PROGRAM, shortRun({"--target", "data:points.txt", "--quiet"})).status, 0);
    const Outcome e = runIn(dir, FFNN_EVAL, {base + "_weight.txt"});
    ASSERT_EQ(e.status, 0) << e.err;
    std::vector<std::string> table;
    for (const std::string& line : lines(readFile(dir / (base + ".txt"))))
        if (!line.empty() && line[0] != '#') table.push_back(line);
    const auto evaluated = lines(e.out);
    ASSERT_EQ(evaluated.size(), table.size());
    // x and the interpolated f(x) as the table has them.
    for (size_t k = 0; k < table.size(); k++) {
        std::istringstream a(table[k]), b(evaluated[k]);
        std::string ax, af, bx, bf;
        a >> ax >> af;
        b >> bx >> bf;
        EXPECT_EQ(ax + " " + af, bx + " " + bf);
    }
}

TEST(DataTarget, TheHeldOutLossIsInTheSummaryAndTheStageLog) {
    const fs::path dir = freshWork();
    writeFile(dir / "points.txt", curve());
    const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM,
                            shortRun({"--target", "data:points.txt", "--holdout", "0.3", "--summary", "s.json",
                                      "--events", "e.jsonl", "--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const json summary = json::parse(readFile(dir / "s.json"));
    ASSERT_TRUE(summary.contains("holdout_loss"));
    EXPECT_EQ(summary["settings"]["holdout"], 0.3);
    const auto events = lines(readFile(dir / "e.jsonl"));
    ASSERT_EQ(events.size(), 11u);
    for (const std::string& line : events) EXPECT_TRUE(json::parse(line).contains("holdout_loss")) << line;
    EXPECT_EQ(json::parse(events.back())["holdout_loss"], summary["holdout_loss"]);
    const double held = summary["holdout_loss"].get<double>();
    EXPECT_TRUE(std::isfinite(held) && held > 0);

    // Without held-out points neither has the key.
    const fs::path plain = freshWork();
    writeFile(plain / "points.txt", curve());
    const Outcome p = runIn(plain, FFNN_SHORT_PROGRAM,
                            shortRun({"--target", "data:points.txt", "--summary", "s.json", "--events", "e.jsonl"}));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_FALSE(json::parse(readFile(plain / "s.json")).contains("holdout_loss"));
    EXPECT_EQ(readFile(plain / "e.jsonl").find("holdout_loss"), std::string::npos);
}

}  // namespace

// --max-memory counts a data target's points with the networks: 100,000
// points take about 3 MiB beside the default ensemble's 1 MiB.
TEST(DataTarget, TheMemoryLimitCountsThePoints) {
    std::string text;
    for (int i = 0; i < 100000; i++) text += std::to_string(i) + " " + std::to_string(i % 7) + "\n";
    for (const char* holdout : {"0", "0.5"}) {
        SCOPED_TRACE(holdout);
        const fs::path dir = freshWork();
        writeFile(dir / "points.txt", text);
        const Outcome r = runIn(dir, FFNN_SHORT_PROGRAM,
                                {"--target", "data:points.txt", "--holdout", holdout, "--max-memory", "3M", "--dry-run"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("--structure '1-10-1' with the 100000 points of --target 'data:points.txt' needs about 4."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("more than --max-memory 3 MiB allows"), std::string::npos) << r.err;
        EXPECT_EQ(runIn(dir, FFNN_SHORT_PROGRAM, {"--max-memory", "3M", "--dry-run"}).status, 0);
        EXPECT_EQ(runIn(dir, FFNN_SHORT_PROGRAM, {"--target", "data:points.txt", "--holdout", holdout,
                                                  "--max-memory", "5M", "--dry-run"})
                      .status,
                  0);
    }
}
