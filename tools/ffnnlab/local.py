"""Running a sweep's runs on this machine, JOBS programs at once."""
import time

from .runs import RunProcess, Stop


def run_local(program, runs, jobs, progress, threads=1):
    """Runs RUNS (definition.Run) of PROGRAM to their end, JOBS at once with
    THREADS threads each, reporting each to PROGRESS (progress.finished(run, record)).

    Ctrl-C or SIGTERM (with runs.install_stop_handlers) stops the running
    programs and raises KeyboardInterrupt; what is complete stays, the
    stopped runs have no run.json and are run again by the next sweep."""
    queue = list(runs)
    running = []
    shown = time.monotonic()
    Stop.deferring = True
    try:
        while queue or running:
            Stop.check()
            while queue and len(running) < jobs:
                running.append(RunProcess(program, queue.pop(0), threads))
            time.sleep(0.02)
            Stop.check()
            for process in [p for p in running if p.poll() is not None]:
                running.remove(process)
                progress.finished(process.run, process.finish())
            if time.monotonic() - shown >= 1:
                progress.show()
                shown = time.monotonic()
    except KeyboardInterrupt:
        for process in running:
            process.stop()
        raise
    finally:
        Stop.deferring = False
