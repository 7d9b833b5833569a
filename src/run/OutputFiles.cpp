#include "run/OutputFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "run/StatusLine.h"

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

std::string temporaryPath(const std::string& folder, const std::string& name) {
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
    const std::string temporaryName = "." + name + ".partial." + std::to_string(getpid());
    const std::string temporary = temporaryPath(folder, name) + "." + std::to_string(getpid());
    // Every name is taken in the folder opened once, so a folder renamed or
    // swapped meanwhile cannot send the text elsewhere.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        reportError("create", temporary, errno);
        return false;
    }
    unlinkat(folderFd, temporaryName.c_str(), 0);
    const int fd = openat(folderFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        reportError("create", temporary, errno);
        close(folderFd);
        return false;
    }
    auto fail = [&, folderFd = folderFd](const char* what, const std::string& named, int error, bool ours) {
        reportError(what, named, error);
        close(fd);
        if (ours) unlinkat(folderFd, temporaryName.c_str(), 0);
        close(folderFd);
        return false;
    };
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", temporary, n < 0 ? errno : EIO, true);
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail("sync", temporary, errno, true);
    // Still open, so its inode number is its own: the name must lead to it.
    struct stat mine, named;
    if (fstat(fd, &mine) != 0 || fstatat(folderFd, temporaryName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        std::cerr << "ffnn: temporary file '" << temporary << "' was replaced by another program; '" << path
                  << "' is not written" << std::endl;
        close(fd);
        close(folderFd);
        return false;
    }
    if (renameat(folderFd, temporaryName.c_str(), folderFd, name.c_str()) != 0)
        return fail("replace", path, errno, true);
    close(fd);
    const bool synced = syncFolder(folderFd, folder);
    close(folderFd);
    return synced;
}

size_t wholeTemporaryLength(const std::string& name) {
    // ".<name>.partial.<pid>", the process number at most ten digits.
    return 1 + name.size() + 8 + 1 + 10;
}

std::string followLinks(const std::string& path) {
    std::string current = path;
    // As many links as the kernel follows in one path.
    for (int hops = 0; hops < 40; hops++) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1);
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return current;
        const std::string next(target.data(), static_cast<size_t>(n));
        if (next.empty()) return current;
        if (next[0] == '/') {
            current = next;
        } else {
            const std::string folder = splitPath(current).first;
            current = folder == "." ? next : (folder == "/" ? "/" : folder + "/") + next;
        }
    }
    return current;
}

namespace {

// Writes text to an existing file that is not a regular one, in place.
bool writeInPlace(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reportError("open for writing", path, errno);
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reportError("write", path, n < 0 ? errno : EIO);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && errno != EINTR) {
        reportError("write", path, errno);
        return false;
    }
    return true;
}

}  // namespace

bool writeTo(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::cout.clear();
        errno = 0;
        std::cout << text << std::flush;
        if (std::cout) return true;
        std::cerr << "ffnn: cannot write standard output: " << std::strerror(errno != 0 ? errno : EIO) << std::endl;
        return false;
    }
    const std::string target = followLinks(path);
    struct stat info;
    if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            reportError("replace", target, EISDIR);
            return false;
        }
        return writeInPlace(target, text);
    }
    return writeFileWhole(target, text);
}

// ---------------------------------------------------------------------------
// Writing through a descriptor

void DescriptorBuffer::attach(int fd) {
    descriptor = fd;
    error = 0;
    setp(buffer, buffer + sizeof buffer);
}

bool DescriptorBuffer::drain() {
    const char* next = pbase();
    const char* const end = pptr();
    while (error == 0 && next < end) {
        const ssize_t n = ::write(descriptor, next, static_cast<size_t>(end - next));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        else next += n;
    }
    setp(buffer, buffer + sizeof buffer);
    if (error == 0) return true;
    errno = error;
    return false;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int DescriptorBuffer::sync() { return drain() ? 0 : -1; }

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
        eraseStatusLineInSignal();
        _exit(128 + signal);
    }
    if (state == publishing) pendingSignal = signal;
    else if (state == idle) {
        eraseStatusLineInSignal();
        _exit(128 + signal);
    }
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
    : name(name),
      path(folder + "/" + name),
      temporary(temporaryPath(folder, name)),
      temporaryName("." + name + ".partial"),
      keptName("." + name + ".kept"),
      absentName("." + name + ".absent") {}

