// End-to-end tests of the program binary: each run happens in a fresh
// temporary directory with standard input from a file, and the tests read
// back the exit status, standard output and error, and the files it left
// under "output". The short program is built with 10 epochs per stage and
// otherwise the built-in settings, the slow one with 200 (about half a
// second on two threads in Release, long enough to be interrupted or
// raced); FullRun runs the real program.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- Running the program -------------------------------------------------------

struct Outcome {
    int status = -1;                            // exit status, -1 when it did not exit
    int signal = 0;                             // the signal that ended it, 0 when it exited
    std::string out, err;                       // standard output and error
    std::vector<std::string> names;             // entries of output/, sorted
    std::map<std::string, std::string> files;   // regular files of output/ by name
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in folder, sorted; none when it is not a directory.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(fs::symlink_status(folder))) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path makeTemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "ffnn_program_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

// How a run starts besides its input: its threads and standard streams.
struct Streams {
    const char* threads = nullptr;  // the program's OpenMP thread count, when given
    std::vector<int> closed;        // descriptors closed when it starts
    const char* out = nullptr;      // standard output goes here instead of being captured
    const char* err = nullptr;      // standard error goes here (a terminal) instead of being captured
    std::vector<std::pair<std::string, std::string>> environment;  // variables set for it
    std::vector<std::string> args;  // the program's options
};

Streams onTwoThreads() {
    Streams s;
    s.threads = "2";
    return s;
}

Streams closing(std::vector<int> descriptors) {
    Streams s;
    s.closed = std::move(descriptors);
    return s;
}

Streams outputTo(const char* path) {
    Streams s;
    s.out = path;
    return s;
}

// A fresh temporary directory whose "work" is the working directory of the
// runs started in it; removed with everything in it at the end.
class Sandbox {
public:
    // A started run: its process and the files that catch its output.
    struct Run {
        pid_t pid;
        fs::path out, err;
    };

