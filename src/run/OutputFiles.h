// The run's output files, published whole or not at all. A run's files are
// written under temporary names in the output folder (".<name>.partial", so
// the epoch log can be followed while it grows), synced, and renamed to their
// final names together once the last is complete. The run holds an exclusive
// lock on the folder itself from before the first file is created until the
// last rename, so a second run on the folder stops at once; a run that fails,
// or ends by SIGINT, SIGTERM or SIGHUP, removes its temporary files and leaves
// the files of earlier runs as they were. Every failure is reported on
// standard error as "ffnn: cannot <what> '<path>': <reason>".
//
// Every name is taken relative to the folder's descriptor, which the lock
// holds: a temporary file is created once, exclusively and without
// following a link, and written only through its own descriptor. Before the
// renames each temporary name must still name that file. The set is
// published all or nothing: each earlier final file is kept under
// ".<name>.kept" (a hard link; ".<name>.absent" marks a name that had none)
// while the journal ".publishing" exists, and a failed rename puts the
// earlier set back. The journal names the files it covers, one a line. A
// run that finds it (a killed publish) puts the earlier set of exactly those
// names back before it starts, acting on regular files only (checked
// without following a link); anything else is left alone and reported. A
// journal that is not a regular file, or a kept file or marker of this
// run's names that is not one, stops the run before it trains.
#pragma once

#include <sys/types.h>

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

// The name path leads to once its links are followed (a link's relative
// target taken from the link's folder); path itself when it is no link. The
// name returned need not exist.
std::string followLinks(const std::string& path);

// The length of the temporary name writeFileWhole uses for a file named name.
size_t wholeTemporaryLength(const std::string& name);

// Writes text to where path leads: "-" is standard output; an existing file
// that is not a regular file (a device, a FIFO), or a link to one, is opened
// and written in place; otherwise the links are followed and the regular
// file they name (or a new one) is written whole with writeFileWhole.
// Reports a failure and returns false.
bool writeTo(const std::string& path, const std::string& text);

// A stream buffer that writes straight to a file descriptor it does not own:
// the buffer goes out at every flush, and the first failed write is kept.
class DescriptorBuffer : public std::streambuf {
public:
    void attach(int fd);
    int error = 0;  // errno of the first failed write, EIO when it had none

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool drain();
    int descriptor = -1;
    char buffer[8192];
};

// One file of a run, written under its temporary name and made complete by
// finish(); its folder renames it. Every line is flushed and checked; the
// first failure is reported with the path written.
class OutputFile {
public:
    OutputFile(const std::string& folder, const std::string& name);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file in the locked folder.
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

    // Flushes and syncs the file: its content is complete on disk. Does
    // nothing the second time.
    bool finish();

    const std::string name;       // final name in the folder
    const std::string path;       // final name, folder + "/" + name
    const std::string temporary;  // folder + "/." + name + ".partial"
    // The temporary file, for writers that take a stream; it writes through
    // the file's descriptor (its own file buffer is never opened).
    std::ofstream stream;

private:
    friend class OutputFolder;
    const std::string temporaryName, keptName, absentName;  // names in the folder
    DescriptorBuffer buffer;
    int folderDescriptor = -1;  // the locked folder, set by lock()
    int descriptor = -1;        // the temporary file, open while the file lives
    dev_t device = 0;           // the temporary file's identity, to check before the renames
    ino_t inode = 0;
    bool created = false;  // the temporary file exists and is this run's
    bool finished = false;
    bool kept = false;          // during the renames: the earlier final file is linked as keptName
    bool markedAbsent = false;  // during the renames: absentName marks a final name that was free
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

    // Creates the folder when missing and takes its lock; arms the signal
    // handlers that remove this run's temporary files; puts back the earlier
    // set of a publish that was killed, and removes what a killed run left:
    // every ".*.partial" of the folder that is a regular file, whatever its
    // base name. Fails, having changed nothing, when another run holds the
    // folder or a final name is a directory; fails after the recovery when
    // the journal or a name of this run's is of a kind it cannot act on.
    bool lock();

    // Finishes every file, checks that each temporary name still names the
    // file written, renames each to its final name (all or none: a failure
    // puts the earlier files back), syncs the folder and releases the lock.
    // A signal that arrives meanwhile ends the program with 128 + its number
    // once the renames are done or undone.
    bool publish();

    const std::string path;

private:
    void disarm();
    // Puts back the earlier set of a killed publish (the files its journal
    // names, regular files only); false, with a message, when the folder
    // holds what the run cannot go on with.
    bool recover();
    bool readJournal(std::vector<std::string>& names) const;
    void leaveAlone(const std::string& name, const std::string& why) const;
    bool rollBack(size_t renamed);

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
