// The run's output files, published whole or not at all. A run's files are
// written under temporary names in the output folder (".<name>.partial", so
// the epoch log can be followed while it grows), synced, and renamed to their
// final names together once the last is complete. The run holds an exclusive
// lock on the folder itself from before the first file is created until the
// last rename, so a second run on the folder stops at once; a run that fails,
// or ends by SIGINT, SIGTERM or SIGHUP, removes its temporary files and leaves
// the files of earlier runs as they were. Every failure is reported on
// standard error as "ffnn: cannot <what> '<path>': <reason>".
#pragma once

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later can take its place. Call it
// first thing in main.
void guardStandardStreams();

// Writes "ffnn: cannot <what> '<path>': <reason>" on standard error; the
// reason is strerror(error), or "I/O error" for 0.
void reportError(const std::string& what, const std::string& path, int error);

// Writes text to path whole: into a temporary file beside it, synced, then
// renamed over path. A reader sees the old file or the new one. Reports a
// failure and returns false; path is then untouched.
bool writeFileWhole(const std::string& path, const std::string& text);

// One file of a run, written under its temporary name and made complete by
// finish(); its folder renames it. Every line is flushed and checked; the
// first failure is reported with the path written.
class OutputFile {
public:
    OutputFile(const std::string& folder, const std::string& name);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates (or empties) the temporary file.
    bool open();

    // Writes the values in the default number format, then a line end and a flush.
    template <typename... Values>
    bool line(const Values&... values) {
        errno = 0;
        (stream << ... << values) << std::endl;
        return check();
    }

    // Writes text as it stands and flushes.
    bool write(const std::string& text);

    // True while every write so far succeeded; reports the first failure.
    bool check();

    // Flushes, syncs and closes the file: its content is complete on disk.
    // Does nothing the second time.
    bool finish();

    const std::string path;       // final name, folder + "/" + name
    const std::string temporary;  // folder + "/." + name + ".partial"
    std::ofstream stream;         // the temporary file, for writers that take a stream

private:
    friend class OutputFolder;
    int descriptor = -1;   // the temporary file, kept for fsync
    bool created = false;  // the temporary file exists and is this run's
    bool finished = false;
};

// The output folder of one run and the files the run publishes in it.
class OutputFolder {
public:
    explicit OutputFolder(std::string path);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    // Unless published: removes the temporary files. Releases the lock.
    ~OutputFolder();

    // A file named name in this folder; every file is added before lock().
    OutputFile& add(const std::string& name);

    // Creates the folder when missing and takes its lock; then removes stale
    // temporary files of the added names (a killed run's) and arms the
    // signal handlers that remove this run's. Fails, having changed nothing,
    // when another run holds the folder or a final name is a directory.
    bool lock();

    // Finishes every file, renames each to its final name, syncs the folder
    // and releases the lock. A signal that arrives meanwhile ends the program
    // with 128 + its number once the files are published.
    bool publish();

    const std::string path;

private:
    void disarm();

    int descriptor = -1;  // the folder, open and locked from lock() on
    std::vector<std::unique_ptr<OutputFile>> files;
};

// Standard output, the run's record on the console: lines written through
// line() are checked, and finish() flushes it and reports the first failure
// once on standard error.
class Console {
public:
    // Writes the values in the default number format, then a line end and a flush.
    template <typename... Values>
    void line(const Values&... values) {
        // The ensemble's own lines are not checked: a failure among them
        // leaves the stream failed. It is noted, and this line tries again,
        // so that the reason noted is that of a write just made.
        const bool failedBefore = !std::cout;
        std::cout.clear();
        errno = 0;
        (std::cout << ... << values) << std::endl;
        if (!std::cout) note(errno);
        else if (failedBefore) note(0);
    }

    // Flushes standard output; reports the first failed write and returns
    // false when there was one.
    bool finish();

private:
    void note(int writeError);
    int error = 0;  // errno of the first failed write, EIO when it had none
};