    Sandbox() : root(makeTemporaryDirectory()), work(root / "work") { fs::create_directory(work); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox() { fs::remove_all(root); }

    // Starts program in work with input as standard input (closed when there
    // is none).
    Run start(const char* program, const std::optional<std::string>& input, const Streams& streams = {}) {
        const std::string n = std::to_string(runs++);
        const std::string in = (root / ("stdin" + n)).string();
        const Run run{-1, root / ("stdout" + n), root / ("stderr" + n)};
        writeFile(in, input.value_or(""));
        const std::string out = streams.out != nullptr ? streams.out : run.out.string();
        const pid_t pid = fork();
        if (pid == 0) {
            // Keep the descriptors opened below clear of 0, 1 and 2.
            for (int fd; (fd = open("/dev/null", O_RDWR | O_CLOEXEC)) >= 0 && fd < 3;) {
            }
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int errFd = streams.err != nullptr ? open(streams.err, O_RDWR | O_NOCTTY | O_CLOEXEC)
                                                     : open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
            if (chdir(work.c_str()) != 0 || outFd < 0 || errFd < 0 || inFd < 0) _exit(127);
            dup2(outFd, 1);
            dup2(errFd, 2);
            if (input) dup2(inFd, 0);
            else close(0);
            for (const int fd : streams.closed) close(fd);
            if (streams.threads != nullptr) setenv("OMP_NUM_THREADS", streams.threads, 1);
            for (const auto& [name, value] : streams.environment) setenv(name.c_str(), value.c_str(), 1);
            std::vector<const char*> argv{program};
            for (const std::string& a : streams.args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(program, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        if (pid < 0) ADD_FAILURE() << "fork failed";
        return {pid, run.out, run.err};
    }

    // Waits until the run's standard output holds text; false when the run
    // ends first.
    static bool waitForOutput(const Run& run, const std::string& text) {
        // A safety net for a run that hangs, far above any run's length.
        for (int tries = 0; tries < 120000; tries++) {
            if (readFile(run.out).find(text) != std::string::npos) return true;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == run.pid)
                return false;
            usleep(1000);
        }
        return false;
    }

    // Waits for the run to end; its output and what output/ holds then.
    Outcome finish(const Run& run) {
        Outcome o;
        int wstatus = 0;
        if (run.pid > 0 && waitpid(run.pid, &wstatus, 0) == run.pid) {
            if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
            if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
        }
        o.out = readFile(run.out);
        o.err = readFile(run.err);
        o.names = entries(work / "output");
        for (const std::string& name : o.names) {
            const fs::path path = work / "output" / name;
            if (fs::is_regular_file(fs::symlink_status(path))) o.files[name] = readFile(path);
        }
        return o;
    }

    const fs::path root, work;

private:
    int runs = 0;
};

// Runs program in a fresh directory, after prepare has set that directory up,
// with input as standard input (standard input closed when there is none).
Outcome runProgram(const char* program, const std::optional<std::string>& input,
                   const std::function<void(const fs::path&)>& prepare = {}, const Streams& streams = {}) {
    Sandbox box;
    if (prepare) prepare(box.work);
    return box.finish(box.start(program, input, streams));
}

// --- Reading the texts ---------------------------------------------------------

// The lines of text without their '\n'; a last line without one is a failure.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text does not end with a line end";
    return result;
}

// Fields separated by single blanks; an empty line has none.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> result;
    if (line.empty()) return result;
    size_t start = 0;
    for (size_t end; (end = line.find(' ', start)) != std::string::npos; start = end + 1)
        result.push_back(line.substr(start, end - start));
    result.push_back(line.substr(start));
    return result;
}

// The whole field as a number; NaN when it is not one.
double number(const std::string& field) {
    char* end = nullptr;
    const double value = std::strtod(field.c_str(), &end);
    return field.empty() || *end != '\0' ? std::nan("") : value;
}

std::string joined(const std::vector<std::string>& lines, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to && i < lines.size(); i++) text += lines[i] + '\n';
    return text;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Half a unit in the sixth significant digit, relative: the most that
// printing a value with six significant digits can change it by.
const double sixDigits = 5e-6;

double target(double x) { return 4 * (x - 0.5) * (x - 0.5); }

// --- Expected texts (Shift_JIS bytes) --------------------------------------------

const std::string baseName = "FFNN_F_type0_1-10-1_xx";
const std::string tableName = baseName + ".txt", epochName = baseName + "_epoch.txt",
                  weightName = baseName + "_weight.txt";

struct HeaderLine {
    const char* label;
    size_t bytes;  // length of the label in Shift_JIS
    const char* value;
};
const HeaderLine headerLines[] = {
    {"#############################", 29, ""},
    {"## \x8a\xd6\x90\x94\x82\xcc\x8a\x77\x8f\x4b\x81\x69\x8f\x87\x8a\x77\x8f\x4b\x81\x6a", 23, ""},  // 関数の学習（順学習）
    {"#############################", 29, ""},
    {"##\x83\x86\x83\x6a\x83\x62\x83\x67\x90\x94\x81\x46", 14, "1-10-1"},  // ユニット数：
    {"##\x8a\x77\x8f\x4b\x96\x40\x81\x46", 10, "0"},                       // 学習法：
    {"##\x83\x6f\x83\x62\x83\x60\x90\x94\x81\x46", 12, "100"},             // バッチ数：
    {"##eta\x81\x46", 7, "0.01"},
    {"##mu\x81\x46", 6, "0.5"},
    {"##rho\x81\x46", 7, "0.7"},
    {"##lambda\x81\x46", 10, "0"},
    {"##weightFactor\x81\x46", 16, "1"},
    {"##biasFactor\x81\x46", 14, "1"},
};
const char epochAxisX[] = "#x:\x83\x47\x83\x7c\x83\x62\x83\x4e";  // #x:エポック
const char epochAxisY[] = "#y:\x91\xb9\x8e\xb8\x92\x6c";          // #y:損失値
const char computationTime[] = "\x8c\x76\x8e\x5a\x8e\x9e\x8a\xd4\x81\x46";  // 計算時間：

std::string expectedHeader() {
    std::string header;
    for (const HeaderLine& line : headerLines) header += std::string(line.label) + line.value + '\n';
    return header;
}

// --- Checks shared by the short and the full run ------------------------------------

// The epoch loss log with d epochs per stage; returns its 101 data lines' fields.
std::vector<std::vector<std::string>> checkEpochLog(const std::string& text, int d) {
    const std::vector<std::string> l = lines(text);
    EXPECT_EQ(l.size(), 120u);
    const std::string plot = std::string("####################\n") + epochAxisX + "\n" + epochAxisY +
                             "\n#showLines: false false false false false\n#showMarkers: true true true true true\n"
                             "#set logscale y\n#xrange:0 " + std::to_string(100 * d) + " " +
                             std::to_string(10 * d) + "\n";
    EXPECT_EQ(joined(l, 12, 19), plot);
    std::vector<std::vector<std::string>> data;
    for (size_t i = 19; i < l.size(); i++) {
        const std::vector<std::string> f = fields(l[i]);
        if (f.size() != 6) {
            ADD_FAILURE() << "not six fields: " << l[i];
            continue;
        }
        data.push_back(f);
        EXPECT_EQ(f[0], std::to_string((i - 19) * d));
        for (int r = 1; r <= 5; r++) {
            EXPECT_GT(number(f[r]), 0.0) << l[i];
            if (r > 1) {
                EXPECT_LE(number(f[r - 1]), number(f[r])) << "not best first: " << l[i];
            }
        }
    }
    return data;
}

// The function table; returns its 101 (x, y) pairs.
std::vector<std::pair<double, double>> checkFunctionTable(const std::string& text) {
    const std::vector<std::string> l = lines(text);
    EXPECT_EQ(l.size(), 119u);
    EXPECT_EQ(joined(l, 12, 18),
              "####################\n#x:x\n#y:f(x)\n#showLines: true false true false true false\n"
              "#showMarkers: false true false true false true\n#xrange:0 1 0.1\n");
    std::vector<std::pair<double, double>> points;
    for (size_t k = 0; k < 101 && 18 + k < l.size(); k++) {
        const std::vector<std::string> f = fields(l[18 + k]);
        if (f.size() != 3) {
            ADD_FAILURE() << "not three fields: " << l[18 + k];
            continue;
        }
        std::ostringstream x;
        x << k / 100.0;
        EXPECT_EQ(f[0], x.str());
        const double fx = target(k / 100.0);
        EXPECT_NEAR(number(f[1]), fx, sixDigits * fx) << l[18 + k];
        EXPECT_FALSE(std::isnan(number(f[2]))) << l[18 + k];
        points.emplace_back(k / 100.0, number(f[2]));
    }
    EXPECT_EQ(l.at(18), "0 1 " + fields(l.at(18)).at(2));
    EXPECT_EQ(l.at(18 + 25).substr(0, 10), "0.25 0.25 ");
    EXPECT_EQ(l.at(18 + 50).substr(0, 6), "0.5 0 ");
    EXPECT_EQ(l.at(18 + 100).substr(0, 4), "1 1 ");
    return points;
}

// The best weights of a 1-10-1 network, as the weight file holds them.
struct Net {
    double w0[10], b0[10], w1[10], b1;

    // Output for x and the scale of its rounding error: what the terms add
    // up to in absolute value.
    double output(double x, double& scale) const {
        double y = b1;
        scale = std::fabs(b1);
        for (int j = 0; j < 10; j++) {
            y += w1[j] * std::max(0.0, w0[j] * x + b0[j]);
            scale += std::fabs(w1[j]) * (std::fabs(w0[j] * x) + std::fabs(b0[j]));
        }
        return y;
    }
};

// The weight file: header and the 18-line dump; returns the weights.
Net checkWeightFile(const std::string& text) {
    Net net{};
    const std::vector<std::string> l = lines(text);
    EXPECT_EQ(l.size(), 30u);
    if (l.size() != 30) return net;
    const size_t tokens[18] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 10, 0, 0, 1, 10, 1};
    for (size_t i = 0; i < 18; i++) EXPECT_EQ(fields(l[12 + i]).size(), tokens[i]) << "dump line " << i;
    EXPECT_EQ(l[12], "#W");
    EXPECT_EQ(l[27], "#B");
    const std::vector<std::string> w1 = fields(l[24]), b0 = fields(l[28]);
    for (int j = 0; j < 10 && w1.size() == 10 && b0.size() == 10; j++) {
        net.w0[j] = number(l[13 + j]);
        net.w1[j] = number(w1[j]);
        net.b0[j] = number(b0[j]);
        EXPECT_FALSE(std::isnan(net.w0[j] + net.w1[j] + net.b0[j])) << "weight " << j;
    }
    net.b1 = number(l[29]);
    EXPECT_FALSE(std::isnan(net.b1));
    return net;
}

