// The program's command line, config file and run summary, through the real
// binary: the short program (10 epochs per stage by default) runs in a fresh
// temporary directory with options, and the tests read back its exit
// status, standard output and error, every file it left in the directory,
// the JSON summary and its processor and elapsed time. Every run but the
// one that checks an unseeded summary is seeded.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the keys in the order written

namespace {

// --- Running a program ----------------------------------------------------------------

using Tree = std::map<std::string, std::string>;  // relative path -> contents ("/" for a folder)

// Binary mode and one copy of the stream buffer keep the bytes as they are, which the Shift_JIS
// headers and the whole-tree comparisons need. A path that cannot be opened gives an empty string,
// the same as an empty file. On a FIFO the open waits for a writer and the read lasts until the
// writers have closed it; the test with a FIFO relies on that.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and a child started afterwards finds the complete text. The folder must exist
// already, since opening a stream creates none.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A link is "@" and its target, never followed (it may lead to a device);
// any other file that is not a regular one (a FIFO) is "|", never read.
Tree treeOf(const fs::path& root) {
    // The map sorts by path, and a folder's name is a prefix of the names inside it, so "output"
    // comes before "output/x". Tests that rebuild a directory from a tree depend on meeting the
    // folder first. Comparing two trees with == compares names and contents together.
    Tree tree;
    // The iterator by default does not descend into a folder reached through a link, so a link
    // cannot lead the walk out of root or round in a circle.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        // The link test has to come first: is_directory and is_regular_file follow links, so a
        // link to a regular file would otherwise be recorded as that file's contents. With s.json
        // linked to keep/real.json the entry is "@keep/real.json", which lets a test tell a kept
        // link from one replaced by a file.
        tree[name] = entry.is_symlink()        ? "@" + fs::read_symlink(entry.path()).string()
                     : entry.is_directory()    ? "/"
                     : entry.is_regular_file() ? readFile(entry.path())
                                               : "|";
    }
    return tree;
}

// What run copies out of its temporary directory before deleting it; tests look at these strings
// and trees, not at the disk. A program killed by a signal leaves status at -1, and a child that
// could not be set up or started gives 127.
struct Outcome {
    int status = -1;          // exit status, -1 when it did not exit
    std::string out, err;     // standard output and error
    Tree before, after;       // the working directory before and after the run
    double cpuSeconds = 0;    // the child's user + system time
    double wallSeconds = 0;   // elapsed from before its start to after its end
};

// The settings of one child process. A finished run takes its exit status from standard input, as
// the tests that send "4\n" and "5\n" show, so the default input "0\n" is what makes an ordinary
// run end with status 0.
struct RunOptions {
    // The defaults allow short nested braces at the call: in runShort({{"--help"}}) the inner
    // braces are args, and further items fill prepare, input, threads and terminalInput in that
    // order. terminalError and addressSpace are no parameters, so a test that needs them makes a
    // named RunOptions and assigns them.
    RunOptions(std::vector<std::string> args = {}, std::function<void(const fs::path&)> prepare = {},
               std::string input = "0\n", const char* threads = "2", bool terminalInput = false)
        : args(std::move(args)), prepare(std::move(prepare)), input(std::move(input)), threads(threads),
          terminalInput(terminalInput) {}
    std::vector<std::string> args;
    std::function<void(const fs::path&)> prepare;  // sets up the working directory
    std::string input;                             // standard input
    // A borrowed pointer, read in the child when it sets its environment, so the text must live
    // until run returns; the callers pass string literals.
    const char* threads;                           // OMP_NUM_THREADS
    bool terminalInput;                            // standard input from a terminal (input typed there)
    bool terminalError = false;                    // standard error on a terminal (err: what it showed)
    // RLIM_INFINITY means that the child leaves its inherited limit alone; another value becomes
    // both the soft and the hard limit.
    rlim_t addressSpace = RLIM_INFINITY;           // the child's RLIMIT_AS
};

// A pseudo-terminal's master side, its slave's name in terminal; -1 when there is none.
int openTerminal(std::string& terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master, so
    // both come before the name is handed out.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return -1;
    }
    // ptsname returns a pointer to storage that a later call may overwrite, and run can open two
    // terminals, so the name is copied into the string at once. The caller owns the returned
    // descriptor and closes it.
    terminal = ptsname(master);
    return master;
}

