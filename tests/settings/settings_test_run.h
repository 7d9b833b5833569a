// What the settings tests (settings_test_*.cpp: the program's command line,
// config file and run summary, through the real binary) share: the short
// program (10 epochs per stage by default) run in a fresh temporary
// directory with options, its exit status, standard output and error,
// every file it left in the directory, its processor and elapsed time; the
// files' headers and data read back (with program_run.h's readers); the
// header labels in Shift_JIS. Every run but the one that checks an unseeded
// summary is seeded.
#pragma once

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

#include "program_run.h"  // readFile, writeFile, lines, numbers, dataOf

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the keys in the order written

// --- Running a program ----------------------------------------------------------------

using Tree = std::map<std::string, std::string>;  // relative path -> contents ("/" for a folder)

// A link is "@" and its target, never followed (it may lead to a device);
// any other file that is not a regular one (a FIFO) is "|", never read.
inline Tree treeOf(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        tree[name] = entry.is_symlink()        ? "@" + fs::read_symlink(entry.path()).string()
                     : entry.is_directory()    ? "/"
                     : entry.is_regular_file() ? readFile(entry.path())
                                               : "|";
    }
    return tree;
}

struct Outcome {
    int status = -1;          // exit status, -1 when it did not exit
    std::string out, err;     // standard output and error
    Tree before, after;       // the working directory before and after the run
    double cpuSeconds = 0;    // the child's user + system time
    double wallSeconds = 0;   // elapsed from before its start to after its end
};

struct RunOptions {
    RunOptions(std::vector<std::string> args = {}, std::function<void(const fs::path&)> prepare = {},
               std::string input = "0\n", const char* threads = "2", bool terminalInput = false)
        : args(std::move(args)), prepare(std::move(prepare)), input(std::move(input)), threads(threads),
          terminalInput(terminalInput) {}
    std::vector<std::string> args;
    std::function<void(const fs::path&)> prepare;  // sets up the working directory
    std::string input;                             // standard input
    const char* threads;                           // OMP_NUM_THREADS
    bool terminalInput;                            // standard input from a terminal (input typed there)
    bool terminalError = false;                    // standard error on a terminal (err: what it showed)
    rlim_t addressSpace = RLIM_INFINITY;           // the child's RLIMIT_AS
};

// A pseudo-terminal's master side, its slave's name in terminal; -1 when there is none.
inline int openTerminal(std::string& terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return -1;
    }
    terminal = ptsname(master);
    return master;
}

// Runs program with the options in a fresh working directory.
inline Outcome run(const char* program, const RunOptions& r) {
    std::string pattern = (fs::temp_directory_path() / "ffnn_settings_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    const fs::path root = pattern, work = root / "work";
    fs::create_directory(work);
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
    std::vector<const char*> argv{program};
    for (const std::string& a : r.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd; (fd = open("/dev/null", O_RDWR | O_CLOEXEC)) >= 0 && fd < 3;) {
        }
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = r.terminalError ? open(errTerminal.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY)
                                          : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int inFd = open(r.terminalInput ? terminal.c_str() : in.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (chdir(work.c_str()) != 0 || outFd < 0 || errFd < 0 || inFd < 0) _exit(127);
        dup2(outFd, 1);
        dup2(errFd, 2);
        dup2(inFd, 0);
        setenv("OMP_NUM_THREADS", r.threads, 1);
        const struct rlimit limit = {r.addressSpace, r.addressSpace};
        if (r.addressSpace != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        execv(program, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    if (r.terminalInput && master >= 0) {
        const ssize_t written = write(master, r.input.data(), r.input.size());
        EXPECT_EQ(written, static_cast<ssize_t>(r.input.size()));
    }
    // The terminal is read while the program writes (its buffer is small),
    // until its last writer has closed it.
    std::string shown;
    if (errMaster >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(errMaster, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) shown.append(buffer, static_cast<size_t>(n));
        close(errMaster);
    }
    int wstatus = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &wstatus, 0, &usage) == pid && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (master >= 0) close(master);
    o.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    o.out = readFile(out);
    o.err = r.terminalError ? shown : readFile(err);
    o.after = treeOf(work);
    fs::remove_all(root);
    return o;
}

inline Outcome runShort(const RunOptions& r) { return run(FFNN_SHORT_PROGRAM, r); }

// --- Reading the files ---------------------------------------------------------------------

// The parameter header of a file: its lines before the plot lines or the dump.
inline std::vector<std::string> headerOf(const std::string& text) {
    std::vector<std::string> header;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] != '#' || line == "####################" || line == "#W") break;
        header.push_back(line);
    }
    return header;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Half a unit in the sixth significant digit, relative.
inline const double sixDigits = 5e-6;

// Shift_JIS labels of the header.
inline const std::string units = "##\x83\x86\x83\x6a\x83\x62\x83\x67\x90\x94\x81\x46";  // ##ユニット数：
inline const std::string learning = "##\x8a\x77\x8f\x4b\x96\x40\x81\x46";               // ##学習法：
inline const std::string batch = "##\x83\x6f\x83\x62\x83\x60\x90\x94\x81\x46";          // ##バッチ数：
inline const std::string colon = "\x81\x46";                                             // ：

inline std::string baseName(int rule, const std::string& structure, const std::string& suffix) {
    return "FFNN_F_type" + std::to_string(rule) + "_" + structure + suffix;
}

inline std::vector<std::string> fileNames(const std::string& base) {
    return {base + ".txt", base + "_epoch.txt", base + "_weight.txt"};
}

// The settings every case shares, from a config file that the command line overrides.
inline const char* const baseConfig = "# shared by every case\ndelta_iterations = 1\nmean-n = 10\nseed = 3\n";

inline void writeBaseConfig(const fs::path& work) { writeFile(work / "base.cfg", baseConfig); }

inline const std::string defaultBase = baseName(0, "1-10-1", "_xx");

// The names of a tree's entries, in order.
inline std::vector<std::string> namesOf(const Tree& tree) {
    std::vector<std::string> names;
    for (const auto& entry : tree) names.push_back(entry.first);
    return names;
}

// The settings table, as ffnn --list-settings prints it.
inline json listSettings() {
    const Outcome o = runShort({{"--list-settings"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, o.before);
    return json::parse(o.out);
}

// The names of the settings the run summary holds, in its order: the rows
// of --list-settings marked "summary".
inline std::vector<std::string> summarySettingNames() {
    std::vector<std::string> names;
    for (const json& row : listSettings())
        if (row["summary"].get<bool>()) names.push_back(row["name"]);
    return names;
}