OutputFile::~OutputFile() {
    if (descriptor >= 0) close(descriptor);
}

bool OutputFile::open() {
    assert(descriptor < 0 && !finished && folderDescriptor >= 0);
    // Stale temporaries were removed when the folder was locked: anything
    // at the name now is not this run's, and is left alone.
    descriptor = openat(folderDescriptor, temporaryName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        int error = errno;
        struct stat info;
        if (error == EEXIST && fstatat(folderDescriptor, temporaryName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            error = EISDIR;
        reportError("create", temporary, error);
        return false;
    }
    created = true;
    struct stat info;
    if (fstat(descriptor, &info) != 0) {
        reportError("create", temporary, errno);
        return false;
    }
    device = info.st_dev;
    inode = info.st_ino;
    buffer.attach(descriptor);
    static_cast<std::ostream&>(stream).rdbuf(&buffer);
    return true;
}

bool OutputFile::write(const std::string& text) {
    errno = 0;
    stream << text << std::flush;
    return check();
}

bool OutputFile::check() {
    if (stream && buffer.error == 0) return true;
    reportError("write", temporary, buffer.error != 0 ? buffer.error : errno);
    return false;
}

bool OutputFile::finish() {
    if (finished) return true;
    errno = 0;
    stream.flush();
    if (!check()) return false;
    if (fsync(descriptor) != 0) {
        reportError("sync", temporary, errno);
        return false;
    }
    // The descriptor stays open until the folder is done with the file: an
    // open file's inode number cannot pass to another file, so the check
    // before the renames cannot be fooled by a new file that reuses it.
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
        if (file->created) unlinkat(descriptor, file->temporaryName.c_str(), 0);
    disarm();
    close(descriptor);
}

OutputFile& OutputFolder::add(const std::string& name) {
    assert(descriptor < 0 && files.size() < maxTemporaries);
    files.push_back(std::make_unique<OutputFile>(path, name));
    return *files.back();
}

namespace {

const char journalName[] = ".publishing";

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The names in the folder of fd.
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) close(copy);
        return names;
    }
    // The copy shares the folder's read position, which an earlier listing left at the end.
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

}  // namespace

namespace {

// What a name in the folder is, for a message: "a symbolic link" and the like.
const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A name a journal may hold: a final file's name in the folder.
bool journalEntry(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() + 8 <= NAME_MAX;
}

constexpr off_t longestJournal = 64 * 1024;

}  // namespace

void OutputFolder::leaveAlone(const std::string& name, const std::string& why) const {
    std::cerr << "ffnn: left alone '" << path << "/" << name << "': " << why << std::endl;
}

