"""Every file the tools write, lock or remove, and every file a user names
that they read, goes through this module.

A tool's folder (OUT) may hold links and files someone else put there (an
archive unpacked from elsewhere, a folder another user can write). So:

  - below OUT every folder is reached from OUT's descriptor, one name at a
    time, opened O_NOFOLLOW | O_DIRECTORY: a link anywhere below OUT is
    refused (UnsafePath), never followed;
  - a file is published whole: written to a temporary name of its own
    (random, created O_EXCL | O_NOFOLLOW in the folder's descriptor),
    synced, then renamed over its name;
  - a lock file is opened O_NOFOLLOW and must be a regular file;
  - removal never crosses a link (shutil.rmtree with dir_fd), and a move
    renames a name that is not a link, never over another;
  - a file a user names (a definition, a list) is read only when it is a
    regular file of bounded size, opened O_NONBLOCK (a FIFO does not hang
    the tool) and checked with fstat on that descriptor;
  - JSON with an object that gives a key twice is refused.

The shell tools publish through this file's command line:

  python3 -I -B safefs.py publish [--within DIR] SOURCE DEST

copies SOURCE to DEST whole; with --within, DEST must lie below DIR and
is reached from DIR's descriptor without following a link. Exit 1 and one
line when it cannot.
"""
import contextlib
import errno
import fcntl
import json
import os
import secrets
import shutil
import stat
import tempfile
import sys

# The largest file a user names that the tools read (a definition, a list of
# configurations): far above any real one, far below what would exhaust memory.
MAX_INPUT_BYTES = 16 * 1024 * 1024
# The largest file of a run (its record, its summary, its logs) the tools read back.
MAX_RUN_FILE_BYTES = 64 * 1024 * 1024


class UsageError(Exception):
    """A bad command line or a refused definition: one line, exit status 2."""


class UnsafePath(OSError):
    """A name below a tool's folder that is a link, or not of the kind it must be."""

    def __init__(self, path, what):
        super().__init__(errno.ELOOP, what, path)

    def __str__(self):
        return f"{self.filename}: {self.strerror}"


def describe_error(error):
    """One line for an OSError: 'PATH: reason'."""
    if isinstance(error, UnsafePath):
        return str(error)
    reason = error.strerror or str(error)
    return f"{error.filename}: {reason}" if error.filename else reason


def _kind(mode):
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def check_name(name):
    if not name or "/" in name or name in (".", "..") or "\0" in name:
        raise ValueError(f"{name!r}: not a name in a folder")
    return name


