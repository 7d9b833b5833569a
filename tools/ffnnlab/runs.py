"""One run of a sweep: starting the program in the run's folder, watching it,
checking what it left and recording the outcome in the folder's run.json.

A run's status is "ok", "diverged" (the program ran to its end and its
summary says the training diverged: a result, not a failure, and no loss
of it enters a statistic) or "failed" (an exit status other than 0, a
signal, a missing or broken summary, a folder that vanished or that another
program still holds).
"""
import ctypes
import errno
import fcntl
import json
import math
import os
import signal
import subprocess
import sys
import time

from . import safefs

PROGRAM_NAME = "sweep"
SUMMARY_FIELDS = ["settings", "seed", "best_loss", "table_loss", "last_stage_losses",
                  "wall_seconds", "files"]
ERROR_LINES = 3
COMPLETE = ("ok", "diverged")
PR_SET_PDEATHSIG = 1


class Stop:
    """Ctrl-C and SIGTERM while runs go on: noted by the handler, acted on by
    the loops between two steps, so no program is started and then lost."""
    deferring = False
    requested = False

    @staticmethod
    def check():
        if Stop.requested:
            raise KeyboardInterrupt


def on_stop_signal(signum, frame):
    if Stop.deferring:
        Stop.requested = True
    else:
        raise KeyboardInterrupt


def install_stop_handlers():
    signal.signal(signal.SIGTERM, on_stop_signal)
    # A sweep started in the background of a script keeps ignoring Ctrl-C.
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, on_stop_signal)


def _ends_with_parent():
    """A preexec function: the child gets SIGTERM when the process that started
    it ends, however it ends (Linux), and ends at once if that happened already."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    parent = os.getpid()

    def setup():
        prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return setup


# util-linux's setpriv sets the death signal and execs the program: a child
# with a preexec function is forked from the whole interpreter (Optuna
# loaded, several milliseconds a start), one without is started by vfork.
SETPRIV = "/usr/bin/setpriv"


def start_in(folder, command):
    """(command, cwd, pass_fds, preexec function) that start COMMAND in FOLDER
    (a safefs.Folder) so that it gets SIGTERM when the process that started it
    ends. Through setpriv, the working folder is the folder's descriptor as
    this process holds it (/proc/PID/fd/N names that very folder, as fchdir
    would); otherwise a preexec function does both."""
    fd_path = f"/proc/{os.getpid()}/fd/{folder.fd}"
    # A program that cannot be started fails in Popen, which says why.
    if os.access(SETPRIV, os.X_OK) and os.path.isfile(command[0]) and os.access(command[0], os.X_OK) \
            and os.path.isdir(fd_path):
        return [SETPRIV, "--pdeathsig", "TERM", "--"] + command, fd_path, (), None
    return command, None, (folder.fd,), _in_folder(folder, _ends_with_parent())


def run_folder(run, create=False, parent=False):
    """The run's folder (or, with PARENT, the folder that holds it) held by
    its descriptor (safefs.Folder): every folder from run.root (its sweep's
    or study's folder) down is reached without following a link. OSError
    (safefs.UnsafePath for a link) when it cannot be reached."""
    parts = os.path.relpath(run.dir, run.root).split(os.sep)
    with safefs.Folder.open(run.root) as top:
        return top.walk(parts[:-1] if parent else parts, create)


def read_summary(folder, seed):
    """The run summary in FOLDER (a safefs.Folder) as a dict, or a string saying what is wrong with it."""
    try:
        summary = safefs.loads(folder.read("summary.json"))
    except FileNotFoundError:
        return "no summary written"
    except OSError as e:
        return f"summary not readable ({safefs.describe_error(e)})"
    except ValueError as e:
        return f"summary not readable as JSON ({e})"
    return check_summary(summary, seed)


def check_summary(summary, seed):
    """SUMMARY (read from JSON) as a dict, or a string saying what is wrong with it."""
    if not isinstance(summary, dict):
        return "summary is not a JSON object"
    missing = [k for k in SUMMARY_FIELDS if k not in summary]
    if missing:
        return f"summary lacks {', '.join(missing)}"
    diverged = summary.get("diverged", False)
    if not isinstance(diverged, bool):
        return f"summary's diverged is not true or false: {diverged!r}"
    for key in ("best_loss", "table_loss", "wall_seconds"):
        value = summary[key]
        if diverged and key != "wall_seconds" and (value is None or is_number(value)):
            continue
        if not is_number(value) or not math.isfinite(value):
            return f"summary's {key} is not a finite number: {value!r}"
    if not isinstance(summary["settings"], dict) or not isinstance(summary["files"], list):
        return "summary's settings or files have the wrong type"
    if summary["seed"] != seed:
        return f"summary's seed is {summary['seed']!r}, not {seed}"
    return summary


def is_number(value):
    return not isinstance(value, bool) and isinstance(value, (int, float))


def first_error_lines(folder, name, count=ERROR_LINES):
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder.fd)
    except OSError:
        return ""
    try:
        if not stat_regular(fd):
            return ""
        text = os.read(fd, 65536).decode("utf-8", "replace")
    except OSError:
        return ""
    finally:
        os.close(fd)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return " | ".join(lines[:count])


def stat_regular(fd):
    import stat
    return stat.S_ISREG(os.fstat(fd).st_mode)


def folder_held(path):
    """Whether a program holds the lock of the output folder PATH now (a link is not followed)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)


