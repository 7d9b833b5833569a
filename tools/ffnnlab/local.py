"""Running a sweep's runs on this machine, JOBS programs at once."""
import heapq
import itertools
import os
import queue
import selectors
import signal
import threading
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


class Workers:
    """JOBS threads that each take a run, start its program, wait for its
    end and check and record it (RunProcess), then hand (process, record)
    back through DONE and wake the caller's Ends through a pipe: the caller
    only decides what runs next. The syscalls of a start, a wait and a
    record let go of the interpreter's lock, so the threads overlap there.

    stop() stops every program started and not yet ended; a run stopped
    so, or one taken once stop() began, is handed back with no record and
    leaves no run.json. A run that ended before stop() is recorded as usual."""

    def __init__(self, program, threads, jobs, ends):
        self.program, self.threads = program, threads
        self.todo = queue.SimpleQueue()
        self.done = queue.SimpleQueue()
        self.lock = threading.Lock()
        self.live = set()
        self.stopping = False
        self.reader, self.writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        ends.selector.register(self.reader, selectors.EVENT_READ, None)
        self.pool = [threading.Thread(target=self.work, daemon=True) for _ in range(jobs)]
        for thread in self.pool:
            thread.start()

    def work(self):
        while True:
            run = self.todo.get()
            if run is None:
                return
            try:
                record = self.go(run)
            except BaseException as e:  # raised again in the caller's thread
                record = e
            self.done.put((run, record))
            try:
                os.write(self.writer, b"x")
            except OSError:
                pass

    def go(self, run):
        """RUN started, waited for and recorded: its record, or None when stopped."""
        with self.lock:
            if self.stopping:
                return None
        process = RunProcess(self.program, run, self.threads)
        with self.lock:
            stopping = self.stopping
            if not stopping:
                self.live.add(process)
        if stopping:
            process.stop()
            return None
        if process.proc is not None:
            process.proc.wait()
        process.ended()
        with self.lock:
            self.live.discard(process)
            if self.stopping:
                return None
        return process.finish()

    def ended(self):
        """The [(run, record)] handed back since the last call."""
        try:
            while os.read(self.reader, 512):
                pass
        except BlockingIOError:
            pass
        ended = []
        while True:
            try:
                ended.append(self.done.get_nowait())
            except queue.Empty:
                return ended

    def stop(self):
        with self.lock:
            self.stopping = True
            live = list(self.live)
        for process in live:
            process.stop()

    def close(self):
        for _ in self.pool:
            self.todo.put(None)
        for thread in self.pool:
            thread.join()
        os.close(self.reader)
        os.close(self.writer)


def run_local(program, runs, jobs, progress, threads=1, more=None):
    """Runs RUNS (definition.Run) of PROGRAM to their end, JOBS at once with
    THREADS threads each, reporting each to PROGRESS (progress.finished(run, record)).

    With MORE, RUNS are (rank, run) pairs, and more(ended) is called with
    the [(run, record)] of the runs that ended together, once they are
    recorded: it returns the (rank, run) pairs that are ready to go then
    (runs that waited for them). Of the runs waiting, the
    one of lowest rank starts first, then the one queued first; the loop ends
    when none is left running or waiting. Each run is started, waited for
    and recorded by a thread of its own (Workers); this thread decides.

    Ctrl-C or SIGTERM (with runs.install_stop_handlers) stops the running
    programs and raises KeyboardInterrupt; what is complete stays, the
    stopped runs have no run.json and are run again by the next sweep."""
    waiting = []  # a heap of (rank, order queued, run)
    count = itertools.count()

    def add(ranked):
        for rank, run in ranked:
            heapq.heappush(waiting, (rank, next(count), run))

    add(runs if more is not None else ((0, run) for run in runs))
    going = 0
    shown = time.monotonic()
    ends = Ends()
    Stop.deferring = True
    workers = Workers(program, threads, jobs, ends)

    def start_more():
        nonlocal going
        while waiting and going < jobs and not Stop.requested:
            workers.todo.put(heapq.heappop(waiting)[2])
            going += 1

    try:
        while waiting or going:
            Stop.check()
            start_more()
            ends.wait(shown + SHOW_EVERY - time.monotonic())
            finished = workers.ended()
            going -= len(finished)
            for _, record in finished:
                if isinstance(record, BaseException):
                    raise record
            start_more()
            for item in finished:
                progress.finished(*item)
            if more is not None and finished:
                add(more(finished))
                start_more()
            Stop.check()
            if time.monotonic() - shown >= SHOW_EVERY:
                progress.show()
                shown = time.monotonic()
    except BaseException:
        workers.stop()
        raise
    finally:
        workers.close()
        Stop.deferring = False
        ends.close()