// Runs program with the options in a fresh working directory.
Outcome run(const char* program, const RunOptions& r) {
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
    // writable buffer: hence a std::string and its data() rather than a path or a literal. The
    // unique name lets several runs go on side by side.
    std::string pattern = (fs::temp_directory_path() / "ffnn_settings_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // The program works in a folder below root, while the captured stdin, stdout and stderr lie
    // beside it in root itself. Thus the harness's own files do not show up in the before and
    // after trees, and a test can put a file out of their sight with a path such as "../fifo.cfg".
    const fs::path root = pattern, work = root / "work";
    fs::create_directory(work);
    // Has to run before the first snapshot, so that the files a test prepares count as already
    // there and "after equals before" means that the program changed nothing.
    if (r.prepare) r.prepare(work);
    Outcome o;
    o.before = treeOf(work);
    const std::string in = (root / "stdin").string(), out = (root / "stdout").string(),
                      err = (root / "stderr").string();
    writeFile(in, r.input);

    int master = -1, errMaster = -1;
    std::string terminal, errTerminal;
    if (r.terminalInput) master = openTerminal(terminal);
    if (r.terminalError) errMaster = openTerminal(errTerminal);
    // The pointers refer to the strings in r.args, which outlive the call, and the list is
    // finished before the fork so the child inherits it ready for use. execv finds the end of the
    // arguments by the closing null pointer.
    std::vector<const char*> argv{program};
    for (const std::string& a : r.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // Taken just before the fork and read again just after the wait, so wallSeconds is an upper
    // bound for an interval the program measures inside itself; the clock tick test compares the
    // two.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // From here to execv the child is a copy of the test process. It leaves through _exit on
    // failure, because exit would run the test process's exit handlers and flush its copied output
    // buffers a second time.
    if (pid == 0) {
        // Fills free places among descriptors 0 to 2 until an open returns 3 or more. If the tests
        // were started with standard input closed, the first open would give 0 and the second 3.
        // Without this, a file opened below could itself land on 0, 1 or 2; dup2 onto the same
        // number changes nothing, its close-on-exec flag would stay set, and the program would
        // start without that stream.
        for (int fd; (fd = open("/dev/null", O_RDWR | O_CLOEXEC)) >= 0 && fd < 3;) {
        }
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A program with standard error on a terminal gets the slave side here, and run reads what
        // it shows from the master. O_CLOEXEC on the original matters for that: after exec just
        // the copy on descriptor 2 remains, so the terminal closes when the program lets go of it.
        const int errFd = r.terminalError ? open(errTerminal.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY)
                                          : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int inFd = open(r.terminalInput ? terminal.c_str() : in.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        // Status 127 marks a child that did not become the program. The tests expect 0, 1, 2, 4 or
        // 5, so a failed setup cannot pass for a result.
        if (chdir(work.c_str()) != 0 || outFd < 0 || errFd < 0 || inFd < 0) _exit(127);
        // dup2 gives the copies 0, 1 and 2 without the close-on-exec flag, so these three survive
        // the exec while the descriptors they were made from are closed by it.
        dup2(outFd, 1);
        dup2(errFd, 2);
        dup2(inFd, 0);
        // Set in the child, so the thread count of one run does not leak into the test process or
        // into later runs.
        setenv("OMP_NUM_THREADS", r.threads, 1);
        const struct rlimit limit = {r.addressSpace, r.addressSpace};
        // Applied as the last step before execv, so the limit covers the program from its start
        // and leaves the test process alone. A limit that cannot be set ends the child, since a
        // run without it would test nothing.
        if (r.addressSpace != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        execv(program, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // Types the input in advance: the terminal keeps it until the program reads. It should end
    // with a newline, because a terminal in its normal mode hands over whole lines.
    if (r.terminalInput && master >= 0) {
        const ssize_t written = write(master, r.input.data(), r.input.size());
        EXPECT_EQ(written, static_cast<ssize_t>(r.input.size()));
    }
    // The terminal is read while the program writes (its buffer is small),
    // until its last writer has closed it.
    std::string shown;
    // This reading must come before wait4. If the parent waited first, a program that fills the
    // terminal's small buffer would block on its write while the parent blocks on its exit.
    if (errMaster >= 0) {
        char buffer[4096];
        // A positive count is text to keep, and a read interrupted by a signal is tried again.
        // Otherwise the loop ends: on Linux the master reports an error rather than end of file
        // once the last slave descriptor is closed, so a negative result here is the normal way
        // out.
        for (ssize_t n; (n = read(errMaster, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) shown.append(buffer, static_cast<size_t>(n));
        close(errMaster);
    }
    int wstatus = 0;
    struct rusage usage {};
    // wait4 instead of waitpid, because it also returns the resource usage of just this child.
    // WIFEXITED is false for a child ended by a signal, and status then keeps its -1.
    if (pid > 0 && wait4(pid, &wstatus, 0, &usage) == pid && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The master stays open until the child has ended; closing it sooner would hang up the
    // terminal under a program that still wants to read from it.
    if (master >= 0) close(master);
    // Seconds and microseconds of user and system time are added up. With two busy threads the sum
    // can be about twice the elapsed time, which is why it is kept apart from wallSeconds.
    o.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    o.out = readFile(out);
    o.err = r.terminalError ? shown : readFile(err);
    // The second snapshot is taken after the wait, when the program can no longer write, and
    // before the folder with everything in it is removed.
    o.after = treeOf(work);
    fs::remove_all(root);
    return o;
}

// FFNN_SHORT_PROGRAM is a macro holding the path of the binary. Tests of another program, such as
// ffnn_eval or strace, call run directly.
Outcome runShort(const RunOptions& r) { return run(FFNN_SHORT_PROGRAM, r); }

// --- Reading the files ---------------------------------------------------------------------

std::vector<std::string> lines(const std::string& text) {
    // A closing newline adds no empty line: "a\n" and "a" both give one line and an empty text
    // gives none. The tests that demand one line of error output count on this. A '\r' stays part
    // of its line.
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Stops at the first word that is not a number, so "1 2 x 3" gives 1 and 2, and a line of plain
// text gives an empty list.
std::vector<double> numbers(const std::string& line) {
    std::vector<double> result;
    std::istringstream in(line);
    for (double v; in >> v;) result.push_back(v);
    return result;
}

// The parameter header of a file: its lines before the plot lines or the dump.
std::vector<std::string> headerOf(const std::string& text) {
    // Both markers, the row of twenty '#' and "#W", begin with '#' themselves, so they have to be
    // named as ends of the header; the first character alone would not stop there. Cutting at them
    // makes the headers of the three files comparable although their bodies differ.
    std::vector<std::string> header;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] != '#' || line == "####################" || line == "#W") break;
        header.push_back(line);
    }
    return header;
}

// Compares whole lines. A search for a part would accept "##mean_n" with 10 where the value is
// 100.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Data lines (not starting with '#') of a file as numbers.
std::vector<std::vector<double>> dataOf(const std::string& text) {
    // Empty lines and those starting with '#' give no row. Any other line gives one, even when
    // numbers could read little or nothing of it, so the size of the result counts data lines.
    std::vector<std::vector<double>> data;
    for (const std::string& line : lines(text))
        if (!line.empty() && line[0] != '#') data.push_back(numbers(line));
    return data;
}

// Half a unit in the sixth significant digit, relative.
const double sixDigits = 5e-6;

// Shift_JIS labels of the header.
const std::string units = "##\x83\x86\x83\x6a\x83\x62\x83\x67\x90\x94\x81\x46";  // ##ユニット数：
const std::string learning = "##\x8a\x77\x8f\x4b\x96\x40\x81\x46";               // ##学習法：
const std::string batch = "##\x83\x6f\x83\x62\x83\x60\x90\x94\x81\x46";          // ##バッチ数：
const std::string colon = "\x81\x46";                                             // ：

// For example baseName(3, "1-10-1", "_xx") is "FFNN_F_type3_1-10-1_xx". The suffix brings its own
// underscore; none is put before it here.
std::string baseName(int rule, const std::string& structure, const std::string& suffix) {
    return "FFNN_F_type" + std::to_string(rule) + "_" + structure + suffix;
}

// The order is relied on: index 0 is the function table, 1 the log with one line per stage, 2 the
// weights. The summary's "files" entry is compared with this order too.
std::vector<std::string> fileNames(const std::string& base) {
    return {base + ".txt", base + "_epoch.txt", base + "_weight.txt"};
}

// The settings every case shares, from a config file that the command line overrides.
const char* const baseConfig = "# shared by every case\ndelta_iterations = 1\nmean-n = 10\nseed = 3\n";

// Given to RunOptions as its prepare function. The config deliberately mixes the spellings
// delta_iterations and mean-n, and an option on the command line wins over it: the DeltaIterations
// case passes 2 and expects 2, not the file's 1.
void writeBaseConfig(const fs::path& work) { writeFile(work / "base.cfg", baseConfig); }

// --- Every option shows up where it should ---------------------------------------------------

struct OptionCase {
    // Becomes the last part of the test's name through the function at the end of
    // INSTANTIATE_TEST_SUITE_P, so it must be unique in its suite and consist of characters
    // GoogleTest permits there: letters and digits.
    const char* name;
    std::vector<std::string> args;  // after --config base.cfg --summary s.json
    std::string headerLine;         // a line every file's header holds
    std::string base;               // the base name of the three files
    const char* key;                // the summary's settings entry (or top-level key with '/')
    json value;                     // its value
};

// GoogleTest finds this overload by the argument's type and prints the case by its name; without
// it a failure message would show the raw bytes of the struct.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// "FFNN_F_type0_1-10-1_xx", the base name of a run that changes neither the rule, the structure
// nor the suffix. Tests that pass one of those three options must build their own name.
const std::string defaultBase = baseName(0, "1-10-1", "_xx");

class Option : public ::testing::TestWithParam<OptionCase> {};

// One run is checked in four places that must agree: the names of the files, their headers, the
// JSON summary and the line on standard error. A setting that is parsed but not passed on to one
// of these fails here.
TEST_P(Option, ShowsInTheHeaderTheBaseNameAndTheSummary) {
    const OptionCase& c = GetParam();
    std::vector<std::string> args = {"--config", "base.cfg", "--summary", "s.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runShort({args, writeBaseConfig});
    ASSERT_EQ(o.status, 0) << o.err;

    // Only the names of this tree are used, so the contents are left empty. Both name lists come
    // out of a sorted map and can be compared element by element.
    Tree expected = o.before;
    expected["output"] = "/";
    expected["s.json"] = "";
    for (const std::string& name : fileNames(c.base)) expected["output/" + name] = "";
    std::vector<std::string> written, wanted;
    for (const auto& entry : o.after) written.push_back(entry.first);
    for (const auto& entry : expected) wanted.push_back(entry.first);
    // An assertion rather than an expectation, since the lookups with at() below would throw for a
    // file that is absent.
    ASSERT_EQ(written, wanted) << "the three files in output/ and the summary, nothing else";

    for (const std::string& name : fileNames(c.base)) {
        const std::vector<std::string> header = headerOf(o.after.at("output/" + name));
        EXPECT_TRUE(contains(header, c.headerLine)) << name << " lacks " << c.headerLine;
        EXPECT_EQ(header, headerOf(o.after.at("output/" + fileNames(c.base)[0]))) << name << ": the headers differ";
    }
    // Stages 0 to 100 make 101 lines; stage 0 is the state before training.
    EXPECT_EQ(dataOf(o.after.at("output/" + c.base + "_epoch.txt")).size(), 101u);

    const json summary = json::parse(o.after.at("s.json"));
    const std::string key = c.key;
    // A key that starts with '/' is looked up at the top of the summary, so "/seed" reads
    // summary["seed"], while "eta" reads summary["settings"]["eta"].
    const json& found = key[0] == '/' ? summary[key.substr(1)] : summary["settings"][key];
    EXPECT_EQ(found, c.value) << key;

    // One line on standard error names the three files.
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 1u) << o.err;
    for (const std::string& name : fileNames(c.base))
        EXPECT_NE(err[0].find("output/" + name), std::string::npos) << err[0];
}

// The rule, the structure and the suffix change the base name; the other cases keep the default
// one. The --rho=0.5 case covers the form with '='. ConfigValueKept passes no option of its own,
// so the 1 in its header and the 10 in its summary can only come from base.cfg. The seed case uses
// 4294967295, the largest value of 32 bits, to show that it is not cut or made negative on the
// way.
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

// The two runs differ only in eta, which is not part of the file names, so in one folder the
// second would replace the files of the first.
TEST(Options, OutputKeepsTwoExperimentsApart) {
    const auto prepare = [](const fs::path& work) { fs::create_directory(work / "runs"); };
    Tree tree;
    // Two runs that would share the base name, each into its own folder of one directory.
    std::string first;
    // Each run gets a fresh directory, so the second pass first restores what the first left
    // behind, through tree, and then runs beside it.
    for (const char* eta : {"0.01", "0.05"}) {
        const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--eta", eta, "--output",
                                     std::string("runs/eta") + eta},
                                    [&](const fs::path& work) {
                                        prepare(work);
                                        // Works in one pass because the map yields "runs" before
                                        // "runs/eta0.01" and that before its files, so a folder
                                        // exists when a file is written into it.
                                        for (const auto& [name, text] : tree)
                                            if (text == "/") fs::create_directories(work / name);
                                            else writeFile(work / name, text);
                                    }});
        ASSERT_EQ(o.status, 0) << o.err;
        // The state before the run plus one folder with its three files. The new contents are
        // taken from the result itself, so the comparison is about the rest: the files of the
        // earlier run must still be there byte for byte, and nothing else may have appeared.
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

// Two lines must remain: the one that starts with the label for the computing time, in Shift_JIS,
// and "finish".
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
    for (const char* option : {"--delta-iterations", "--batch-size", "--eta", "--mu", "--rho", "--lambda", "--rule",
                               "--weight-factor", "--bias-factor", "--structure", "--mean-n", "--x-min", "--x-max",
                               "--post-filename", "--seed", "--output", "--summary", "--quiet", "--config", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // 10 is the value compiled into the short program, so this line shows that the help text
    // prints the built values and not fixed text.
    EXPECT_NE(help.out.find("delta-iterations = 10"), std::string::npos) << "the build's defaults";
    EXPECT_EQ(help.after, help.before);

    const Outcome version = runShort({{"--version"}});
    EXPECT_EQ(version.status, 0);
    // "ffnn 1.1.0 (commit C, LEVEL)": the commit, then the kernel level chosen.
    const std::string versionStart = "ffnn 1.1.0 (commit ";
    bool endsWithALevel = false;
    // The level depends on the processor the test runs on, so any of the three is accepted. The
    // size is tested first, which keeps the subtraction below from wrapping and demands a commit
    // of at least one character: the start has 19 characters and ", avx2)\n" has 8, so a text of
    // 27 fails and one of 28 can pass.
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
    // Left empty, no bad.cfg is written.
    std::string config;                 // contents of bad.cfg, when args name it
    // Quotes inside these words matter: "'abc'" demands that the message repeats the refused value
    // as it was given.
    std::vector<std::string> mentions;  // words the message holds
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadValue : public ::testing::TestWithParam<BadCase> {};

// Status 2 stands for a mistake in the options or the config, found before any work: nothing on
// standard output, one line beginning with "ffnn: " on standard error, and a directory that is the
// same as before.
TEST_P(BadValue, IsOneLineWithStatusTwoAndTouchesNothing) {
    const BadCase& c = GetParam();
    const Outcome o = runShort({c.args, [&](const fs::path& work) {
                                    // An earlier run's folder, which must stay as it is.
                                    fs::create_directory(work / "output");
                                    // The file has the very name a default run would publish, so a
                                    // program that emptied or replaced it before finding the
                                    // mistake would be caught by the final comparison of the
                                    // trees.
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

// The bound of delta-iterations follows from the 100 stages: 21474836 * 100 = 2147483600 still
// fits in an int, whose largest value is 2147483647, while 21474837 * 100 = 2147483700 does not.
// 1e-400 lies below the smallest positive double and would silently become 0.
// ConfigBadValueOverridden shows that a bad line in the file is refused even though the command
// line replaces it, and ConfigRangeAcrossFileAndLine that a conflict between 0.75 in the file and
// 0.5 on the line is reported against the file.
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
        BadCase{"RuleSeven", {"--rule", "7"}, "", {"--rule", "'7'", "0, 1, 2, 3 or 4"}},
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
    // "--output=--quiet" names a folder while the last "--quiet" is the flag, and both must work
    // in one command. "-1" and "-.5" follow their options as separate words and must be taken as
    // numbers, not as options.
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
        // Read before --dry-run is put in front, which would otherwise be args[0]. It is the
        // option that the message has to name.
        const std::string given = args[0];
        args.insert(args.begin(), "--dry-run");
        const Outcome o = runShort({args, [](const fs::path& w) { fs::create_directory(w / "output"); }});
        EXPECT_EQ(o.status, 2) << given;
        EXPECT_EQ(o.out, "") << given;
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(given), std::string::npos) << o.err;
        EXPECT_EQ(o.after, o.before) << given;
    }
    // The counterpart that must pass: the summary lies in the output folder, which a real run
    // would create and a dry run must not. The limit is printed back as "1G", in the form it was
    // given.
    const Outcome ok = runShort({{"--dry-run", "--summary", "output/s.json", "--max-memory", "1G"}});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("max_memory = \"1G\""), std::string::npos) << ok.out;
    EXPECT_EQ(ok.after, ok.before) << "nothing created";
}

// --- The summary --------------------------------------------------------------------------------

double tableLossOf(const std::vector<std::vector<double>>& table) {
    // Half the squared difference of the second and third columns, summed and divided by the fixed
    // 100. A single row with a difference of 0.2 adds 0.04 * 0.5 / 100 = 0.0002. A row with fewer
    // than three numbers makes at() throw.
    double loss = 0;
    for (const std::vector<double>& row : table) {
        const double d = row.at(1) - row.at(2);
        loss += d * d * 0.5 / 100;
    }
    return loss;
}

// Recomputes from the three published files what the summary claims about them, so the two cannot
// drift apart unnoticed.
TEST(Summary, AgreesWithTheFiles) {
    const Outcome o = runShort({{"--seed", "11", "--summary", "s.json", "--output", "out"}, {}, "0\n", "16"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json s = json::parse(o.after.at("s.json"));
    ASSERT_TRUE(s.is_object());
    std::vector<std::string> keys;
    for (const auto& item : s.items()) keys.push_back(item.key());
    // The parser type keeps the keys in the order of the text, so this comparison fixes their
    // order as well as their names. A new key has to be added here in its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "seed", "best_loss", "table_loss", "last_stage_losses",
                                              "diverged", "wall_seconds", "clock_ticks", "threads", "files",
                                              "version", "stage_best_losses", "build"}));
    EXPECT_EQ(s["diverged"], false);
    std::vector<std::string> settingKeys;
    for (const auto& item : s["settings"].items()) settingKeys.push_back(item.key());
    EXPECT_EQ(settingKeys, (std::vector<std::string>{"delta_iterations", "batch_size", "eta", "mu", "rho", "lambda",
                                                     "rule", "weight_factor", "bias_factor", "structure", "mean_n",
                                                     "x_min", "x_max", "post_filename", "target", "beta1", "beta2",
                                                     "epsilon", "stages", "networks", "copy_half"}));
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
    // The first column of the log is not a loss; columns 1 to 5 hold the losses by rank. The
    // minimum runs over all stages, since the last stage need not be the best.
    double best = epochs[0].at(1);
    for (const auto& stage : epochs) best = std::min(best, stage.at(1));
    // The log holds six significant digits while the summary may hold more. Rounding is worst
    // relative to a number such as 1.00000, where half a unit of the last digit is 5e-6, so that
    // is the tolerance.
    EXPECT_NEAR(s["best_loss"].get<double>(), best, sixDigits * best) << "the lowest rank-0 loss of the log";
    ASSERT_EQ(s["last_stage_losses"].size(), 5u);
    for (int r = 0; r < 5; r++)
        EXPECT_NEAR(s["last_stage_losses"][r].get<double>(), epochs.back().at(r + 1), sixDigits * epochs.back()[r + 1]);

    const auto table = dataOf(o.after.at(files[0]));
    ASSERT_EQ(table.size(), 101u);
    const double tableLoss = tableLossOf(table);
    // The table's columns are rounded, and the loss comes from squared differences of them, so the
    // tolerance is four times wider than for a single printed number. The added 1e-12 keeps it
    // from shrinking to nothing when the loss is close to 0.
    EXPECT_NEAR(s["table_loss"].get<double>(), tableLoss, 4 * sixDigits * tableLoss + 1e-12);
    // The console prints the same loss.
    EXPECT_NE(o.out.find("Loss=" + [&] {
        // A stream prints six significant digits by default, so the summary's longer number is
        // brought to the form in which the console is expected to show it.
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
    // One target for --summary. prepare builds the target, status and err state how the run must
    // end, and check looks at the particular file or device after the common checks are done.
    const char* name;
    std::string path;                                  // --summary's value
    std::function<void(const fs::path& work)> prepare;
    int status;
    std::string err;                                   // a part of standard error
    std::function<void(const Outcome&)> check;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryPath : public ::testing::TestWithParam<SummaryCase> {};

// The names come out sorted, because a Tree is a sorted map.
std::vector<std::string> namesOf(const Tree& tree) {
    std::vector<std::string> names;
    for (const auto& entry : tree) names.push_back(entry.first);
    return names;
}

// Adds what a default run leaves in output/ to the names particular to a case. Sorting puts them
// into the order namesOf gives, so a stray temporary file makes the two lists differ.
std::vector<std::string> withRunFiles(std::vector<std::string> names) {
    names.push_back("output");
    for (const std::string& name : fileNames(defaultBase)) names.push_back("output/" + name);
    std::sort(names.begin(), names.end());
    return names;
}

// The files of the run must be there even when the summary cannot be written: the cases that lead
// to the full device end with status 1 and still find all three in output/.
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

// Parsing with exceptions switched off turns bad text into a value that is no object, so the
// function answers false instead of throwing. It accepts just summaries of runs with --seed 1.
bool isSummary(const std::string& text) {
    const json j = json::parse(text, nullptr, false);
    return j.is_object() && j.contains("diverged") && j["seed"] == 1;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SummaryPath,
    ::testing::Values(
        SummaryCase{"StandardOutputAfterTheConsole", "-", {}, 0, "summary on standard output",
                    [](const Outcome& o) {
                        // "finish\n" has 7 characters. What follows it must parse as JSON on its
                        // own, so nothing else may be printed after the console text.
                        const size_t finish = o.out.find("finish\n");
                        ASSERT_NE(finish, std::string::npos);
                        EXPECT_TRUE(isSummary(o.out.substr(finish + 7))) << o.out.substr(finish);
                        EXPECT_EQ(namesOf(o.after), withRunFiles({})) << "no file named '-'";
                    }},
        SummaryCase{"LinkToAFileInAnotherFolder", "s.json",
                    [](const fs::path& w) {
                        // The link's target is relative and is resolved from the folder that holds
                        // the link, which here is the working directory. Two different folders are
                        // used so that a temporary file would show up in whichever one it was put.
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
                        // Writing to /dev/full fails with "No space left on device". Renaming a
                        // finished temporary over the path would replace the device itself, and
                        // this line would then find no character device.
                        EXPECT_TRUE(fs::is_character_file("/dev/full")) << "the device is not replaced";
                        EXPECT_EQ(namesOf(o.after), withRunFiles({}));
                    }},
        SummaryCase{"LinkToTheFullDevice", "s.json", [](const fs::path& w) { fs::create_symlink("/dev/full", w / "s.json"); },
                    1, "ffnn: cannot write '/dev/full': No space left on device",
                    [](const Outcome& o) {
                        // The link must survive as well as the device it points to; a program that
                        // renames onto the link would leave a regular file named s.json.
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
    // A folder of its own outside the run's directory, since the path of the FIFO has to be known
    // before run creates that directory.
    std::string pattern = (fs::temp_directory_path() / "ffnn_fifo_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path fifo = fs::path(pattern) / "summary";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until the other side is opened too, and runShort does not return
    // before the program has ended. The reading therefore needs its own thread, started first.
    std::thread reader([&] { received = readFile(fifo); });
    const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", fifo.string()}});
    // Unblocks the reader should the program never have opened the FIFO.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // When the reader is already done, a non-blocking open for writing finds no reader and fails,
    // which is fine. When it still waits, the open succeeds, and closing the descriptor at once
    // gives it an end of file, so join cannot hang.
    if (fd >= 0) close(fd);
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(isSummary(received)) << received;
    // The FIFO must still be one: the summary is written into it, not renamed over it.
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
    // The 5 on standard input comes back as the exit status, which shows that a diverged run still
    // goes to its normal end and does not replace the status with one of its own.
    const Outcome o = runShort({args, {}, "5\n"});
    EXPECT_EQ(o.status, 5) << "the exit status of a finished run";
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 2u) << o.err;
    EXPECT_EQ(err[0].rfind("ffnn: the run diverged: ", 0), 0u) << err[0];
    const json s = json::parse(o.after.at("s.json"));
    EXPECT_EQ(s["diverged"], true);
    // JSON has no notation for an infinite or undefined number, so a run without a single finite
    // loss must not show a number here. A finite loss at an early stage is enough for one.
    EXPECT_EQ(s["best_loss"].is_number(), c.everFinite) << s["best_loss"];
    EXPECT_EQ(dataOf(o.after.at("output/" + defaultBase + "_epoch.txt")).size(), 101u) << "the log is written";
}

// The two cases with huge factors are expected to have no finite loss at all, not even at stage 0.
// A large eta takes effect only in training, and stage 0 trains nothing, so the third case has at
// least that finite loss before it blows up.
INSTANTIATE_TEST_SUITE_P(
    Runs, Diverging,
    ::testing::Values(DivergeCase{"HugeWeights", {"--weight-factor", "1e200"}, false},
                      DivergeCase{"HugeBiasesAndPenalty", {"--bias-factor", "1e308", "--lambda", "1e308"}, false},
                      DivergeCase{"LearningRateBlowsUpAfterStageZero", {"--eta", "50", "--delta-iterations", "2"},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, CountsClockTicksOfAllThreads) {
    // A run long enough that its processor time is well above the clock's
    // resolution; clock() counts every thread's time in CLOCKS_PER_SEC ticks.
    const Outcome o = runShort({{"--seed", "2", "--summary", "s.json", "--batch-size", "400"}, {}, "0\n", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json s = json::parse(o.after.at("s.json"));
    const double ticks = s["clock_ticks"].get<double>();
    // The child's processor time as the parent sees it, converted to the unit of clock(); it
    // covers the whole process and is therefore slightly more than what the program measures
    // itself. For a child of 1.0 s, with 1000000 ticks per second, values from 850000 to 1010000
    // are accepted.
    const double childTicks = o.cpuSeconds * CLOCKS_PER_SEC;
    EXPECT_GT(o.cpuSeconds, 0.05) << "the run is too short to tell";
    // Start-up and the weight file lie outside the measured interval.
    EXPECT_GE(ticks, childTicks - 0.05 * CLOCKS_PER_SEC - 0.1 * childTicks) << "clock ticks: " << ticks;
    EXPECT_LE(ticks, childTicks + 0.01 * CLOCKS_PER_SEC);
    // Elapsed time, not processor time: on two threads that would be about
    // twice the time the whole process took.
    EXPECT_GT(s["wall_seconds"].get<double>(), 0.0);
    // The harness's clock runs from before the fork to after the wait, so it must be the longer of
    // the two. A program that reported processor time of two busy threads would exceed it.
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
    // Asserted before the lookup: the key has to be present with a null value, and reading an
    // absent key of a constant JSON object is not allowed.
    ASSERT_TRUE(s.contains("seed"));
    EXPECT_TRUE(s["seed"].is_null()) << "seed: " << s["seed"];
}

// --- Every file is synced before its rename, its folder after ------------------------------------

// The program name's path on PATH; empty when there is none.
std::string onPath(const std::string& name) {
    // Takes the first folder on PATH that has an executable file of that name, as a shell does. An
    // unset PATH counts as empty, and empty entries are passed over.
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
    return "";
}


// One argument of a call as strace -y prints it: a quoted path (text, with
// its escapes undone), or a descriptor with the path it names (named; empty
// for AT_FDCWD and anything else).
struct TracedArgument {
    bool quoted = false;
    std::string text;
    fs::path named;
};

// The arguments from position at of line up to the call's closing ')'.
std::vector<TracedArgument> tracedArguments(const std::string& line, size_t at) {
    // Splits by hand because a quoted path may itself contain commas and brackets.
    // fsync(3</tmp/w/output>) gives one argument with named set to /tmp/w/output, and rename("a",
    // "b") gives two quoted ones with the texts a and b.
    std::vector<TracedArgument> args;
    while (at < line.size() && line[at] != ')') {
        TracedArgument a;
        if (line[at] == '"') {
            a.quoted = true;
            // A backslash is dropped and the character after it is kept, so an escaped quote does
            // not end the path. The loop stops on the closing quote, and the step after it moves
            // past that.
            for (at++; at < line.size() && line[at] != '"'; at++) {
                if (line[at] == '\\' && at + 1 < line.size()) at++;
                a.text += line[at];
            }
            at++;
        } else {
            const size_t end = line.find_first_of(",)", at);
            const std::string word = line.substr(at, end - at);
            const size_t lt = word.find('<');
            // For 3</tmp/x> the '<' is at index 1 of 9 characters, so 9 - 1 - 2 = 6 characters
            // from index 2 on are taken: /tmp/x. AT_FDCWD has no such part, and named stays empty.
            if (lt != std::string::npos && word.back() == '>') a.named = word.substr(lt + 1, word.size() - lt - 2);
            at = end == std::string::npos ? line.size() : end;
        }
        args.push_back(a);
        while (at < line.size() && (line[at] == ',' || line[at] == ' ')) at++;
    }
    return args;
}

TEST(Publishing, SyncsEachTemporaryBeforeItsRenameAndTheFolderAfterTheLast) {
    // A crash right after a rename must not leave an empty or short file
    // under the final name, nor lose the rename itself.
    const std::string strace = onPath("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tests group of tools/packages.txt)";
    // LeakSanitizer cannot work under ptrace and would fail the traced run.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    fs::path work;
    // strace is the program here and the short program is one of its arguments. -f follows its
    // threads, -y prints the path of each descriptor, and "-o trace" writes to the working
    // directory, so the trace comes back as an entry of the after tree.
    const Outcome o = run(strace.c_str(),
                          {{"-f", "-qq", "-y", "-o", "trace", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                            FFNN_SHORT_PROGRAM, "--seed", "1", "--delta-iterations", "1", "--summary", "s.json"},
                           [&](const fs::path& w) { work = fs::canonical(w); }});
    // A failure that left no trace file means that tracing itself was not possible, for example
    // inside a container that forbids it. With a trace file present, a bad status counts as a
    // failure of the test.
    if (o.status != 0 && o.after.count("trace") == 0) GTEST_SKIP() << "strace cannot trace here: " << o.err;
    ASSERT_EQ(o.status, 0) << o.err;

    // The calls in order: {"sync", path} and {"rename", from, to}, paths absolute.
    std::vector<std::vector<fs::path>> calls;
    for (const std::string& line : lines(o.after.at("trace"))) {
        const size_t open = line.find('(');
        if (open == std::string::npos) continue;
        // With -f a line may begin with a process number, as in "1234 fsync(3<...>) = 0"; the name
        // starts after the last blank before the bracket. Without a blank, find_last_of returns
        // npos and adding 1 gives 0, the start of the line.
        const size_t nameStart = line.find_last_of(" \t", open) + 1;  // after the pid, if any
        const std::string name = line.substr(nameStart, open - nameStart);
        const std::vector<TracedArgument> args = tracedArguments(line, open + 1);
        if (name == "fsync" || name == "fdatasync") {
            ASSERT_FALSE(args.empty()) << line;
            calls.push_back({"sync", args[0].named});
        } else if (name == "rename" || name == "renameat" || name == "renameat2") {
            // A path argument, after its folder's descriptor for renameat.
            std::vector<fs::path> call{"rename"};
            fs::path folder = work;
            // A descriptor sets the folder for the path that follows it, so renameat(AT_FDCWD,
            // "a", AT_FDCWD, "b") resolves both against the working directory. An absolute path
            // replaces the folder when the two are joined. The loop stops after two paths, which
            // leaves out the flags of renameat2.
            for (const TracedArgument& a : args) {
                if (call.size() == 3) break;
                if (!a.quoted) {
                    folder = a.named.empty() ? work : a.named;
                    continue;
                }
                // Normalising removes parts such as "./", so the path can be compared with the one
                // strace printed for the synced descriptor.
                call.push_back((folder / a.text).lexically_normal());
                folder = work;
            }
            ASSERT_EQ(call.size(), 3u) << line;
            calls.push_back(call);
        }
    }
    // Looks at the calls from index from up to but not including to, so the caller sets the order
    // it wants to prove by its choice of the two bounds.
    auto syncedBetween = [&](const fs::path& path, size_t from, size_t to) {
        for (size_t k = from; k < to; k++)
            if (calls[k][0] == "sync" && calls[k][1] == path) return true;
        return false;
    };
    std::vector<std::string> renamed;
    std::map<fs::path, size_t> lastRenameInto;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i][0] != "rename") continue;
        renamed.push_back(calls[i][2].lexically_relative(work).string());
        // A later rename into the same folder overwrites the index, so at the end the map holds
        // the last one per folder.
        lastRenameInto[calls[i][2].parent_path()] = i;
        // The sync of the source must lie before the rename. The other way round, a crash between
        // the two could leave the final name on a file whose contents had not reached the disk.
        EXPECT_TRUE(syncedBetween(calls[i][1], 0, i)) << calls[i][1] << " is renamed before it is synced";
    }
    std::vector<std::string> expected = {"s.json"};
    for (const std::string& name : fileNames(defaultBase)) expected.push_back("output/" + name);
    std::sort(renamed.begin(), renamed.end());
    std::sort(expected.begin(), expected.end());
    // Compared as sorted lists, not as sets, so a file renamed into place twice is noticed as well
    // as one that was written directly.
    EXPECT_EQ(renamed, expected) << "each file published by one rename";
    // Here the search starts after the folder's last rename: a sync between two renames would not
    // cover the second. s.json lies in the working directory and the others in output, so two
    // folders have to pass.
    for (const auto& [folder, last] : lastRenameInto)
        EXPECT_TRUE(syncedBetween(folder, last + 1, calls.size())) << folder << " is not synced after its last rename";
}

// --- Memory ------------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizers reserve far more address space than any limit here
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces a sanitizer by a macro and Clang through __has_feature. That one is tested in an
// #if of its own, because a preprocessor without it could not parse the call even after a false
// defined().
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Past the check (--max-memory raised), a run that cannot allocate its
// buffers says so in one line and leaves no temporary file.
TEST(Memory, RunningOutIsOneLineAndLeavesNoTemporary) {
    if (sanitized) GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
    RunOptions r({"--seed", "1", "--structure", "1-20000-1", "--max-memory", "1T"});
    // 400 MiB, below what the structure needs, so an allocation fails in the middle of a run. The
    // --max-memory of 1T is what lets the run get that far, since the program's own estimate would
    // otherwise refuse it with status 2.
    r.addressSpace = rlim_t(400) << 20;  // the structure needs about 660 MiB
    const Outcome o = runShort(r);
    EXPECT_EQ(o.status, 1);
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 1u) << o.err;
    EXPECT_NE(err[0].find("memory"), std::string::npos) << err[0];
    EXPECT_EQ(o.out, "");
    // The output folder exists by then, so it is allowed to remain, but a temporary file inside it
    // would appear as a second name.
    EXPECT_EQ(namesOf(o.after), std::vector<std::string>{"output"}) << "the folder, empty";
}

// --- --seed against the build-time seed ---------------------------------------------------------

TEST(Seed, GivesTheFilesOfTheProgramBuiltWithThatSeed) {
    // Both programs are built with 5 epochs per stage, one with FFNN_SEED=42
    // and one without: the seed given wins over the built one.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* other;
        std::vector<std::string> otherArgs;
    } cases[] = {{FFNN_UNSEEDED_PROGRAM, {"--seed", "42"}, FFNN_SEED42_PROGRAM, {}},
                 {FFNN_SEED42_PROGRAM, {"--seed", "7"}, FFNN_UNSEEDED_PROGRAM, {"--seed", "7"}}};
    // The first case gives 42 to the program without a seed and compares it with the one built
    // with 42. The second gives 7 to both, which must agree although one has 42 built in.
    for (const auto& c : cases) {
        const Outcome given = run(c.program, {c.args}), built = run(c.other, {c.otherArgs});
        ASSERT_EQ(given.status, 0) << given.err;
        ASSERT_EQ(built.status, 0) << built.err;
        // The output folder and its three files.
        EXPECT_EQ(given.after.size(), 4u);
        EXPECT_EQ(given.after, built.after) << c.args[1] << ": the files differ from the other build's";
        // Nothing may follow "finish": the rest of the text from that word on has to be exactly
        // this line.
        EXPECT_EQ(given.out.substr(given.out.find("finish")), "finish\n");
    }
}

// --- Stage 0 ------------------------------------------------------------------------------------

TEST(Stages, StageZeroTrainsNothing) {
    // Stage 0 logs the networks as built and scaled: its line is the same
    // whatever the training settings, and only the initial factors change it.
    auto stages = [](std::vector<std::string> args) {
        // The seed and mean-n are the same for every call, so two logs can differ only through the
        // arguments under test.
        args.insert(args.end(), {"--seed", "5", "--mean-n", "50"});
        const Outcome o = runShort({args});
        EXPECT_EQ(o.status, 0) << o.err;
        // The log is found by the end of its name, because --rule changes the base name.
        // "_epoch.txt" has 10 characters.
        for (const auto& [name, text] : o.after)
            if (name.size() > 10 && name.compare(name.size() - 10, 10, "_epoch.txt") == 0) return dataOf(text);
        ADD_FAILURE() << "no epoch log";
        return std::vector<std::vector<double>>{};
    };
    const auto reference = stages({"--delta-iterations", "1"});
    ASSERT_EQ(reference.size(), 101u);
    const std::vector<std::vector<std::string>> trained = {
        {"--delta-iterations", "3"}, {"--eta", "0.2"}, {"--batch-size", "9"}, {"--rule", "2"}, {"--mu", "0.9"}};
    for (const auto& args : trained) {
        const auto other = stages(args);
        ASSERT_EQ(other.size(), 101u);
        // The first column is left out and the losses of stage 0 are compared exactly, not within
        // a tolerance.
        EXPECT_EQ(std::vector<double>(other[0].begin() + 1, other[0].end()),
                  std::vector<double>(reference[0].begin() + 1, reference[0].end()))
            << args[0] << " changed stage 0";
        // The control for the check above: a setting that had no effect at all would also leave
        // stage 0 alone, so stage 1 has to move.
        EXPECT_NE(other[1], reference[1]) << args[0] << " did not change stage 1";
    }
    const auto scaled = stages({"--delta-iterations", "1", "--weight-factor", "0.5"});
    ASSERT_EQ(scaled.size(), 101u);
    // The weight factor is applied when the networks are set up, before any training, so it must
    // already be visible in the first line.
    EXPECT_NE(scaled[0], reference[0]) << "stage 0 does not show the initial weights";
}

// --- A terminal at the end -----------------------------------------------------------------------

TEST(Terminal, PromptsOnStandardErrorForTheExitStatus) {
    // Tried once beforehand so that a machine without pseudo-terminals skips the test; inside run
    // the same lack would be recorded as a failure.
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
    close(probe);
    // No options, nothing to prepare, "4\n" typed, two threads, and standard input on a terminal.
    const Outcome o = runShort({{}, {}, "4\n", "2", true});
    EXPECT_EQ(o.status, 4);
    EXPECT_NE(o.err.find("enter the exit status"), std::string::npos) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << "the prompt and no line naming the files (no arguments, no terminal): "
                                       << o.err;
    // The prompt must not mix with the results, which a user may have sent to a file.
    EXPECT_EQ(o.out.find("enter"), std::string::npos);
    EXPECT_TRUE(o.out.size() > 7 && o.out.compare(o.out.size() - 7, 7, "finish\n") == 0);
}

// The status line: drawn on a terminal after the stages, each draw from the
// line's start, erased before the line naming the files; under --quiet too,
// and never on a file.
TEST(Terminal, StatusLineShowsTheStagesOnlyOnATerminal) {
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
    close(probe);
    for (const bool quiet : {true, false}) {
        RunOptions options({"--seed", "3"});
        if (quiet) options.args.push_back("--quiet");
        // Set after construction, as it is not a parameter of the constructor. Standard error is
        // then read from the terminal's master into o.err.
        options.terminalError = true;
        const Outcome o = runShort(options);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string first = "\rffnn: stage 0 of 100, 0 epochs, best loss ";
        // The last stage is number 100, with 100 * 10 = 1000 epochs trained in the short program;
        // stage 0 stands at 0 epochs. "\r" goes back to the start of the line, so each draw covers
        // the one before.
        const std::string last = "\rffnn: stage 100 of 100, 1000 epochs, best loss ";
        const size_t wrote = o.err.find("\r\033[Kffnn: wrote ");
        EXPECT_EQ(o.err.find(first), 0u) << o.err;
        ASSERT_NE(o.err.find(last), std::string::npos) << o.err;
        // Searched from the last stage's text on, so an earlier draw cannot satisfy it. "\033[K"
        // erases to the end of the line, which removes the rest of a longer draw.
        EXPECT_NE(o.err.find(" elapsed, 0:00 left\033[K", o.err.find(last)), std::string::npos) << o.err;
        EXPECT_NE(wrote, std::string::npos) << "erased before the next line: " << o.err;
        // After the line that names the files the status must not be drawn again.
        EXPECT_EQ(o.err.find("stage", wrote), std::string::npos) << o.err;
        // The best loss it shows is the run's.
        const Outcome summary = runShort({{"--seed", "3", "--quiet", "--summary", "s.json"}});
        ASSERT_EQ(summary.status, 0) << summary.err;
        std::ostringstream best;
        // The same seed gives the same losses, so this second run supplies the expected number,
        // printed with a stream's default six digits. Its standard error goes to a file, which
        // makes it the control for the two checks that no status line appears there.
        best << json::parse(summary.after.at("s.json"))["best_loss"].get<double>();
        EXPECT_NE(o.err.find(last + best.str() + ","), std::string::npos) << best.str() << " in " << o.err;
        EXPECT_EQ(o.out.find("ffnn: stage"), std::string::npos) << "nothing of it on standard output";
        EXPECT_EQ(summary.err.find("stage"), std::string::npos) << "no status line on a file: " << summary.err;
        EXPECT_EQ(summary.err.find('\r'), std::string::npos) << summary.err;
    }
}

// --- The console in UTF-8 --------------------------------------------------------------------

// The console's texts in UTF-8, the rest of its lines and every file as in
// Shift_JIS.
TEST(ConsoleEncoding, Utf8WritesTheConsoleInUtf8AndTheFilesInShiftJis) {
    const std::vector<std::string> args = {"--seed", "2", "--delta-iterations", "1"};
    std::vector<std::string> utf8Args = args;
    utf8Args.insert(utf8Args.end(), {"--console-encoding", "utf-8"});
    const Outcome sjis = runShort({args}), utf8 = runShort({utf8Args});
    ASSERT_EQ(sjis.status, 0) << sjis.err;
    ASSERT_EQ(utf8.status, 0) << utf8.err;
    // Whole trees are compared, so the option may not reach the headers or change a number.
    EXPECT_EQ(utf8.after, sjis.after) << "the files are the same";
    const std::vector<std::string> a = lines(sjis.out), b = lines(utf8.out);
    ASSERT_EQ(a.size(), b.size());
    const std::string sjisTime = "\x8c\x76\x8e\x5a\x8e\x9e\x8a\xd4\x81\x46";  // 計算時間：
    const std::string utf8Time = "\u8a08\u7b97\u6642\u9593\uff1a";              // 計算時間：
    for (size_t i = 0; i < a.size(); i++) {
        // The line with the computing time differs between two runs in its tick count, so only its
        // label and the part from "  Loss=" on can be compared. The other lines must be equal byte
        // for byte.
        if (a[i].rfind(sjisTime, 0) != 0) {
            EXPECT_EQ(b[i], a[i]) << i;
            continue;
        }
        ASSERT_EQ(b[i].rfind(utf8Time, 0), 0u) << b[i];
        EXPECT_EQ(b[i].substr(b[i].find("  Loss=")), a[i].substr(a[i].find("  Loss="))) << "the same table loss";
    }
    // The names are matched strictly: "UTF8" without the dash is a usage error, not a spelling of
    // utf-8.
    const Outcome refused = runShort({{"--console-encoding", "UTF8"}});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("expected shift_jis or utf-8"), std::string::npos) << refused.err;
}

// --- A warm start from a weight file ------------------------------------------------------------

// Runs the short program in a working directory that holds weights as w.txt.
Outcome runWarm(const std::string& weights, std::vector<std::string> args) {
    // The file is passed by its relative name, and that is the name the headers and the error
    // messages are expected to show.
    args.insert(args.begin(), {"--init-weights", "w.txt"});
    return runShort({args, [&](const fs::path& work) { writeFile(work / "w.txt", weights); }});
}

// These three paths hold for runs with the default rule, structure and suffix, as the warm start
// tests make them.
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
    // A seed other than the source run's, so that equal weights cannot come from drawing the same
    // random numbers again.
    const Outcome warm = runWarm(weights, {"--seed", "6", "--eta", "0", "--delta-iterations", "2"});
    ASSERT_EQ(warm.status, 0) << warm.err;
    // Compared as text: a number read from the dump and printed with the same digits must give the
    // same characters. A header may differ, so it is cut off first.
    EXPECT_EQ(dumpOf(warm.after.at(weightFile)), dumpOf(weights));
    for (const std::string& name : fileNames(defaultBase))
        EXPECT_TRUE(contains(headerOf(warm.after.at("output/" + name)), "##init_weights" + colon + "w.txt")) << name;
    const Outcome eval = run(FFNN_EVAL_PROGRAM, {{"w.txt"}, [&](const fs::path& w) { writeFile(w / "w.txt", weights); }});
    ASSERT_EQ(eval.status, 0) << eval.err;
    std::string table;
    for (const std::string& line : lines(warm.after.at(tableFile)))
        if (line[0] != '#') table += line + "\n";
    // Exact equality is possible here because both programs compute from the same rounded weights
    // in w.txt.
    EXPECT_EQ(table, eval.out);
}

// Stage 0 of a warm start measures the file's weights: on the samples of
// the run that wrote them (the same seed, weights that training left as
// drawn and scaled), its losses are that run's to within the dump's six
// digits, and not those of the drawn weights.
TEST(WarmStart, StageZeroLossIsTheWeightFilesLoss) {
    const std::vector<std::string> common = {"--seed", "9", "--delta-iterations", "1"};
    std::vector<std::string> scaled = common;
    // With eta 0 the weights stay as drawn, times 0.5, so the weight file describes the very
    // networks that stage 0 of this run measured. The drawn run below is the same without the
    // factor and shows what a start that ignores the file would give.
    scaled.insert(scaled.end(), {"--eta", "0", "--weight-factor", "0.5"});
    const Outcome source = runShort({scaled});
    const Outcome drawn = runShort({common});
    ASSERT_EQ(source.status, 0) << source.err;
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const Outcome warm = runWarm(source.after.at(weightFile), common);
    ASSERT_EQ(warm.status, 0) << warm.err;
    const auto expected = dataOf(source.after.at(epochFile)).at(0), got = dataOf(warm.after.at(epochFile)).at(0),
               unwarmed = dataOf(drawn.after.at(epochFile)).at(0);
    // One leading column and the losses of the five ranks; the loop begins at 1 to skip the first.
    ASSERT_EQ(got.size(), 6u);
    for (size_t k = 1; k < got.size(); k++) {
        EXPECT_NEAR(got[k], expected[k], 1e-4 * expected[k]) << "rank " << k - 1;
        // This bound is ten times the one above, so a result cannot be explained by rounding in
        // the dump if it has to pass both.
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
    // The second case cuts off the last line. The search for a newline starts at size - 2, before
    // the final one: for "a\nb\n", of size 4, it finds index 1 and keeps the first 2 characters,
    // "a\n".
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
        // The files are checked before the output folder is created, so the directory must hold
        // w.txt and nothing more.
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
    // Structure, rule and range all differ from the defaults, and ffnn_eval is given nothing but
    // the weight file. It can reproduce the table only by reading the structure and the range from
    // it.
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
        // The run's table comes from the full weights and ffnn_eval's from weights rounded in the
        // dump, so they agree only roughly. The 1 in the bound keeps it usable where the output is
        // near 0, and the second term lets it grow with large outputs.
        EXPECT_NEAR(got[k].at(2), expected[k].at(2), 1e-4 * (1 + std::fabs(expected[k][2]))) << k;
    }
}

}  // namespace

// --- The settings table -------------------------------------------------------------------------

namespace {

// The whole of standard output has to be one JSON text, since parse throws on anything before or
// after it. The call must also leave the directory untouched.
json listSettings() {
    const Outcome o = runShort({{"--list-settings"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, o.before);
    return json::parse(o.out);
}

// The bounds of an "an integer from L to H" or "a number >= L and < H" row.
struct Bounds {
    // Kept as text, so a bound goes to the command line exactly as the program printed it.
    std::string low, high;  // empty when none
    bool highIncluded;
};

std::optional<Bounds> boundsOf(const std::string& accepted) {
    // Works on the wording of "accepted". "an integer from 1 to 9" splits into six words, the
    // fourth and sixth being the bounds. For "a number >= 0 and < 1" the first 12 characters are
    // skipped, leaving "0 and < 1". A text of another form gives nullopt, and the bounds test
    // passes over that row, so a change of wording would quietly drop it.
    std::istringstream in(accepted);
    std::string a, b, c, low, d, high;
    if (accepted.rfind("an integer from ", 0) == 0 && (in >> a >> b >> c >> low >> d >> high)) return Bounds{low, high, true};
    if (accepted.rfind("a number >= ", 0) == 0) {
        std::istringstream r(accepted.substr(12));
        std::string word;
        r >> low >> word >> c >> high;
        return Bounds{low, high, false};
    }
    if (accepted.rfind("a finite number >= ", 0) == 0) return Bounds{accepted.substr(19), "", false};
    return std::nullopt;
}

// Computed in a 64-bit type, so the step past 4294967295 gives 4294967296 instead of wrapping to
// 0, and the step below 0 gives -1.
std::string plusOne(const std::string& integer) { return std::to_string(std::stoll(integer) + 1); }
std::string minusOne(const std::string& integer) { return std::to_string(std::stoll(integer) - 1); }

std::string numberText17(double v) {
    char buffer[40];
    // 17 significant digits are enough to get the same double back on reading. The longest result
    // used here, "-2.2250738585072014e-308", has 24 characters and fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

}  // namespace

// Every row of --list-settings is an option of --help with its help line, a
// config-file name in both spellings, and (for the experiment's settings) a
// key of the summary in the same order; nothing is in one and not the others.
TEST(SettingsTable, AgreesWithHelpConfigNamesAndTheSummary) {
    // The list printed by the program serves as the reference; the help text, the config names and
    // the summary are each compared with it, so a setting added in one place alone is noticed.
    const json table = listSettings();
    ASSERT_TRUE(table.is_array());
    ASSERT_FALSE(table.empty());
    const Outcome help = runShort({{"--help"}});
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> summaryNames;
    std::string config, dashed;
    for (const json& row : table) {
        const std::string name = row["name"], option = row["option"];
        SCOPED_TRACE(name);
        for (const char* field : {"name", "option", "type", "default", "accepted", "help", "header", "summary"})
            EXPECT_TRUE(row.contains(field)) << field;
        std::string spelled = name;
        std::replace(spelled.begin(), spelled.end(), '_', '-');
        EXPECT_EQ(option, "--" + spelled);
        // The blank after the name keeps a longer option that begins the same way from standing in
        // for this one.
        EXPECT_NE(help.out.find(option + " "), std::string::npos) << "--help lacks " << option;
        EXPECT_NE(help.out.find(row["help"].get<std::string>()), std::string::npos) << "--help lacks the help line";
        if (row["summary"].get<bool>()) summaryNames.push_back(name);
        // A setting without a default has no value that could be written to the config, so it is
        // left out of both texts.
        if (row["default"].is_null()) continue;
        // Text values are put in quotes, which also makes an empty one visible as a value; numbers
        // and flags are written as JSON prints them.
        const std::string value = row["default"].is_string() ? "\"" + row["default"].get<std::string>() + "\""
                                                             : row["default"].dump();
        config += name + " = " + value + "\n";
        dashed += spelled + " = " + value + "\n";
    }
    // Every named setting in a config file, in both spellings, gives the defaults back.
    const Outcome defaults = runShort({{"--dry-run"}});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    for (const std::string& text : {config, dashed}) {
        const Outcome o = runShort({{"--config", "all.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "all.cfg", text);
                                    }});
        EXPECT_EQ(o.status, 0) << o.err << text;
        // Giving every default explicitly must print the same settings as giving none, in either
        // spelling.
        EXPECT_EQ(o.out, defaults.out);
    }
    const Outcome run = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", "s.json"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> keys;
    const json summary = json::parse(run.after.at("s.json"));
    for (const auto& item : summary["settings"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, summaryNames);
    // The header labels of the settings every header shows.
    const std::vector<std::string> header = headerOf(run.after.at("output/" + defaultBase + ".txt"));
    EXPECT_EQ(header.size(), 12u + 2u) << "the twelve, the seed and delta_iterations";
}

// The update rules: the choices, --help's rule line and the values --rule
// takes are the same list.
TEST(SettingsTable, RulesAgreeWithHelpAndAcceptedValues) {
    const json table = listSettings();
    const auto rule = std::find_if(table.begin(), table.end(), [](const json& r) { return r["name"] == "rule"; });
    ASSERT_NE(rule, table.end());
    EXPECT_EQ((*rule)["type"], "choice");
    const json& choices = (*rule)["choices"];
    // Asserted because the loop below reads the first four entries.
    ASSERT_GE(choices.size(), 4u);
    const char* const first[] = {"plain", "momentum", "accumulated-square", "decaying-square"};
    // The number is what users write in configs and what stands in the file names, so a new rule
    // may only be added after these four.
    for (size_t v = 0; v < 4; v++) EXPECT_EQ(choices[v]["name"], first[v]) << "rule " << v << " keeps its number";
    const Outcome help = runShort({{"--help"}});
    std::string helpLine = (*rule)["help"];
    for (size_t v = 0; v < choices.size(); v++) {
        EXPECT_EQ(choices[v]["value"], static_cast<int>(v));
        const std::string name = choices[v]["name"];
        EXPECT_NE(helpLine.find(std::to_string(v) + " " + name), std::string::npos) << helpLine;
        const Outcome o = runShort({{"--rule", std::to_string(v), "--dry-run"}});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("rule = " + std::to_string(v) + "\n"), std::string::npos) << o.out;
    }
    EXPECT_NE(help.out.find(helpLine), std::string::npos);
    // The number of choices is the first value past the end, since the values count from 0. -1 is
    // the first one before the start.
    for (const std::string& bad : {std::to_string(choices.size()), std::string("-1")}) {
        const Outcome o = runShort({{"--rule", bad, "--dry-run"}});
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find((*rule)["accepted"].get<std::string>()), std::string::npos) << o.err;
    }
}

// Every bounded setting takes its bounds and refuses the first value past each.
TEST(SettingsTable, EveryBoundHoldsToTheLastValue) {
    for (const json& row : listSettings()) {
        const auto bounds = boundsOf(row["accepted"].get<std::string>());
        if (!bounds) continue;
        const std::string option = row["option"], type = row["type"];
        SCOPED_TRACE(option);
        std::vector<std::pair<std::string, bool>> cases;  // value, accepted
        // A real setting includes its lower bound and excludes its upper one; an integer setting
        // includes both. For delta-iterations the values are 1 and 21474836 accepted, 0 and
        // 21474837 refused.
        if (type == "real") {
            // Below 0 the first value refused is the largest negative normal double.
            const double low = std::stod(bounds->low);
            cases.push_back({bounds->low, true});
            cases.push_back({numberText17(low == 0 ? -2.2250738585072014e-308 : std::nextafter(low, -HUGE_VAL)), false});
            if (!bounds->high.empty()) {
                const double high = std::stod(bounds->high);
                // The last double below the bound: for 1 it prints as 0.99999999999999989, which
                // must still be accepted although it looks like 1 when rounded to fewer digits.
                cases.push_back({numberText17(std::nextafter(high, 0.0)), true});
                cases.push_back({bounds->high, false});
            }
        } else {
            cases = {{bounds->low, true}, {minusOne(bounds->low), false}, {bounds->high, true}, {plusOne(bounds->high), false}};
        }
        for (const auto& [value, accepted] : cases) {
            // A dry run checks the value without training, so even the largest bounds cost no
            // time.
            const Outcome o = runShort({{option, value, "--dry-run"}});
            EXPECT_EQ(o.status, accepted ? 0 : 2) << value << ": " << o.err;
            if (!accepted) {
                EXPECT_NE(o.err.find(row["accepted"].get<std::string>()), std::string::npos) << o.err;
            }
            EXPECT_EQ(o.after, o.before);
        }
    }
}

// --- --dry-run -------------------------------------------------------------------------------------

TEST(DryRun, PrintsTheSettingsAsAConfigThatReadsBack) {
    // The values are chosen to be hard to write and read back: a number that needs 16 digits, a
    // negative one with an exponent, and a suffix with a blank, '#', a quote, a backslash, a tab
    // and a control character, several of which mean something in a config file.
    const std::vector<std::string> args = {"--eta", "0.1", "--mu", "0.3333333333333333", "--rule", "2",
                                           "--structure", "1-4-3-1", "--x-min", "-1e-05", "--seed", "9",
                                           "--post-filename", "_a b#\"c\\d\t\x01", "--output", "runs/x/",
                                           "--summary", "s.json", "--quiet"};
    // A copy, because the same options without --dry-run are needed again for the real run at the
    // end.
    std::vector<std::string> first = args;
    first.push_back("--dry-run");
    const Outcome o = runShort({first});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, o.before) << "a dry run creates nothing";
    for (const char* line : {"eta = 0.1\n", "mu = 0.3333333333333333\n", "rule = 2\n", "structure = 1-4-3-1\n",
                             "x_min = -1e-05\n", "seed = 9\n", "output = \"runs/x\"\n", "quiet = true\n",
                             "delta_iterations = 10\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << " in\n" << o.out;
    // Read back, it gives the same settings, and so the same text.
    const Outcome again = runShort({{"--config", "dry.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "dry.cfg", o.out);
                                    }});
    ASSERT_EQ(again.status, 0) << again.err;
    // Comparing the text covers every printed setting at once, including the awkward suffix.
    EXPECT_EQ(again.out, o.out);
    // A run from that file is the run of the options.
    const Outcome fromFile = runShort({{"--config", "dry.cfg", "--delta-iterations", "1", "--output", "out"},
                                       [&](const fs::path& w) { writeFile(w / "dry.cfg", o.out); }});
    // The output folder is replaced in place, not appended, because an option given twice is
    // refused. In the run from the file it can simply be given, since the command line overrides
    // the config.
    std::vector<std::string> direct = args;
    *std::find(direct.begin(), direct.end(), "runs/x/") = "out";
    direct.insert(direct.end(), {"--delta-iterations", "1"});
    const Outcome fromOptions = runShort({direct});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    ASSERT_EQ(fromOptions.status, 0) << fromOptions.err;
    EXPECT_EQ(fromFile.after.size(), 6u) << "dry.cfg, out/, its three files and the summary";
    // The summary is left out, as its times and tick counts change from run to run; the three
    // result files must be the same byte for byte.
    for (const auto& [name, text] : fromOptions.after)
        if (name != "s.json") {
            EXPECT_TRUE(fromFile.after.count(name) && fromFile.after.at(name) == text) << name;
        }
}

TEST(DryRun, RefusesWhatARunRefuses) {
    const Outcome o = runShort({{"--dry-run", "--x-min", "2"}});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find("below x-max"), std::string::npos) << o.err;
    EXPECT_EQ(o.after, o.before);
}

// --- Config files that are not ordinary --------------------------------------------------------------

TEST(ConfigFile, OnlyARegularFileOfAtMostOneMebibyte) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const fs::path&)> prepare;
        const char* reason;
    };
    const Case cases[] = {
        // Beside the working directory, whose files the harness reads.
        {"fifo", "../fifo.cfg", [](const fs::path& w) { mkfifo((w / ".." / "fifo.cfg").c_str(), 0600); },
         "not a regular file"},
        {"urandom", "/dev/urandom", {}, "not a regular file"},
        {"zero", "/dev/zero", {}, "not a regular file"},
        {"folder", ".", {}, "not a regular file"},
        {"large", "large.cfg", [](const fs::path& w) { writeFile(w / "large.cfg", std::string((1 << 20) + 1, '#')); },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The FIFO has no writer and /dev/zero has no end, so opening the one in the usual way or
        // reading the other would not come back. The type of the file has to be checked without
        // doing either.
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = runShort({{"--config", c.path, "--dry-run"}, c.prepare});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no waiting, no reading";
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    }
    // One mebibyte exactly is read.
    const Outcome full = runShort({{"--config", "full.cfg", "--dry-run"}, [](const fs::path& w) {
                                       // The first line has 10 bytes and the '#' characters fill
                                       // up to 1048576, exactly 1 MiB; the "large" case above has
                                       // one byte more. The filling is a comment, so eta is the
                                       // only setting.
                                       writeFile(w / "full.cfg", "eta = 0.5\n" + std::string((1 << 20) - 10, '#'));
                                   }});
    EXPECT_EQ(full.status, 0) << full.err;
}

TEST(ConfigFile, SkipsAByteOrderMarkAndRefusesASettingTwice) {
    const Outcome bom = runShort({{"--config", "bom.cfg", "--dry-run"}, [](const fs::path& w) {
                                      // The literal is split after \xbf because the 'e' of eta is
                                      // a hexadecimal digit and would be read as part of the
                                      // escape. The line ends with "\r\n", so this ending must be
                                      // accepted too.
                                      writeFile(w / "bom.cfg", "\xef\xbb\xbf" "eta = 0.5\r\n");
                                  }});
    EXPECT_EQ(bom.status, 0) << bom.err;
    EXPECT_NE(bom.out.find("eta = 0.5\n"), std::string::npos);
    // Three ways to repeat a setting: in two spellings, with the same value, and as a bare flag
    // followed by an assignment. Equal values are no excuse.
    for (const char* text : {"batch_size = 2\nbatch-size = 3\n", "eta = 1\n\neta = 1\n", "quiet\nquiet = false\n"}) {
        const Outcome o = runShort({{"--config", "twice.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "twice.cfg", text);
                                    }});
        EXPECT_EQ(o.status, 2) << text;
        EXPECT_NE(o.err.find("twice"), std::string::npos) << o.err;
    }
}

TEST(Messages, ShowAShortValueWithControlCharactersEscaped) {
    // Far longer than a message should be. With an "x" behind it, it is not a number; alone, in
    // c.cfg, it is a number too large for a double, so the message of the config reader is covered
    // as well.
    const std::string huge(100000, '7');
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--eta", huge + "x"}, std::vector<std::string>{"--eta", "1\x1b[2J\n2"},
          std::vector<std::string>{"--config", "c.cfg"}}) {
        // c.cfg is written for all three cases, though only the last one names it.
        const Outcome o = runShort({args, [&](const fs::path& w) { writeFile(w / "c.cfg", "eta = " + huge + "\n"); }});
        EXPECT_EQ(o.status, 2);
        // The newline inside the second value would make two lines if it were printed as it is.
        // The assertion also ensures that there is text from which the loop below can cut the last
        // character.
        ASSERT_EQ(lines(o.err).size(), 1u) << o.err.substr(0, 300);
        EXPECT_LT(o.err.size(), 250u) << o.err.substr(0, 300);
        // The closing newline is left out, being the one control character that belongs there.
        for (const char c : o.err.substr(0, o.err.size() - 1))
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "a control character in " << o.err;
    }
    const Outcome escaped = runShort({{"--eta", "1\x1b"}});
    // The escape byte must appear as the four visible characters \x1b inside the quotes, so a
    // terminal shows it instead of obeying it.
    EXPECT_NE(escaped.err.find("'1\\x1b'"), std::string::npos) << escaped.err;
}