// Standard output with d epochs per stage: the ranking block and best network
// line of every stage before its "t = " line, the summary and "finish" last.
// Returns the summary's loss and the five best losses printed per stage.
double checkConsole(const std::string& text, int d, std::vector<std::vector<std::string>>& ranked) {
    const std::vector<std::string> l = lines(text);
    ranked.assign(1, {});
    int stage = 0;
    size_t i = 0;
    for (; i < l.size() && stage <= 100; i++) {
        if (startsWith(l[i], "number: ") && ranked.back().size() < 5) {
            const size_t gap = l[i].find("  ");
            ranked.back().push_back(gap == std::string::npos ? "" : l[i].substr(gap + 2));
        }
        if (!startsWith(l[i], "t = ")) continue;
        EXPECT_EQ(l[i], "t = " + std::to_string(stage * d));
        EXPECT_TRUE(i > 0 && startsWith(l[i - 1], "best network number: ")) << "stage " << stage;
        stage++;
        ranked.emplace_back();
    }
    ranked.pop_back();
    EXPECT_EQ(stage, 101);
    EXPECT_EQ(l.size(), i + 2) << "the summary and \"finish\" come right after the last stage, and nothing else";
    if (l.size() != i + 2) return std::nan("");
    EXPECT_EQ(l[i + 1], "finish");
    const std::string& summary = l[i];
    const size_t loss = summary.find("  Loss=");
    const std::string head(computationTime);
    EXPECT_TRUE(startsWith(summary, head) && loss != std::string::npos) << summary;
    if (!startsWith(summary, head) || loss == std::string::npos) return std::nan("");
    const std::string ticks = summary.substr(head.size(), loss - head.size());
    EXPECT_TRUE(!ticks.empty() && ticks.find_first_not_of("0123456789") == std::string::npos) << summary;
    return number(summary.substr(loss + 7));
}

// The files of one run against each other and against the console.
void checkConsistency(const std::vector<std::pair<double, double>>& table, const Net& net, double consoleLoss,
                      const std::vector<std::vector<std::string>>& epochData,
                      const std::vector<std::vector<std::string>>& ranked) {
    double loss = 0, lossError = 0;
    for (const auto& [x, y] : table) {
        double scale = 0;
        const double expected = net.output(x, scale);
        EXPECT_NEAR(y, expected, 2 * sixDigits * (2 * scale + std::fabs(y)) + 1e-12)
            << "table output at x = " << x << " is not that of the weight file";
        const double d = target(x) - y;
        loss += d * d * 0.5 / 100;
        lossError += std::fabs(d) * sixDigits * std::fabs(y) / 100;
    }
    EXPECT_NEAR(consoleLoss, loss, 2 * lossError + 2 * sixDigits * loss) << "console Loss= against the table";
    ASSERT_EQ(ranked.size(), epochData.size());
    for (size_t s = 0; s < ranked.size(); s++) {
        const std::vector<std::string> logged(epochData[s].begin() + 1, epochData[s].end());
        EXPECT_EQ(ranked[s], logged) << "stage " << s << ": log against the ranking printed";
    }
}

// What checkRun gives back of a run for further checks.
struct RunData {
    std::vector<std::vector<std::string>> epochData;  // the epoch log's stage lines, split
    double consoleLoss;                                // the summary's Loss=
};

// Every file of the finished run o (delta epochs per stage) and its console,
// each checked alone and then against the others.
RunData checkRun(const Outcome& o, int delta) {
    RunData r;
    r.epochData = checkEpochLog(o.files.at(epochName), delta);
    const auto table = checkFunctionTable(o.files.at(tableName));
    const Net net = checkWeightFile(o.files.at(weightName));
    std::vector<std::vector<std::string>> ranked;
    r.consoleLoss = checkConsole(o.out, delta, ranked);
    checkConsistency(table, net, r.consoleLoss, r.epochData, ranked);
    return r;
}

// --- The short program -------------------------------------------------------------------

const int shortDelta = 10;

// The short program on two threads, so that many of its runs side by side
// do not crowd the machine.
Outcome runShort(const std::optional<std::string>& input, const std::function<void(const fs::path&)>& prepare = {},
                 Streams streams = {}) {
    streams.threads = "2";
    return runProgram(FFNN_SHORT_PROGRAM, input, prepare, streams);
}

const Outcome& shortRun() {
    static const Outcome outcome = runShort("7\n");
    return outcome;
}

TEST(ShortRun, WritesTheThreeFilesWithIdenticalShiftJisHeaders) {
    const Outcome& o = shortRun();
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.names, (std::vector<std::string>{tableName, epochName, weightName}));
    for (const HeaderLine& line : headerLines) EXPECT_EQ(std::string(line.label).size(), line.bytes) << line.label;
    for (const auto& [name, text] : o.files) EXPECT_EQ(joined(lines(text), 0, 12), expectedHeader()) << name;
}

TEST(ShortRun, FilesAndConsoleHoldEveryStageAndAgree) {
    const Outcome& o = shortRun();
    ASSERT_EQ(o.files.size(), 3u);
    checkRun(o, shortDelta);
}