class Folder:
    """A folder held by its descriptor; every name is taken relative to it."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path

    @classmethod
    def open(cls, path, create=False):
        """The folder PATH itself (the user's own path: its links are followed),
        made first when CREATE and it is missing (make_folder)."""
        if create:
            make_folder(path)
        return cls(os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC), path)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def name(self, name):
        return os.path.join(self.path, name)

    def lstat(self, name):
        """os.lstat of NAME in the folder, None when there is nothing by that name."""
        try:
            return os.stat(check_name(name), dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def sub(self, name, create=False):
        """The folder NAME in this one (made when CREATE); UnsafePath when it is a link or not a folder."""
        check_name(name)
        if create:
            try:
                os.mkdir(name, 0o777, dir_fd=self.fd)
            except FileExistsError:
                pass
        try:
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR):
                info = self.lstat(name)
                raise UnsafePath(self.name(name), f"{_kind(info.st_mode) if info else 'not a folder'}, "
                                 f"not a folder; refused, not followed") from None
            raise OSError(e.errno, e.strerror, self.name(name)) from None
        return Folder(fd, self.name(name))

    def walk(self, parts, create=False):
        """The folder at PARTS (names) below this one, each reached without following a link."""
        folder = self
        for part in parts:
            inner = folder.sub(part, create)
            if folder is not self:
                folder.close()
            folder = inner
        return folder if folder is not self else Folder(os.dup(self.fd), self.path)

    def listdir(self):
        return os.listdir(self.fd)

    def publish(self, name, data, mode=0o666):
        """Writes NAME whole: a temporary file of its own, synced, renamed over NAME."""
        check_name(name)
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        tmp = f".{name[:200]}.tmp-{secrets.token_hex(8)}"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                     dir_fd=self.fd)
        try:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                if mode & 0o111:
                    os.fchmod(fd, mode & ~_umask())
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(tmp, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except OSError as e:
            try:
                os.unlink(tmp, dir_fd=self.fd)
            except OSError:
                pass
            raise OSError(e.errno, e.strerror, self.name(name)) from None

    def publish_file(self, name, new_name):
        """Publishes the regular file NAME (written in place, e.g. a database) as
        NEW_NAME whole: synced, renamed over NEW_NAME, the folder synced."""
        check_name(new_name)
        fd = os.open(check_name(name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise UnsafePath(self.name(name), "not a regular file; not published")
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(name, new_name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        os.fsync(self.fd)

    def create(self, name, exclusive=True):
        """A descriptor open for writing on NAME, a new file (replacing one
        unless EXCLUSIVE) made without following a link."""
        check_name(name)
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
        flags |= os.O_EXCL if exclusive else os.O_TRUNC
        try:
            fd = os.open(name, flags, 0o666, dir_fd=self.fd)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise UnsafePath(self.name(name), "a symbolic link; refused, not followed") from None
            raise OSError(e.errno, e.strerror, self.name(name)) from None
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise UnsafePath(self.name(name), "not a regular file; refused")
        os.set_blocking(fd, True)
        return fd

    def read(self, name, limit=MAX_RUN_FILE_BYTES):
        """NAME's bytes: a regular file (no link) of at most LIMIT bytes."""
        check_name(name)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                         dir_fd=self.fd)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise UnsafePath(self.name(name), "a symbolic link; refused, not followed") from None
            raise type(e)(e.errno, e.strerror, self.name(name)) from None
        return _read_bounded(fd, self.name(name), limit)

    def remove(self, name):
        """Removes NAME, a folder with all it holds, never following a link in it."""
        info = self.lstat(name)
        if info is None:
            return
        if stat.S_ISDIR(info.st_mode):
            if not shutil.rmtree.avoids_symlink_attacks:
                raise OSError(errno.ENOTSUP, "this system cannot remove a folder without following its links",
                              self.name(name))
            shutil.rmtree(name, dir_fd=self.fd)
        else:
            os.unlink(name, dir_fd=self.fd)

    def move(self, name, target, new_name):
        """Renames NAME (not a link) to NEW_NAME in the folder TARGET (a Folder),
        never over something already there (FileExistsError)."""
        info = self.lstat(name)
        if info is None:
            raise FileNotFoundError(errno.ENOENT, "no such file or folder", self.name(name))
        if stat.S_ISLNK(info.st_mode):
            raise UnsafePath(self.name(name), "a symbolic link; refused, not moved")
        if target.lstat(new_name) is not None:
            raise FileExistsError(errno.EEXIST, "already there; not replaced", target.name(new_name))
        os.rename(name, check_name(new_name), src_dir_fd=self.fd, dst_dir_fd=target.fd)

    def mkdir(self, name):
        os.mkdir(check_name(name), 0o777, dir_fd=self.fd)


def make_folder(path):
    """Makes the folder a user names (OUT), and the folders above it that are
    missing: the user's own path, whose links above it are the user's; PATH
    itself, made here or found, must be a folder and not a link
    (UnsafePath)."""
    above, last = os.path.split(os.path.abspath(path))
    os.makedirs(above, exist_ok=True)
    with Folder.open(above) as parent:
        parent.sub(last, create=True).close()


@contextlib.contextmanager
def private_folder(prefix):
    """A new folder of this process's own in the temporary directory (mode
    0700, made by mkdtemp, so no name in it is anyone else's), its path
    yielded, removed afterwards without following a link in it."""
    path = tempfile.mkdtemp(prefix=prefix)
    try:
        yield path
    finally:
        above, last = os.path.split(path)
        try:
            with Folder.open(above) as parent:
                parent.remove(last)
        except OSError:
            pass