def folder_identity(path):
    try:
        info = os.lstat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def write_record(run, record):
    with run_folder(run, create=True) as folder:
        folder.publish("run.json", json.dumps(record, indent=2) + "\n")


def _in_folder(folder, then):
    """A preexec function: the child's working folder is FOLDER (by its
    descriptor, so no link swapped in meanwhile is followed), then THEN."""
    fd = folder.fd

    def setup():
        os.fchdir(fd)
        os.close(fd)
        if then is not None:
            then()
    return setup


def run_command(program, run):
    """PROGRAM --NAME VALUE ... --seed S --output output --summary summary.json --quiet

    The paths are the run folder's own, relative to it: the program starts
    with its working folder on the run's folder as the tool holds it
    (start_in), so no link swapped in above it after the tool's walk can send
    the program's files elsewhere, and a record of this command reads the
    same wherever the folder has moved."""
    command = [program]
    for name, value in run.options:
        command += [f"--{name}", value]
    return command + ["--seed", str(run.seed), "--output", "output", "--summary", "summary.json", "--quiet"]


def in_run(run, path):
    """PATH as a run recorded it, relative to the run's folder. Folders of
    before the relative paths recorded absolute ones, of where the folder was
    then: one that runs through the run's own place in its sweep's or study's
    folder (.../runs/CONFIGURATION/seed-S/NAME) is taken as NAME, wherever
    that folder lies now; any other path is kept as it is."""
    if not isinstance(path, str) or not os.path.isabs(path):
        return path
    place = os.sep + os.path.relpath(run.dir, run.root) + os.sep
    at = path.rfind(place)
    return path[at + len(place):] if at >= 0 else path


def recorded_command(run, command):
    """A run.json's command with its --output and --summary relative to the run's folder (in_run)."""
    if not isinstance(command, list):
        return command
    command = list(command)
    for i in range(1, len(command) - 1):
        if command[i] in ("--output", "--summary"):
            command[i + 1] = in_run(run, command[i + 1])
    return command