bool OutputFolder::readJournal(std::vector<std::string>& names) const {
    const std::string journal = path + "/" + journalName;
    struct stat info;
    if (fstatat(descriptor, journalName, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISREG(info.st_mode)) {
        std::cerr << "ffnn: the publish journal '" << journal << "' is " << kindOf(info.st_mode)
                  << ", not a file this program wrote; remove it to run in '" << path << "'" << std::endl;
        return false;
    }
    const int fd = openat(descriptor, journalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    std::string text;
    bool readable = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= longestJournal;
    if (readable) {
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(longestJournal)) {
                readable = false;
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    for (size_t start = 0; readable && start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short: its publish had not begun
        const std::string name = text.substr(start, end - start);
        if (!journalEntry(name)) readable = false;
        else names.push_back(name);
        start = end + 1;
    }
    if (!readable) {
        std::cerr << "ffnn: the publish journal '" << journal
                  << "' is not one this program wrote (unreadable, too long or a name that is not a file's); remove "
                     "it to run in '"
                  << path << "'" << std::endl;
        return false;
    }
    return true;
}

bool OutputFolder::recover() {
    std::vector<std::string> journaled;
    struct stat info;
    const bool interrupted = fstatat(descriptor, journalName, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!readJournal(journaled)) return false;
    // A killed publish: the earlier set of the files the journal names goes
    // back, whole; only regular files are renamed or removed.
    for (const std::string& name : journaled) {
        const std::string kept = "." + name + ".kept", absent = "." + name + ".absent";
        if (fstatat(descriptor, kept.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(info.st_mode)) leaveAlone(kept, std::string(kindOf(info.st_mode)) + ", not a kept file");
            else if (renameat(descriptor, kept.c_str(), descriptor, name.c_str()) != 0)
                reportError("restore", path + "/" + name, errno);
        } else if (fstatat(descriptor, absent.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(info.st_mode)) {
                leaveAlone(absent, std::string(kindOf(info.st_mode)) + ", not a marker");
                continue;
            }
            if (fstatat(descriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISREG(info.st_mode)) leaveAlone(name, std::string(kindOf(info.st_mode)) + ", not a file to remove");
                else unlinkat(descriptor, name.c_str(), 0);
            }
            unlinkat(descriptor, absent.c_str(), 0);
        }
    }
    if (interrupted) {
        // Markers of names the journal does not hold are no run's: left, and said.
        for (const std::string& name : namesIn(descriptor)) {
            const bool kept = endsWith(name, ".kept"), absent = endsWith(name, ".absent");
            if (name[0] != '.' || (!kept && !absent)) continue;
            const std::string final = name.substr(1, name.size() - 1 - (kept ? 5 : 7));
            if (std::find(journaled.begin(), journaled.end(), final) == journaled.end())
                leaveAlone(name, "the publish journal does not name '" + final + "'");
        }
        syncFolder(descriptor, path);
        unlinkat(descriptor, journalName, 0);
    }
    // What a publish that completed left of this run's names (its markers
    // are removed after the journal) goes; no live run owns a temporary of
    // this run's names either: this one holds the lock.
    for (const auto& file : files) {
        for (const std::string* name : {&file->keptName, &file->absentName, &file->temporaryName}) {
            if (fstatat(descriptor, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(info.st_mode)) {
                unlinkat(descriptor, name->c_str(), 0);
                continue;
            }
            // A directory at a temporary's name is found when the file is created.
            if (name == &file->temporaryName && S_ISDIR(info.st_mode)) continue;
            std::cerr << "ffnn: '" << path << "/" << *name << "' is " << kindOf(info.st_mode)
                      << ", not a file of this program; remove it to run in '" << path << "'" << std::endl;
            return false;
        }
    }
    // Temporaries of other base names a killed run left: regular files only.
    for (const std::string& name : namesIn(descriptor))
        if (name[0] == '.' && endsWith(name, ".partial") &&
            fstatat(descriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(descriptor, name.c_str(), 0);
    return true;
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
        if (fstatat(fd, file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            reportError("replace", file->path, EISDIR);
            close(fd);
            return false;
        }
    }
    descriptor = fd;
    for (const auto& file : files) file->folderDescriptor = fd;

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
    if (!recover()) {
        disarm();
        close(std::exchange(descriptor, -1));
        for (const auto& file : files) file->folderDescriptor = -1;
        return false;
    }
    return true;
}

bool OutputFolder::rollBack(size_t renamed) {
    bool whole = true;
    for (size_t i = 0; i < renamed; i++) {
        const OutputFile& file = *files[i];
        // Each earlier file is back under its name, or the name is free again.
        const bool back = file.kept ? renameat(descriptor, file.keptName.c_str(), descriptor, file.name.c_str()) == 0
                                    : unlinkat(descriptor, file.name.c_str(), 0) == 0;
        if (!back) {
            reportError("restore", file.path, errno);
            whole = false;
        }
    }
    for (const auto& file : files) {
        if (file->kept) unlinkat(descriptor, file->keptName.c_str(), 0);
        if (file->markedAbsent) unlinkat(descriptor, file->absentName.c_str(), 0);
    }
    // Left in place after a failed restore, so that the next run tries again.
    if (whole) unlinkat(descriptor, journalName, 0);
    syncFolder(descriptor, path);
    return whole;
}

bool OutputFolder::publish() {
    assert(descriptor >= 0);
    for (const auto& file : files)
        if (!file->finish()) return false;
    // Nothing is published unless every temporary name still names the file
    // this run wrote through its descriptor.
    for (const auto& file : files) {
        struct stat info;
        if (fstatat(descriptor, file->temporaryName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            info.st_dev != file->device || info.st_ino != file->inode) {
            std::cerr << "ffnn: temporary file '" << file->temporary
                      << "' was replaced by another program; nothing is published" << std::endl;
            // The name is not this run's file any more: leave it.
            file->created = false;
            return false;
        }
    }
    enterSignalState({armed}, publishing);

    // The journal first; then, file by file, the earlier final file is kept
    // by a second name (or its absence marked), and the new one renamed in.
    // It names the files it covers, one a line, so that recovery acts on
    // exactly those; it is complete on disk before the first link.
    const int journal =
        openat(descriptor, journalName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (journal < 0) {
        reportError("create", path + "/" + journalName, errno);
        return false;
    }
    std::string entries;
    for (const auto& file : files) entries += file->name + "\n";
    bool journalWritten = true;
    for (size_t done = 0; journalWritten && done < entries.size();) {
        const ssize_t n = ::write(journal, entries.data() + done, entries.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) journalWritten = false;
        else done += static_cast<size_t>(n);
    }
    if (!journalWritten || fsync(journal) != 0) {
        const int error = errno != 0 ? errno : EIO;
        close(journal);
        unlinkat(descriptor, journalName, 0);
        reportError("write", path + "/" + journalName, error);
        return false;
    }
    close(journal);
    // Every earlier file is kept (or its absence marked) first, and one sync
    // makes the journal and all of them durable before any rename can be.
    int keepError = 0;
    size_t keptCount = 0;
    for (; keptCount < files.size(); keptCount++) {
        OutputFile& file = *files[keptCount];
        if (linkat(descriptor, file.name.c_str(), descriptor, file.keptName.c_str(), 0) == 0) {
            file.kept = true;
        } else if ((keepError = errno) == ENOENT) {
            const int marker =
                openat(descriptor, file.absentName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (marker >= 0) close(marker);
            file.markedAbsent = marker >= 0;
            keepError = marker >= 0 ? 0 : errno;
        }
        if (keepError != 0) break;
    }
    // A directory cannot be linked (EPERM) nor replaced: say which it is.
    auto cannotReplace = [&](const OutputFile& file, int error, size_t renamed) {
        struct stat info;
        if (fstatat(descriptor, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            error = EISDIR;
        reportError("replace", file.path, error);
        rollBack(renamed);
        return false;
    };
    if (keepError != 0) return cannotReplace(*files[keptCount], keepError, 0);
    if (!syncFolder(descriptor, path)) {
        rollBack(0);
        return false;
    }
    for (size_t i = 0; i < files.size(); i++) {
        OutputFile& file = *files[i];
        if (renameat(descriptor, file.temporaryName.c_str(), descriptor, file.name.c_str()) != 0)
            return cannotReplace(file, errno, i);
        file.created = false;
    }
    if (!syncFolder(descriptor, path)) {
        rollBack(files.size());
        return false;
    }
    // The new set is in place once the journal is gone.
    unlinkat(descriptor, journalName, 0);
    for (const auto& file : files) {
        if (file->kept) unlinkat(descriptor, file->keptName.c_str(), 0);
        if (file->markedAbsent) unlinkat(descriptor, file->absentName.c_str(), 0);
        file->kept = file->markedAbsent = false;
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