def _umask():
    """The process's umask, read without setting it (os.umask would change
    it for a moment under the files other threads create meanwhile)."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _read_bounded(fd, path, limit):
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise UnsafePath(path, f"{_kind(info.st_mode)}, not a regular file; not read")
        if info.st_size > limit:
            raise OSError(errno.EFBIG, f"larger than {limit} bytes; not read", path)
        os.set_blocking(fd, True)
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                raise OSError(errno.EFBIG, f"larger than {limit} bytes; not read", path)
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_input(path, limit=MAX_INPUT_BYTES):
    """The bytes of a file a user names: a regular file (its links followed,
    the user's own path) of at most LIMIT bytes, opened without blocking."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise type(e)(e.errno, e.strerror, path) from None
    return _read_bounded(fd, path, limit)


def _unique_pairs(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"the key {key!r} is given twice in one object")
        result[key] = value
    return result


def loads(text):
    """JSON TEXT (str or bytes) as Python; ValueError for malformed JSON, a key
    given twice in an object or arrays and objects nested too deeply for the parser."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    try:
        return json.loads(text, object_pairs_hook=_unique_pairs)
    except RecursionError:
        raise ValueError("nested too deeply") from None


class Lock:
    """An exclusive lock on a lock file, held while the object is open."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path

    def write_pid(self):
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, f"{os.getpid()}\n".encode(), 0)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _open_lock_file(folder, name, create):
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(check_name(name), flags | (os.O_CREAT if create else 0), 0o666, dir_fd=folder.fd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise UsageError(f"{folder.name(name)}: a symbolic link, not a lock file; it is not followed "
                             f"(remove it)") from None
        if e.errno == errno.ENOENT and not create:
            return None
        if e.errno == errno.EISDIR:
            raise UsageError(f"{folder.name(name)}: a directory, not a lock file (remove it)") from None
        raise OSError(e.errno, e.strerror, folder.name(name)) from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise UsageError(f"{folder.name(name)}: {_kind(info.st_mode)}, not a lock file (remove it)")
    if info.st_nlink != 1:
        # A hard link shares its inode with a file elsewhere, which write_pid would truncate.
        os.close(fd)
        raise UsageError(f"{folder.name(name)}: {info.st_nlink} hard links, not a lock file of this folder's "
                         f"own; refused (remove it)")
    return fd


def lock(folder, name, what):
    """An exclusive lock on FOLDER/NAME (made when missing; a link or a file
    that is not a regular one refused: UsageError), or UsageError when
    another WHAT holds it."""
    fd = _open_lock_file(folder, name, True)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise UsageError(f"{folder.path}: another {what} is running there") from None
    return Lock(fd, folder.name(name))


def held(folder, name):
    """Whether a process holds the lock FOLDER/NAME now (False for no file, a link or another kind)."""
    try:
        fd = _open_lock_file(folder, name, False)
    except (UsageError, OSError):
        return False
    if fd is None:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def publish_path(path, data, mode=0o666):
    """Writes PATH whole in its folder (the user's own path: the folder's links are followed)."""
    folder, name = os.path.split(os.path.abspath(path))
    with Folder.open(folder) as f:
        f.publish(name, data, mode)


def within(root, path):
    """(the folder holding PATH, reached from ROOT's descriptor without following a link, PATH's name);
    ValueError when PATH is not below ROOT."""
    relative = os.path.relpath(os.path.abspath(path), os.path.abspath(root))
    parts = relative.split(os.sep)
    if relative.startswith("..") or parts[0] in ("", ".") or len(parts) < 1:
        raise ValueError(f"{path}: not below {root}")
    with Folder.open(root) as top:
        return top.walk(parts[:-1]), parts[-1]


def main(argv):
    usage = "usage: safefs.py publish [--within DIR] SOURCE DEST"
    root = None
    if argv[:1] != ["publish"]:
        print(usage, file=sys.stderr)
        return 2
    argv = argv[1:]
    if argv[:1] == ["--within"] and len(argv) > 1:
        root, argv = argv[1], argv[2:]
    if len(argv) != 2:
        print(usage, file=sys.stderr)
        return 2
    source, dest = argv
    try:
        data = read_input(source, limit=1 << 30)
        if root is None:
            publish_path(dest, data)
        else:
            folder, name = within(root, dest)
            with folder:
                folder.publish(name, data)
    except OSError as e:
        print(f"cannot write {dest}: {describe_error(e)}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"cannot write {dest}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