class RunProcess:
    """A started run: the program's process with its console going to the run's folder.

    The program ends when the process that started it ends. A folder whose
    output another program still holds (a run of a sweep that was killed)
    is left alone but for the run.json that says the run failed."""

    def __init__(self, program, run, threads):
        self.run = run
        self.command = run_command(program, run)
        self.start = time.monotonic()
        self.end = None
        self.proc = None
        self.launch_error = None
        self.folder = None
        self.held = folder_held(os.path.join(run.dir, "output"))
        if self.held:
            self.launch_error = (f"not started: another program still holds {os.path.join(run.dir, 'output')} "
                                 f"(a run of an earlier sweep?)")
            return
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        folder = None
        descriptors = []
        try:
            # The run's folder is made anew; whatever was at its name (a
            # link included, which is removed, not followed) goes.
            last = os.path.basename(run.dir)
            with run_folder(run, create=True, parent=True) as parent:
                parent.remove(last)
                parent.mkdir(last)
                folder = parent.sub(last)
            info = os.fstat(folder.fd)
            self.folder = (info.st_dev, info.st_ino)
            descriptors = [folder.create("console.txt"), folder.create("stderr.txt")]
            # A session of its own: the sweep alone decides when to stop it.
            command, cwd, fds, setup = start_in(folder, self.command)
            self.proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                         stdout=descriptors[0], stderr=descriptors[1], env=env,
                                         start_new_session=True, pass_fds=fds, preexec_fn=setup)
        except OSError as e:
            self.launch_error = f"cannot start {self.command[0]}: {safefs.describe_error(e)}"
        finally:
            for fd in descriptors:
                os.close(fd)
            if folder is not None:
                folder.close()

    def poll(self):
        """The exit status when the program has ended (a launch failure counts as ended), else None."""
        if self.proc is None:
            return -1
        return self.proc.poll()

    def stop(self):
        """Ends the program and anything it started."""
        if self.proc is None or self.proc.poll() is not None:
            return
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(wait)
                return
            except subprocess.TimeoutExpired:
                pass

    def ended(self):
        """Notes the time the run was seen to end (its seconds end there)."""
        if self.end is None:
            self.end = time.monotonic()

    def finish(self):
        """Checks the ended run and records it in its run.json; returns the record."""
        status = self.poll()
        self.ended()
        seconds = self.end - self.start
        # Removed while the run went on (and perhaps made again by the program).
        vanished = self.proc is not None and folder_identity(self.run.dir) != self.folder
        folder = None
        try:
            folder = run_folder(self.run)
            summary = read_summary(folder, self.run.seed)
        except OSError as e:
            summary = f"the run's folder cannot be read: {safefs.describe_error(e)}"
        if self.launch_error:
            error = self.launch_error
        elif vanished:
            error = "the run's folder was removed while the run was going"
        elif status < 0:
            try:
                error = f"killed by signal {signal.Signals(-status).name}"
            except ValueError:
                error = f"killed by signal {-status}"
        elif status != 0:
            error = f"exit status {status}"
        elif isinstance(summary, str):
            error = summary
        else:
            error = ""
        if error and not vanished and not self.held and folder is not None:
            details = first_error_lines(folder, "stderr.txt")
            if details:
                error += ": " + details
        if folder is not None:
            folder.close()
        outcome = "failed" if error else ("diverged" if summary.get("diverged") is True else "ok")
        record = {"status": outcome, "error": error,
                  "exit_status": None if self.launch_error else status,
                  "seconds": seconds, "command": self.command, "host": os.uname().nodename}
        # Into a held folder too: the other program writes no run.json, and
        # this one has the next sweep run it again.
        try:
            write_record(self.run, record)
        except OSError as e:
            record["error"] += f" (its run.json could not be written: {safefs.describe_error(e)})"
        return record


def run_record(run):
    """The run's record and summary when it is complete (ok or diverged), else (record or None, None)."""
    try:
        with run_folder(run) as folder:
            record = safefs.loads(folder.read("run.json"))
            if isinstance(record, dict) and record.get("status") in COMPLETE:
                summary = read_summary(folder, run.seed)
    except (OSError, ValueError):
        return None, None
    if not isinstance(record, dict):
        return None, None
    if "command" in record:
        record["command"] = recorded_command(run, record["command"])
    if record.get("status") not in COMPLETE:
        return record, None
    if isinstance(summary, str):
        return dict(record, status="failed", error=summary), None
    if (summary.get("diverged") is True) != (record["status"] == "diverged"):
        return dict(record, status="failed", error="run.json and summary.json disagree on divergence"), None
    return record, summary


