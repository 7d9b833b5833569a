// What the tests that run a program share: reading and writing a file
// whole, its lines and data lines, and a program started in a working
// folder of its own that stays for the test to read. A folder from
// freshWork() is ROOT/work in a fresh temporary ROOT; the program's
// standard input ("0\n"), output and error are the files work.in, work.out
// and work.err beside it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

inline std::vector<double> numbers(const std::string& line) {
    std::vector<double> result;
    std::istringstream in(line);
    for (double v; in >> v;) result.push_back(v);
    return result;
}

// Data lines (not starting with '#') of a file as numbers.
inline std::vector<std::vector<double>> dataOf(const std::string& text) {
    std::vector<std::vector<double>> data;
    for (const std::string& line : lines(text))
        if (!line.empty() && line[0] != '#') data.push_back(numbers(line));
    return data;
}

// A fresh temporary folder ROOT (prefix its name's start) and in it the
// empty working folder ROOT/work, which is returned.
inline fs::path freshWork(const char* prefix = "ffnn_run") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    const fs::path work = fs::path(pattern) / "work";
    fs::create_directory(work);
    return work;
}

// The files beside a working folder: its standard input, output and error.
inline fs::path besideWork(const fs::path& dir, const char* suffix) {
    return dir.parent_path() / (dir.filename().string() + suffix);
}

struct ProgramRun {
    int status = -1;         // exit status, -1 when it did not exit
    std::string out, err;    // standard output and error
    fs::path dir;            // the working folder
};

// Starts program with args in dir, OMP_NUM_THREADS threads.
inline pid_t startIn(const fs::path& dir, const char* program, const std::vector<std::string>& args,
                     const char* threads = "2") {
    writeFile(besideWork(dir, ".in"), "0\n");
    const std::string in = besideWork(dir, ".in").string(), out = besideWork(dir, ".out").string(),
                      err = besideWork(dir, ".err").string();
    std::vector<const char*> argv{program};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (inFd < 0 || outFd < 0 || errFd < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        setenv("OMP_NUM_THREADS", threads, 1);
        execv(program, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return pid;
}

// Waits for the program startIn(dir, ...) started; what it left.
inline ProgramRun finishIn(pid_t pid, const fs::path& dir) {
    ProgramRun r;
    r.dir = dir;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(besideWork(dir, ".out"));
    r.err = readFile(besideWork(dir, ".err"));
    return r;
}

// Runs program with args in dir to its end.
inline ProgramRun runIn(const fs::path& dir, const char* program, const std::vector<std::string>& args,
                        const char* threads = "2") {
    return finishIn(startIn(dir, program, args, threads), dir);
}
