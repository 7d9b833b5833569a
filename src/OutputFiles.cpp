#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <utility>

// ---------------------------------------------------------------------------
// Standard streams and error reports

void guardStandardStreams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, fd itself, as the lower ones are open.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened >= 0 && dup2(opened, fd) == fd) {
            close(opened);
            continue;
        }
        // Without /dev/null a data file could become the console: stop.
        static const char message[] = "ffnn: cannot open '/dev/null' for a closed standard stream\n";
        if (write(2, message, sizeof message - 1) < 0) {
        }
        _exit(1);
    }
}

void reportError(const std::string& what, const std::string& path, int error) {
    std::cerr << "ffnn: cannot " << what << " '" << path << "': "
              << (error != 0 ? std::strerror(error) : "I/O error") << std::endl;
}

void Console::note(int writeError) {
    if (error == 0) error = writeError != 0 ? writeError : EIO;
}

bool Console::finish() {
    const bool failedBefore = !std::cout;
    std::cout.clear();
    errno = 0;
    std::cout.flush();
    if (!std::cout) note(errno);
    else if (failedBefore) note(0);
    if (error == 0) return true;
    std::cerr << "ffnn: cannot write standard output: " << std::strerror(error) << std::endl;
    return false;
}

namespace {

// The folder of path ("." for a bare name) and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string temporaryName(const std::string& folder, const std::string& name) {
    return folder + "/." + name + ".partial";
}

// Makes a folder's entries (a rename into it) durable. A file system that
// cannot sync a directory says EINVAL; there is nothing more to do then.
bool syncFolder(int fd, const std::string& path) {
    if (fsync(fd) == 0 || errno == EINVAL) return true;
    reportError("sync", path, errno);
    return false;
}

// Creates the folder unless it already is one; reports a failure.
bool createFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    const int error = errno;
    struct stat info;
    if (error == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    reportError("create directory", path, error == EEXIST ? ENOTDIR : error);
    return false;
}

}  // namespace

bool writeFileWhole(const std::string& path, const std::string& text) {
    const auto [folder, name] = splitPath(path);
    // The process number keeps two writers of one path apart; a leftover of
    // a killed process that had this number is replaced.
    const std::string temporary = temporaryName(folder, name) + "." + std::to_string(getpid());
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        reportError("create", temporary, errno);
        return false;
    }
    auto fail = [&](const char* what, int error) {
        reportError(what, temporary, error);
        close(fd);
        unlink(temporary.c_str());
        return false;
    };
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail("sync", errno);
    if (close(fd) != 0) {
        reportError("close", temporary, errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        reportError("replace", path, errno);
        unlink(temporary.c_str());
        return false;
    }
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        reportError("open directory", folder, errno);
        return false;
    }
    const bool synced = syncFolder(folderFd, folder);
    close(folderFd);
    return synced;
}

// ---------------------------------------------------------------------------
// Signals
//
// While a folder is locked, SIGINT, SIGTERM and SIGHUP remove its temporary
// files and end the program with 128 + the signal number. The handler may run
// on any thread (the training threads do not block signals), so one atomic
// state decides between it and the driver: the first to move it away from
// `armed` wins. A signal during the renames waits for them to finish.

