"""Running a sweep's runs on this machine, JOBS programs at once."""
import heapq
import itertools
import os
import selectors
import signal
import time

from .runs import RunProcess, Stop

# How often the progress line is redrawn while nothing ends, in seconds.
SHOW_EVERY = 1.0
# Where a child's end cannot be waited for (no pidfd), how often it is polled.
POLL_EVERY = 0.02


class Ends:
    """Waits for the end of any of the started runs, or for a signal.

    Each program's process is watched through a pidfd (Linux 5.3 and later),
    which becomes readable when the process ends; a signal (Ctrl-C, SIGTERM)
    wakes the wait through the interpreter's wakeup fd, so Stop is checked at
    once. Without pidfds the runs are polled every POLL_EVERY seconds."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.unwatched = []  # ended at launch, or without a pidfd
        self.wakeup = None
        self.old_wakeup = -1
        try:
            reader, writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return
        try:
            self.old_wakeup = signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
        except ValueError:  # not the main thread: no signal comes here
            os.close(reader)
            os.close(writer)
            return
        self.wakeup = (reader, writer)
        self.selector.register(reader, selectors.EVENT_READ, None)

    def watch(self, process):
        fd = None
        if process.proc is not None and hasattr(os, "pidfd_open"):
            try:
                fd = os.pidfd_open(process.proc.pid)
            except OSError:
                fd = None
        if fd is None:
            self.unwatched.append(process)
        else:
            self.selector.register(fd, selectors.EVENT_READ, process)

    def wait(self, timeout):
        """The watched processes that have ended, after at most TIMEOUT seconds."""
        if self.unwatched:
            timeout = min(timeout, POLL_EVERY)
        ended = []
        for key, _ in self.selector.select(max(0.0, timeout)):
            if key.data is None:
                try:
                    while os.read(key.fd, 512):
                        pass
                except BlockingIOError:
                    pass
                continue
            self.selector.unregister(key.fd)
            os.close(key.fd)
            ended.append(key.data)
        for process in [p for p in self.unwatched if p.poll() is not None]:
            self.unwatched.remove(process)
            ended.append(process)
        return ended

    def close(self):
        for key in list(self.selector.get_map().values()):
            if key.data is not None:
                os.close(key.fd)
        self.selector.close()
        if self.wakeup is not None:
            signal.set_wakeup_fd(self.old_wakeup)
            for fd in self.wakeup:
                os.close(fd)


def run_local(program, runs, jobs, progress, threads=1, more=None):
    """Runs RUNS (definition.Run) of PROGRAM to their end, JOBS at once with
    THREADS threads each, reporting each to PROGRESS (progress.finished(run, record)).

    With MORE, RUNS are (rank, run) pairs, and more(ended) is called with
    the [(run, record)] of the runs that ended together, once they are
    recorded: it returns the (rank, run) pairs that are ready to go then
    (runs that waited for them). Of the runs waiting, the
    one of lowest rank starts first, then the one queued first; the loop ends
    when none is left running or waiting.

    Ctrl-C or SIGTERM (with runs.install_stop_handlers) stops the running
    programs and raises KeyboardInterrupt; what is complete stays, the
    stopped runs have no run.json and are run again by the next sweep."""
    queue = []  # a heap of (rank, order queued, run)
    count = itertools.count()

    def add(ranked):
        for rank, run in ranked:
            heapq.heappush(queue, (rank, next(count), run))

    add(runs if more is not None else ((0, run) for run in runs))
    running = []
    shown = time.monotonic()
    ends = Ends()
    Stop.deferring = True
    def start_more():
        while queue and len(running) < jobs and not Stop.requested:
            process = RunProcess(program, heapq.heappop(queue)[2], threads)
            running.append(process)
            ends.watch(process)

    try:
        while queue or running:
            Stop.check()
            start_more()
            ended = ends.wait(shown + SHOW_EVERY - time.monotonic())
            for process in ended:
                process.ended()
                running.remove(process)
            # The next runs start before the ended ones are checked and
            # recorded, so that their run.json is written while they go.
            start_more()
            finished = []
            for process in ended:
                finished.append((process.run, process.finish()))
                progress.finished(*finished[-1])
            if more is not None and finished:
                add(more(finished))
                start_more()
            Stop.check()
            if time.monotonic() - shown >= SHOW_EVERY:
                progress.show()
                shown = time.monotonic()
    except BaseException:
        for process in running:
            process.stop()
        raise
    finally:
        Stop.deferring = False
        ends.close()