struct StatusCase {
    const char* name;
    std::optional<std::string> input;
    int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheIntegerTypedAtTheEnd) {
    const Outcome o = runShort(GetParam().input);
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_TRUE(o.out.size() > 7 && o.out.compare(o.out.size() - 7, 7, "finish\n") == 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExitStatus,
                         ::testing::Values(StatusCase{"Seven", "7\n", 7},
                                           StatusCase{"AfterBlankLines", "\n\n  \n\t 42 9\n", 42},
                                           StatusCase{"Word", "seven\n", 0},
                                           StatusCase{"EmptyInput", "", 0},
                                           StatusCase{"ClosedInput", std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortRun, ReplacesTheFilesOfAnEarlierRun) {
    const std::string junk = [] {
        std::string s;
        for (int i = 0; i < 500; i++) s += "junk line of an earlier run\n";
        return s;
    }();
    const Outcome o = runShort("0\n", [&](const fs::path& work) {
        fs::create_directory(work / "output");
        for (const std::string& name : {tableName, epochName, weightName}) writeFile(work / "output" / name, junk);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.files.size(), 3u);
    const size_t count[] = {119, 120, 30};
    int n = 0;
    for (const std::string& name : {tableName, epochName, weightName}) {
        const std::string& text = o.files.at(name);
        EXPECT_EQ(lines(text).size(), count[n++]) << name;
        EXPECT_EQ(text.find("junk"), std::string::npos) << name;
        EXPECT_EQ(text.compare(0, expectedHeader().size(), expectedHeader()), 0) << name;
    }
}

// --- Output that cannot be written ----------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string path;  // the path the message names
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnwritableOutput, StopsBeforeTrainingWithOneLineNamingThePath) {
    std::vector<std::string> before;
    const Outcome o = runShort("7\n", [&](const fs::path& work) {
        GetParam().prepare(work);
        before = entries(work / "output");
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "") << "nothing trained";
    const std::vector<std::string> l = lines(o.err);
    ASSERT_EQ(l.size(), 1u) << o.err;
    EXPECT_NE(l[0].find(GetParam().path), std::string::npos) << l[0];
    EXPECT_EQ(o.names, before) << "output/ is left as it was";
}

std::string temporaryOf(const std::string& name) { return "." + name + ".partial"; }

// A directory where the file's temporary goes, so that it cannot be created.
void blockTemporary(const fs::path& work, const std::string& name) {
    fs::create_directories(work / "output" / temporaryOf(name));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableOutput,
    ::testing::Values(
        FailureCase{"OutputIsAFile", [](const fs::path& w) { writeFile(w / "output", "a file\n"); }, "output"},
        FailureCase{"TableIsADirectory", [](const fs::path& w) { fs::create_directories(w / "output" / tableName); },
                    "output/" + tableName},
        FailureCase{"WeightFileIsADirectory",
                    [](const fs::path& w) { fs::create_directories(w / "output" / weightName); },
                    "output/" + weightName},
        FailureCase{"TableCannotBeCreated", [](const fs::path& w) { blockTemporary(w, tableName); },
                    "output/" + temporaryOf(tableName) + "': Is a directory"},
        FailureCase{"EpochLogCannotBeCreated", [](const fs::path& w) { blockTemporary(w, epochName); },
                    "output/" + temporaryOf(epochName) + "': Is a directory"},
        FailureCase{"WeightFileCannotBeCreated", [](const fs::path& w) { blockTemporary(w, weightName); },
                    "output/" + temporaryOf(weightName) + "': Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The files go in under temporary names and are renamed at the end, so a
// link at a final name is replaced, not written through.
TEST(ShortRun, ReplacesLinksAtTheFinalNames) {
    const Outcome o = runShort("0\n", [](const fs::path& work) {
        fs::create_directory(work / "output");
        for (const std::string& name : {tableName, epochName, weightName})
            fs::create_symlink("/dev/full", work / "output" / name);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.names, (std::vector<std::string>{tableName, epochName, weightName}));
    ASSERT_EQ(o.files.size(), 3u) << "regular files in place of the links";
    checkWeightFile(o.files.at(weightName));
}

// --- Earlier results survive a run that does not finish -------------------------------

const int slowDelta = 200;

// The short program at slowDelta epochs per stage (about half a second on
// two threads), which the tests of what a run leaves interrupt and race.
Streams slowOnTwoThreads() {
    Streams s = onTwoThreads();
    s.args = {"--delta-iterations", std::to_string(slowDelta)};
    return s;
}

// The files of a complete earlier run (the short run's), put into output/.
void placeEarlierRun(const fs::path& work) {
    fs::create_directories(work / "output");
    for (const auto& [name, text] : shortRun().files) writeFile(work / "output" / name, text);
}

// A tmpfs over a directory for the life of the object, when the test may mount
// one (as root); error says why not otherwise.
class Tmpfs {
public:
    Tmpfs(const fs::path& at, const std::string& options) : at(at) {
        if (geteuid() != 0) error = "not running as root";
        else if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) error = std::strerror(errno);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    ~Tmpfs() {
        if (error.empty()) umount2(at.c_str(), MNT_DETACH);
    }

    const fs::path at;
    std::string error;  // empty when mounted
};

// Fills the file system of path: writes to it until no space is left.
void fillDisk(const fs::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(65536, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

struct EarlierRunCase {
    const char* name;
    const char* tmpfs;  // options of a tmpfs over the working directory, or nullptr
    std::function<void(const fs::path& work)> prepare;                 // after the earlier files are in
    std::function<void(const fs::path& work, const Sandbox::Run&)> during;  // while the run trains
    int status, signal;                // how the run ends
    std::string message;               // on standard error, the whole of it
    std::vector<std::string> left;     // what output/ holds besides the earlier files
    bool stale;                        // the run may leave temporaries, which the next run removes
};

// What some cases add to the run.
struct Twist {
    bool hold = false;                 // the run waits before its renames (test builds), see holdFile
    std::string replaced;              // an earlier file the case itself takes away
    bool bindMountWeightFile = false;  // the earlier weight file is a mount point (root only)
    std::function<void(const fs::path& work)> after;  // further checks of the working directory
};

Twist held(std::string replaced = "", std::function<void(const fs::path&)> after = {}) {
    Twist t;
    t.hold = true;
    t.replaced = std::move(replaced);
    t.after = std::move(after);
    return t;
}

Twist mountedWeightFile() {
    Twist t;
    t.bindMountWeightFile = true;
    return t;
}

struct EarlierRunTest {
    EarlierRunTest(EarlierRunCase c, Twist twist = Twist()) : c(std::move(c)), twist(std::move(twist)) {}
    EarlierRunCase c;
    Twist twist;
};

void PrintTo(const EarlierRunTest& t, std::ostream* os) { *os << t.c.name; }

class EarlierRun : public ::testing::TestWithParam<EarlierRunTest> {};

// Waits for some stages of training, then sends signal.
std::function<void(const fs::path&, const Sandbox::Run&)> interrupt(int signal) {
    return [signal](const fs::path&, const Sandbox::Run& run) {
        ASSERT_TRUE(Sandbox::waitForOutput(run, "t = " + std::to_string(2 * slowDelta) + "\n"));
        kill(run.pid, signal);
    };
}

// The mounts of this process and its children made private to them, once;
// why not when that cannot be done.
std::string privateMounts() {
    static const std::string error = [] {
        if (geteuid() != 0) return std::string("not running as root");
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount: ") + std::strerror(errno);
        return std::string();
    }();
    return error;
}

// A bind mount of a file over itself for the life of the object.
class BindMount {
public:
    explicit BindMount(const fs::path& file) : at(file) {
        error = privateMounts();
        if (error.empty() && mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) error = std::strerror(errno);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    ~BindMount() {
        if (error.empty()) umount2(at.c_str(), MNT_DETACH);
    }
    const fs::path at;
    std::string error;  // empty when mounted
};

// The file a test build creates once its files are complete, and waits for
// until it is removed (FFNN_TEST_HOLD_BEFORE_PUBLISH).
fs::path holdFile(const fs::path& work) { return work.parent_path() / "hold"; }

// Waits for the run to hold before its renames; false when it ends first.
bool waitForHold(const fs::path& work, const Sandbox::Run& run) {
    for (int tries = 0; tries < 120000; tries++) {
        if (fs::exists(holdFile(work))) return true;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run.pid)
            return false;
        usleep(1000);
    }
    return false;
}

// While the run holds: act on work, then let the run go on.
std::function<void(const fs::path&, const Sandbox::Run&)> whileHeld(std::function<void(const fs::path&)> act) {
    return [act](const fs::path& work, const Sandbox::Run& run) {
        ASSERT_TRUE(waitForHold(work, run)) << "the run did not hold before its renames";
        act(work);
        fs::remove(holdFile(work));
    };
}

TEST_P(EarlierRun, IsLeftByteForByteWithTheFailureReported) {
    const EarlierRunCase& c = GetParam().c;
    const Twist& twist = GetParam().twist;
    Sandbox box;
    std::optional<Tmpfs> disk;
    if (c.tmpfs != nullptr) {
        disk.emplace(box.work, c.tmpfs);
        if (!disk->error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error;
    }
    placeEarlierRun(box.work);
    if (c.prepare) c.prepare(box.work);
    std::optional<BindMount> bind;
    if (twist.bindMountWeightFile) {
        bind.emplace(box.work / "output" / weightName);
        if (!bind->error.empty()) GTEST_SKIP() << "cannot bind-mount a file here: " << bind->error;
    }
    Streams streams = slowOnTwoThreads();
    if (twist.hold) streams.environment.emplace_back("FFNN_TEST_HOLD_BEFORE_PUBLISH", holdFile(box.work).string());
    const Sandbox::Run run = box.start(FFNN_SHORT_PROGRAM, "0\n", streams);
    if (c.during) c.during(box.work, run);
    const Outcome o = box.finish(run);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_EQ(o.err, c.message);
    if (twist.after) twist.after(box.work);
    for (const auto& [name, text] : shortRun().files) {
        if (name == twist.replaced) continue;
        ASSERT_EQ(o.files.count(name), 1u) << name;
        EXPECT_TRUE(o.files.at(name) == text) << name << " differs from the earlier run's";
    }
    std::vector<std::string> expected = c.left;
    for (const std::string& name : {tableName, epochName, weightName}) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    if (!c.stale) {
        EXPECT_EQ(o.names, expected);
        return;
    }
    const Outcome next = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", onTwoThreads()));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.names, expected) << "the next run leaves no temporary file";
}

const std::string noSpace = "': No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlierRun,
    ::testing::Values(
        EarlierRunCase{"Sigint", nullptr, {}, interrupt(SIGINT), 128 + SIGINT, 0, "", {}, false},
        EarlierRunCase{"Sigterm", nullptr, {}, interrupt(SIGTERM), 128 + SIGTERM, 0, "", {}, false},
        EarlierRunCase{"Sighup", nullptr, {}, interrupt(SIGHUP), 128 + SIGHUP, 0, "", {}, false},
        EarlierRunCase{"Sigkill", nullptr, {}, interrupt(SIGKILL), -1, SIGKILL, "", {}, true},
        // Another writer fills the disk while the epoch log is in its first
        // page; it needs a second one near stage 60.
        EarlierRunCase{"DiskFills", "size=1m", {},
                       [](const fs::path& work, const Sandbox::Run& run) {
                           ASSERT_TRUE(Sandbox::waitForOutput(run, "t = " + std::to_string(30 * slowDelta) + "\n"));
                           fillDisk(work / "filler");
                       },
                       1, 0, "ffnn: cannot write 'output/" + temporaryOf(epochName) + noSpace, {}, false},
        EarlierRunCase{"LaterFileCannotBeCreated", nullptr, [](const fs::path& w) { blockTemporary(w, weightName); },
                       {}, 1, 0,
                       "ffnn: cannot create 'output/" + temporaryOf(weightName) + "': Is a directory\n",
                       {temporaryOf(weightName)}, false},
        // Inodes for the root, output/, the three earlier files and two
        // temporaries: none for the third.
        EarlierRunCase{"NoInodeForTheLastFile", "nr_inodes=7", {}, {}, 1, 0,
                       "ffnn: cannot create 'output/" + temporaryOf(weightName) + noSpace, {}, false},
        // Another program swaps a temporary for a link to a file outside
        // the folder: nothing is written there, nothing is published.
        EarlierRunTest{EarlierRunCase{"TemporarySwappedForALink", nullptr,
                       [](const fs::path& w) { writeFile(w / "victim", "victim\n"); },
                       whileHeld([](const fs::path& w) {
                           const fs::path temporary = w / "output" / temporaryOf(tableName);
                           fs::remove(temporary);
                           fs::create_symlink("../victim", temporary);
                       }),
                       1, 0,
                       "ffnn: temporary file 'output/" + temporaryOf(tableName) +
                           "' was replaced by another program; nothing is published\n",
                       {temporaryOf(tableName)}, false},
                       held("", [](const fs::path& w) {
                           EXPECT_EQ(readFile(w / "victim"), "victim\n");
                           EXPECT_TRUE(fs::is_symlink(w / "output" / temporaryOf(tableName))) << "left alone";
                       })},
        // The table and the epoch log are in place when the weight file
        // cannot be: both renames are undone.
        EarlierRunTest{EarlierRunCase{"FinalNameTurnsIntoADirectory", nullptr, {},
                       whileHeld([](const fs::path& w) {
                           fs::remove(w / "output" / weightName);
                           fs::create_directory(w / "output" / weightName);
                       }),
                       1, 0, "ffnn: cannot replace 'output/" + weightName + "': Is a directory\n", {}, false},
                       held(weightName)},
        EarlierRunTest{EarlierRunCase{"FinalFileIsAMountPoint", nullptr, {}, {}, 1, 0,
                       "ffnn: cannot replace 'output/" + weightName + "': Invalid cross-device link\n", {}, false},
                       mountedWeightFile()},
        // What a killed publish left (the earlier table kept, a new one in
        // its place, the journal) and a killed run's temporary of another
        // base name: the earlier set is back and the temporary gone.
        EarlierRunCase{"KilledPublishIsUndone", nullptr,
                       [](const fs::path& w) {
                           const fs::path out = w / "output";
                           fs::create_hard_link(out / tableName, out / ("." + tableName + ".kept"));
                           writeFile(out / ".new", "a newer table\n");
                           fs::rename(out / ".new", out / tableName);
                           writeFile(out / ".publishing", tableName + "\n" + epochName + "\n");
                           writeFile(out / ".FFNN_F_type3_1-5-1_yy.txt.partial", "stale\n");
                       },
                       interrupt(SIGINT), 128 + SIGINT, 0, "", {}, false}),
    [](const auto& info) { return std::string(info.param.c.name); });

// --- The publish journal acts on the names it holds, regular files only -------------------

struct JournalCase {
    const char* name;
    std::vector<std::string> args;                     // besides the short run's
    std::function<void(const fs::path& out)> prepare;  // after the earlier run's files are in
    int status;
    std::string message;                               // a part of standard error ("" for none at all)
    std::function<void(const fs::path& work)> check;   // besides: nothing outside output/ changed
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class Journal : public ::testing::TestWithParam<JournalCase> {};

TEST_P(Journal, RestoresItsOwnFilesAndLeavesAnythingElse) {
    const JournalCase& c = GetParam();
    Sandbox box;
    placeEarlierRun(box.work);
    writeFile(box.root / "victim", "victim\n");
    c.prepare(box.work / "output");
    Streams streams = onTwoThreads();
    streams.args = c.args;
    const Outcome o = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", streams));
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.message.empty()) EXPECT_EQ(o.err, "");
    else EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(readFile(box.root / "victim"), "victim\n") << "nothing outside the folder changes";
    c.check(box.work);
}

const std::string otherName = "FFNN_F_type0_1-10-1_other.txt";

INSTANTIATE_TEST_SUITE_P(
    Cases, Journal,
    ::testing::Values(
        // Leftover kept files and markers without a journal are removed, never restored.
        JournalCase{"KeptFileWithoutAJournalIsNotRestored", {"--events", "missing/events.jsonl"},
                    [](const fs::path& out) { writeFile(out / ("." + tableName + ".kept"), "a stale table\n"); },
                    1, "cannot create 'missing/events.jsonl'",
                    [](const fs::path& w) {
                        EXPECT_TRUE(readFile(w / "output" / tableName) == shortRun().files.at(tableName));
                        EXPECT_FALSE(fs::exists(w / "output" / ("." + tableName + ".kept")));
                    }},
        // The journal's own names: a file marked absent goes, a kept file comes back.
        JournalCase{"NamesInTheJournalAreRestored", {},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", otherName + "\n" + "FFNN_kept.txt\n");
                        writeFile(out / otherName, "published by the killed run\n");
                        writeFile(out / ("." + otherName + ".absent"), "");
                        writeFile(out / "FFNN_kept.txt", "published by the killed run\n");
                        writeFile(out / ".FFNN_kept.txt.kept", "the earlier one\n");
                    },
                    0, "",
                    [](const fs::path& w) {
                        EXPECT_FALSE(fs::exists(w / "output" / otherName));
                        EXPECT_EQ(readFile(w / "output" / "FFNN_kept.txt"), "the earlier one\n");
                        EXPECT_EQ(entries(w / "output").size(), 4u) << "no journal, marker or kept file is left";
                    }},
        // Cut short in its last line (its publish had not begun): its whole lines still act.
        JournalCase{"JournalCutShortActsOnItsWholeLines", {},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", "FFNN_kept.txt\n" + otherName.substr(0, 9));
                        writeFile(out / "FFNN_kept.txt", "published by the killed run\n");
                        writeFile(out / ".FFNN_kept.txt.kept", "the earlier one\n");
                    },
                    0, "",
                    [](const fs::path& w) {
                        EXPECT_EQ(readFile(w / "output" / "FFNN_kept.txt"), "the earlier one\n");
                        EXPECT_EQ(entries(w / "output").size(), 4u) << "no journal or kept file is left";
                    }},
        JournalCase{"ForeignMarkersAreLeftAlone", {},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", tableName + "\n");
                        writeFile(out / "notes.txt", "mine\n");
                        writeFile(out / ".notes.txt.absent", "");
                        writeFile(out / ".notes.txt.kept", "foreign\n");
                    },
                    0, "left alone 'output/.notes.txt.absent': the publish journal does not name 'notes.txt'",
                    [](const fs::path& w) {
                        EXPECT_EQ(readFile(w / "output" / "notes.txt"), "mine\n");
                        EXPECT_TRUE(fs::exists(w / "output" / ".notes.txt.kept"));
                    }},
        JournalCase{"KeptLinkIsLeftAlone", {},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", epochName + "\n");
                        fs::create_symlink("../../victim", out / ("." + epochName + ".kept"));
                    },
                    1, "left alone 'output/." + epochName + ".kept': a symbolic link, not a kept file",
                    [](const fs::path& w) {
                        EXPECT_TRUE(fs::is_symlink(w / "output" / ("." + epochName + ".kept")));
                        EXPECT_TRUE(readFile(w / "output" / epochName) == shortRun().files.at(epochName));
                    }},
        JournalCase{"KeptFifoIsLeftAlone", {},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", weightName + "\n");
                        ASSERT_EQ(mkfifo((out / ("." + weightName + ".kept")).c_str(), 0600), 0);
                    },
                    1, "is a FIFO, not a file of this program",
                    [](const fs::path& w) {
                        EXPECT_TRUE(readFile(w / "output" / weightName) == shortRun().files.at(weightName));
                    }},
        // The kept weight file comes back before the warm start reads its
        // file, and is checked on that read.
        JournalCase{"KeptWeightFileIsCheckedWhenRead", {"--init-weights", "output/" + weightName},
                    [](const fs::path& out) {
                        writeFile(out / ".publishing", weightName + "\n");
                        std::string text = shortRun().files.at(weightName);
                        const size_t at = text.find("\n", text.find("#W")) + 1;
                        text.replace(at, text.find_first_of(" \n", at) - at, "nan");
                        writeFile(out / ("." + weightName + ".kept"), text);
                    },
                    2, "--init-weights 'output/" + weightName + "' is not accepted",
                    [](const fs::path& w) {
                        EXPECT_NE(readFile(w / "output" / weightName).find("nan"), std::string::npos)
                            << "the earlier set is back";
                    }},
        JournalCase{"JournalThatIsADirectoryStopsTheRunBeforeTraining", {},
                    [](const fs::path& out) { fs::create_directory(out / ".publishing"); },
                    1, "the publish journal 'output/.publishing' is a directory",
                    [](const fs::path& w) { EXPECT_TRUE(fs::is_directory(w / "output" / ".publishing")); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The program name's path on PATH; empty when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
    return "";
}

// A run killed once its last file is renamed in and the folder synced, as it
// is about to remove its journal (strace injects the kill there): the next
// run puts the earlier set back from the journal the killed run wrote.
TEST(JournalOfAKilledRun, PutsBackEveryFileOfTheEarlierSet) {
    const std::string strace = onPath("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tests group of tools/packages.txt)";
    Sandbox box;
    placeEarlierRun(box.work);
    Streams killing = onTwoThreads();
    // LeakSanitizer cannot work under ptrace.
    killing.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    killing.args = {"-f", "-qq", "-P", ".publishing", "-e", "trace=unlinkat", "-e",
                    "inject=unlinkat:signal=KILL:when=1", FFNN_SHORT_PROGRAM, "--seed", "7"};
    const Outcome killed = box.finish(box.start(strace.c_str(), "0\n", killing));
    if (killed.signal != SIGKILL && killed.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << killed.err;
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_EQ(killed.files.count(".publishing"), 1u) << "killed before its journal went";
    for (const auto& [name, text] : shortRun().files)
        ASSERT_NE(killed.files.at(name), text) << name << ": the killed run's is the earlier one";

    // The next run fails after its recovery, before it trains (a folder of its events is missing).
    Streams next = onTwoThreads();
    next.args = {"--events", "missing/events.jsonl"};
    const Outcome o = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", next));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot create 'missing/events.jsonl'"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("left alone"), std::string::npos) << o.err;
    EXPECT_TRUE(o.files == shortRun().files) << "the earlier set, whole, and nothing else";
}

// --- Two paths of a run that are one file ------------------------------------------------

struct ClashCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const fs::path& work)> prepare;
    std::string message;  // a part of the usage error
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class PathClash : public ::testing::TestWithParam<ClashCase> {};

TEST_P(PathClash, IsAUsageErrorBeforeAnythingIsCreated) {
    const ClashCase& c = GetParam();
    Sandbox box;
    placeEarlierRun(box.work);
    writeFile(box.work / "iw.txt", shortRun().files.at(weightName));
    writeFile(box.work / "run.cfg", "rule = 1\n");
    if (c.prepare) c.prepare(box.work);
    const auto before = entries(box.work);
    Streams streams = onTwoThreads();
    streams.args = c.args;
    const Outcome o = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", streams));
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << "nothing trained";
    EXPECT_EQ(entries(box.work), before);
    EXPECT_TRUE(o.files == shortRun().files) << "the earlier files are left as they were";
    EXPECT_EQ(readFile(box.work / "iw.txt"), shortRun().files.at(weightName));
    EXPECT_EQ(readFile(box.work / "run.cfg"), "rule = 1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathClash,
    ::testing::Values(
        ClashCase{"EventsAtTheWeightFileRead", {"--init-weights", "iw.txt", "--events", "iw.txt"}, {},
                  "--init-weights 'iw.txt' and --events 'iw.txt' are one file"},
        ClashCase{"EventsAtAHardLinkToTheEpochLog", {"--events", "log.jsonl"},
                  [](const fs::path& w) { fs::create_hard_link(w / "output" / epochName, w / "log.jsonl"); },
                  "--events 'log.jsonl' and the run's file 'output/" + epochName + "' are one file"},
        ClashCase{"EventsAtATemporary", {"--events", "output/" + temporaryOf(tableName)}, {},
                  "and the run's temporary 'output/" + temporaryOf(tableName) + "' are one file"},
        ClashCase{"EventsAtTheJournal", {"--events", "output/.publishing"}, {}, "the run's publish journal"},
        ClashCase{"EventsAtTheSummary", {"--events", "s.json", "--summary", "s.json"}, {},
                  "--events 's.json' and --summary 's.json' are one file"},
        ClashCase{"EventsAtTheConfig", {"--config", "run.cfg", "--events", "run.cfg"}, {},
                  "--config 'run.cfg' and --events 'run.cfg' are one file"},
        ClashCase{"SummaryAtTheWeightFileRead", {"--init-weights", "iw.txt", "--summary", "iw.txt"}, {},
                  "--init-weights 'iw.txt' and --summary 'iw.txt' are one file"},
        ClashCase{"EventsThroughALinkToTheConfig", {"--config", "run.cfg", "--events", "link"},
                  [](const fs::path& w) { fs::create_symlink("run.cfg", w / "link"); },
                  "--config 'run.cfg' and --events 'link' are one file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The weight file of an earlier run in the output folder is a warm start's
// own: read before the run's files replace it.
TEST(PathClash, AWarmStartFromTheRunsOwnWeightFileIsTaken) {
    const Outcome o = runShort("0\n", placeEarlierRun, [] {
        Streams s;
        s.args = {"--init-weights", "output/" + weightName};
        return s;
    }());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.files.at(weightName).find("init_weights"), std::string::npos);
}

// --- The status line ---------------------------------------------------------------------

// A run on a terminal ended by SIGTERM leaves no status line there: the
// signal path erases it as the normal end does.
TEST(StatusLine, IsErasedWhenASignalEndsTheRun) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) << "no pseudo-terminal";
    const std::string terminal = ptsname(master);
    Sandbox box;
    Streams streams = slowOnTwoThreads();
    streams.err = terminal.c_str();
    const Sandbox::Run run = box.start(FFNN_SHORT_PROGRAM, "0\n", streams);
    ASSERT_TRUE(Sandbox::waitForOutput(run, "t = " + std::to_string(2 * slowDelta) + "\n"));
    kill(run.pid, SIGTERM);
    const Outcome o = box.finish(run);
    EXPECT_EQ(o.status, 128 + SIGTERM);
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<size_t>(n));
    close(master);
    ASSERT_NE(shown.find("ffnn: stage "), std::string::npos) << "the line was drawn";
    const std::string erase = "\r\033[K";
    ASSERT_GE(shown.size(), erase.size());
    EXPECT_EQ(shown.substr(shown.size() - erase.size()), erase) << "the terminal ends with: " << shown;
}

// --- One run per folder -------------------------------------------------------------------

// Another run's lock, held by the test: shared (as a run that took only a
// shared lock would hold it) or exclusive.
class HeldLock : public ::testing::TestWithParam<int> {};

TEST_P(HeldLock, RefusesTheRunAtOnceAndOnceReleasedARunCompletes) {
    Sandbox box;
    placeEarlierRun(box.work);
    const int fd = open((box.work / "output").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(flock(fd, GetParam() | LOCK_NB), 0) << std::strerror(errno);
    const Outcome refused = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", onTwoThreads()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ffnn: output folder 'output' is in use by another run\n");
    EXPECT_EQ(refused.out, "") << "nothing trained";
    EXPECT_TRUE(refused.files == shortRun().files) << "the earlier files are left as they were";
    EXPECT_EQ(refused.names.size(), 3u) << "no temporary file";

    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);
    const Outcome done = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", onTwoThreads()));
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    ASSERT_EQ(done.names, (std::vector<std::string>{tableName, epochName, weightName}));
    checkRun(done, shortDelta);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeldLock, ::testing::Values(LOCK_SH, LOCK_EX),
                         [](const auto& info) { return std::string(info.param == LOCK_SH ? "Shared" : "Exclusive"); });

// The second run starts once the first is training, so holds the folder. The
// first writes its console into a pipe of one page that the test stops
// reading after stage 0: with many pages of lines to go, it waits there,
// folder locked, until the second has been refused.
TEST(TwoRuns, OnOneFolderTheFirstCompletesAndTheSecondStopsAtOnce) {
    Sandbox box;
    placeEarlierRun(box.work);
    const fs::path console = box.root / "console";
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int capacity = fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_TRUE(capacity > 0 && capacity <= 8192) << "pipe capacity " << capacity << ": " << std::strerror(errno);
    Streams streams = outputTo(console.c_str());
    streams.threads = "2";
    const Sandbox::Run first = box.start(FFNN_SHORT_PROGRAM, "0\n", streams);

    // Reads what is there; false once the writer has closed the pipe.
    std::string out;
    bool opened = false;
    auto readSome = [&] {
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
        opened = opened || n != 0;
        if (n <= 0) usleep(1000);
        return !(opened && n == 0);
    };
    // A safety net for a run that hangs, far above any run's length.
    for (int tries = 0; tries < 120000 && out.find("t = 0\n") == std::string::npos && readSome(); tries++) {
    }
    ASSERT_NE(out.find("t = 0\n"), std::string::npos) << out;
    const Outcome stopped = box.finish(box.start(FFNN_SHORT_PROGRAM, "0\n", onTwoThreads()));
    for (int tries = 0; tries < 120000 && readSome(); tries++) {
    }
    close(reader);
    Outcome done = box.finish(first);
    done.out = out;
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "ffnn: output folder 'output' is in use by another run\n");
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    // The folder after both: the first run's files, whole and consistent.
    ASSERT_EQ(done.names, (std::vector<std::string>{tableName, epochName, weightName}));
    checkRun(done, shortDelta);
}

// --- Standard streams -----------------------------------------------------------------------

struct StreamCase {
    const char* name;
    Streams streams;
    int status;
    std::string err;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StandardStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StandardStreams, NeverMixWithTheDataFiles) {
    const StreamCase& c = GetParam();
    const Outcome o = runShort("7\n", {}, c.streams);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    ASSERT_EQ(o.names, (std::vector<std::string>{tableName, epochName, weightName}));
    checkEpochLog(o.files.at(epochName), shortDelta);
    checkFunctionTable(o.files.at(tableName));
    checkWeightFile(o.files.at(weightName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardStreams,
    ::testing::Values(StreamCase{"OutputClosed", closing({1}), 7, ""},
                      StreamCase{"ErrorClosed", closing({2}), 7, ""},
                      StreamCase{"AllThreeClosed", closing({0, 1, 2}), 0, ""},
                      // Reported once, after the files are published.
                      StreamCase{"OutputOnFullDisk", outputTo("/dev/full"), 1,
                                 "ffnn: cannot write standard output: No space left on device\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The kernel level ---------------------------------------------------------------

// FFNN_FORCE_ISA takes the level it names, which --version reports (a
// level this build lacks or this processor cannot run is refused; skipped).
TEST(KernelLevel, TheForcedLevelIsTheOneTaken) {
    for (const char* level : {"sse2", "avx2", "avx512"}) {
        Streams streams;
        streams.environment = {{"FFNN_FORCE_ISA", level}};
        streams.args = {"--version"};
        const Outcome o = runProgram(FFNN_SHORT_PROGRAM, std::nullopt, {}, streams);
        if (o.status == 2 && (o.err.find("processor lacks") != std::string::npos ||
                              o.err.find("no such kernel level") != std::string::npos))
            continue;
        EXPECT_EQ(o.status, 0) << level << ": " << o.err;
        const std::string end = std::string(", ") + level + ")\n";
        EXPECT_TRUE(o.out.size() > end.size() && o.out.compare(o.out.size() - end.size(), end.size(), end) == 0)
            << level << ": " << o.out;
    }
}

// --- The real program, full length -----------------------------------------------------

TEST(FullRun, LearnsTheTarget) {
    if (!FFNN_PROGRAM_HAS_BUILT_IN_SETTINGS) GTEST_SKIP() << "ffnn is configured with other settings";
    const Outcome o = runProgram(FFNN_PROGRAM, "3\n");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.names, (std::vector<std::string>{tableName, epochName, weightName}));
    for (const auto& [name, text] : o.files) EXPECT_EQ(joined(lines(text), 0, 12), expectedHeader()) << name;
    const auto [epochData, consoleLoss] = checkRun(o, 1000);

    ASSERT_EQ(epochData.size(), 101u);
    const double first = number(epochData.front()[1]), last = number(epochData.back()[1]);
    EXPECT_LT(last, first / 100) << "best loss at stage 0: " << first << ", at stage 100: " << last;
    EXPECT_LT(consoleLoss, 1e-3);
}

}  // namespace