def execute_run(program, run, threads):
    """Runs one run of PROGRAM to its end and records it (the whole of a Slurm task)."""
    Stop.deferring = True
    try:
        Stop.check()
        process = RunProcess(program, run, threads)
        try:
            while process.poll() is None:
                time.sleep(0.05)
                Stop.check()
        except KeyboardInterrupt:
            process.stop()
            raise
        return process.finish()
    finally:
        Stop.deferring = False


# --- Progress ---------------------------------------------------------------------

def clock_text(seconds):
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    return f"{h}:{rest // 60:02d}:{rest % 60:02d}" if h else f"{rest // 60}:{rest % 60:02d}"


class Progress:
    """Runs done of the total on standard error: one rewritten line on a terminal, a line per run otherwise."""

    def __init__(self, total, done, stream=sys.stderr):
        self.total = total
        self.done = done
        self.before = done
        self.failures = 0
        self.diverged = 0
        self.start = time.monotonic()
        self.stream = stream
        self.tty = stream.isatty()

    def status(self):
        elapsed = time.monotonic() - self.start
        text = f"{self.done}/{self.total} runs, {self.failures} failed"
        if self.diverged:
            text += f", {self.diverged} diverged"
        text += f", {clock_text(elapsed)} elapsed"
        fresh = self.done - self.before
        if fresh and self.done < self.total:
            text += f", ~{clock_text(elapsed / fresh * (self.total - self.done))} left"
        return text

    def finished(self, run, record):
        self.done += 1
        status = record["status"]
        if status == "failed":
            self.failures += 1
        elif status == "diverged":
            self.diverged += 1
        if self.tty:
            if status == "failed":
                self.stream.write(f"\r\033[K{PROGRAM_NAME}: FAILED {run.label()}: {record['error']}\n")
            self.stream.write(f"\r\033[K{self.status()}")
        else:
            outcome = f"FAILED: {record['error']}" if status == "failed" else status
            self.stream.write(f"{PROGRAM_NAME}: [{self.done}/{self.total}] {run.label()}: {outcome}"
                              f" ({record['seconds']:.1f} s)\n")
        self.stream.flush()

    def say(self, text):
        """A line of its own between the progress lines."""
        self.stream.write(("\r\033[K" if self.tty else "") + f"{PROGRAM_NAME}: {text}\n")
        self.show()

    def show(self):
        if self.tty:
            self.stream.write(f"\r\033[K{self.status()}")
        self.stream.flush()

    def close(self):
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


# --- What a run left ----------------------------------------------------------------

def read_epoch_log(run, summary):
    """The run's epoch loss log as [(epochs, [loss of rank 0, 1, ...])], one a
    stage from stage 0, a loss that is not finite as None; None when the
    summary names no such file or it cannot be read as one."""
    paths = [p for p in summary.get("files", []) if isinstance(p, str) and p.endswith("_epoch.txt")]
    if not paths:
        return None
    # The run's files are in its folder's output/: read there, by name, without following a link.
    folder, name = os.path.split(os.path.normpath(in_run(run, paths[0])))
    if folder != "output":
        return None
    try:
        with run_folder(run) as top, top.sub("output") as output:
            lines = output.read(name).split(b"\n")
    except (OSError, ValueError):
        return None
    log = []
    for line in lines:
        fields = line.split()
        if not fields or fields[0].startswith(b"#"):
            continue
        if len(fields) < 2:
            return None
        try:
            epochs = int(fields[0])
            losses = [float(field) for field in fields[1:]]
        except ValueError:
            return None
        log.append((epochs, [v if math.isfinite(v) else None for v in losses]))
    return log or None