namespace {

enum SignalState : int {
    idle,        // no folder locked: a signal ends the program at once
    armed,       // the handler removes the temporary files, then ends it
    publishing,  // the files are being renamed: the signal waits
    exiting,     // the handler is removing the files
};
std::atomic<int> signalState{idle};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free state");
volatile std::sig_atomic_t pendingSignal = 0;

// The temporary files the handler removes, set before it is armed.
constexpr int maxTemporaries = 8;
const char* temporaries[maxTemporaries];
int temporaryCount = 0;

const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int signalCount = sizeof handledSignals / sizeof handledSignals[0];
struct sigaction previousActions[signalCount];
bool installed[signalCount];

extern "C" void removeTemporariesAndExit(int signal) {
    int state = armed;
    if (signalState.compare_exchange_strong(state, exiting)) {
        for (int i = 0; i < temporaryCount; i++) unlink(temporaries[i]);
        _exit(128 + signal);
    }
    if (state == publishing) pendingSignal = signal;
    else if (state == idle) _exit(128 + signal);
    // exiting: another thread is ending the program.
}

// Moves the state from one of from to to; when a handler is removing the
// files instead, this thread waits for it to end the program.
void enterSignalState(std::initializer_list<int> from, int to) {
    for (;;) {
        int state = signalState.load();
        if (state == exiting)
            for (;;) pause();
        if (std::find(from.begin(), from.end(), state) == from.end()) {
            assert(!"unexpected signal state");
            return;
        }
        if (signalState.compare_exchange_strong(state, to)) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// One file

OutputFile::OutputFile(const std::string& folder, const std::string& name)
    : path(folder + "/" + name), temporary(temporaryName(folder, name)) {}

OutputFile::~OutputFile() {
    if (descriptor >= 0) close(descriptor);
}

bool OutputFile::open() {
    assert(descriptor < 0 && !finished);
    // A stale file of this name was removed when the folder was locked; a
    // directory in its place fails here.
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        reportError("create", temporary, errno);
        return false;
    }
    created = true;
    errno = 0;
    stream.open(temporary, std::ios::out | std::ios::trunc);
    if (stream.is_open()) return true;
    reportError("open for writing", temporary, errno);
    return false;
}

bool OutputFile::write(const std::string& text) {
    errno = 0;
    stream << text << std::flush;
    return check();
}

bool OutputFile::check() {
    if (stream) return true;
    reportError("write", temporary, errno);
    return false;
}

bool OutputFile::finish() {
    if (finished) return true;
    errno = 0;
    stream.close();
    if (stream.fail()) {
        reportError("close", temporary, errno);
        return false;
    }
    if (fsync(descriptor) != 0) {
        reportError("sync", temporary, errno);
        return false;
    }
    const int fd = std::exchange(descriptor, -1);
    if (close(fd) != 0) {
        reportError("close", temporary, errno);
        return false;
    }
    finished = true;
    return true;
}

// ---------------------------------------------------------------------------
// The folder

OutputFolder::OutputFolder(std::string path) : path(std::move(path)) {}

OutputFolder::~OutputFolder() {
    if (descriptor < 0) return;
    // Still locked, so every temporary name is this run's.
    for (const auto& file : files)
        if (file->created) unlink(file->temporary.c_str());
    disarm();
    close(descriptor);
}

OutputFile& OutputFolder::add(const std::string& name) {
    assert(descriptor < 0 && files.size() < maxTemporaries);
    files.push_back(std::make_unique<OutputFile>(path, name));
    return *files.back();
}

bool OutputFolder::lock() {
    if (!createFolder(path)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reportError("open directory", path, errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            std::cerr << "ffnn: output folder '" << path << "' is in use by another run" << std::endl;
        else
            reportError("lock", path, errno);
        close(fd);
        return false;
    }
    // A rename cannot replace a directory: find that out before the run.
    for (const auto& file : files) {
        struct stat info;
        if (lstat(file->path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            reportError("replace", file->path, EISDIR);
            close(fd);
            return false;
        }
    }
    descriptor = fd;

    assert(signalState.load() == idle && "one locked folder at a time");
    temporaryCount = 0;
    for (const auto& file : files) temporaries[temporaryCount++] = file->temporary.c_str();
    signalState.store(armed);
    for (int i = 0; i < signalCount; i++) {
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndExit;
        // The handler returns only during the renames, which then go on.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int s : handledSignals) sigaddset(&action.sa_mask, s);
        // A signal that was ignored when the program started (nohup, a
        // background job) stays ignored.
        installed[i] = sigaction(handledSignals[i], nullptr, &previousActions[i]) == 0 &&
                       previousActions[i].sa_handler != SIG_IGN &&
                       sigaction(handledSignals[i], &action, nullptr) == 0;
    }
    // No live run owns these: this one holds the lock.
    for (const auto& file : files) unlink(file->temporary.c_str());
    return true;
}

bool OutputFolder::publish() {
    assert(descriptor >= 0);
    for (const auto& file : files)
        if (!file->finish()) return false;
    enterSignalState({armed}, publishing);
    for (const auto& file : files) {
        if (rename(file->temporary.c_str(), file->path.c_str()) != 0) {
            reportError("replace", file->path, errno);
            return false;
        }
        file->created = false;
    }
    const bool synced = syncFolder(descriptor, path);
    disarm();
    close(std::exchange(descriptor, -1));
    return synced;
}

void OutputFolder::disarm() {
    enterSignalState({armed, publishing}, idle);
    for (int i = 0; i < signalCount; i++)
        if (installed[i]) sigaction(handledSignals[i], &previousActions[i], nullptr);
    temporaryCount = 0;
    // A signal that came during the renames ends the program now.
    if (pendingSignal != 0) _exit(128 + pendingSignal);
}
