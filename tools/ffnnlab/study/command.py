"""What tools/study calls: `study run` (a study from its definition to its
report, continued where it stopped), `study report` and `study run-one` (a
Slurm task), with the progress they show on standard error."""
import json
import math
import os
import sys
import time

from ..definition import UsageError, lock_folder, write_whole
from ..runs import clock_text
from . import pruned, report, rounds
from .definition import PROGRAM_NAME, SAMPLERS, describe_definition, load_definition, make_definition, seeds_of
from .runs import dry_run_check, run_one, timed_run

__all__ = ["UsageError", "PROGRAM_NAME", "SAMPLERS", "PRUNERS", "command_run", "command_report", "run_one"]
PRUNERS = pruned.PRUNERS


def tuner(definition):
    """The module whose run_counts, run_rounds and collect the study takes."""
    return pruned if pruned.is_pruned(definition) else rounds


class Progress:
    """The study's progress on standard error: a live line on a terminal (round,
    runs done of all, time left), otherwise one line at the end of each round."""

    def __init__(self, total, done, rounds, stream=sys.stderr):
        self.total, self.done, self.before, self.rounds = total, done, done, rounds
        self.round, self.label = 0, ""
        self.start = time.monotonic()
        self.stream = stream
        self.tty = stream.isatty()

    def status(self):
        elapsed = time.monotonic() - self.start
        clock = clock_text
        text = f"{self.label}: {self.done}/{self.total} runs, {clock(elapsed)} elapsed"
        fresh = self.done - self.before
        if fresh and self.done < self.total:
            text += f", ~{clock(elapsed / fresh * (self.total - self.done))} left"
        return text

    def begin(self, label):
        self.label = label
        self.show()

    def finished(self, run, record):
        self.done += 1
        if self.tty:
            self.show()

    def show(self):
        if self.tty:
            self.stream.write(f"\r\033[K{PROGRAM_NAME}: {self.status()}")
            self.stream.flush()

    def say(self, text):
        """A line of its own between the progress lines."""
        self.stream.write(("\r\033[K" if self.tty else "") + f"{PROGRAM_NAME}: {text}\n")
        self.show()

    def end(self, note=""):
        if self.tty:
            self.stream.write("\r\033[K")
        self.stream.write(f"{PROGRAM_NAME}: {self.status()}{note}\n")
        self.stream.flush()

    def close(self):
        if self.tty:
            self.stream.write("\r\033[K")
            self.stream.flush()


def lock_study(out):
    """Keeps a second 'study run' out of OUT while this one runs."""
    return lock_folder(out, ".study.lock", "study")


def command_run(args):
    definition = make_definition(args)
    definition.update(pruned.definition_keys(args, definition))
    out = os.path.abspath(args.out)
    dry_run_check(definition)
    path = os.path.join(out, "study.json")
    if os.path.exists(path):
        kept = load_definition(out)
        if kept != definition:
            raise UsageError(f"{out} holds another study ({describe_definition(kept)}); this one is "
                             f"{describe_definition(definition)}. Use another folder, or delete {out} first")
    os.makedirs(out, exist_ok=True)
    lock = lock_study(out)
    if not os.path.exists(path):
        write_whole(path, json.dumps(definition, indent=2) + "\n")
    optuna, studies = rounds.open_studies(out, definition)
    K, R = definition["trials"], definition["round"]
    round_count = math.ceil(K / R)
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    total, done = tuner(definition).run_counts(out, definition, studies)
    seconds = timed_run(definition) if done < total else 0.0
    jobs = args.jobs or (None if args.slurm else os.cpu_count() or 1)
    estimate = seconds * (total - done) / (jobs or 1)
    print(f"{PROGRAM_NAME}: {len(studies)} studies ({len(definition['problems'])} problems x "
          f"{len(definition['rules'])} rules), {K} trials each in "
          f"{pruned.rounds_text(definition) if pruned.is_pruned(definition) else f'{round_count} rounds of up to {R}'}; "
          f"{len(tuning)} tuning seeds, {len(final)} final seeds; {total} runs, {done} complete already"
          + (f"; one run takes {seconds:.2f} s, the rest about {clock_text(estimate)}"
             f"{' on Slurm with ' + str(jobs) + ' at once' if args.slurm and jobs else ''}"
             f"{' on ' + str(jobs) + ' jobs' if not args.slurm else ''}" if done < total else ""),
          file=sys.stderr)
    progress = Progress(total, done, round_count)
    try:
        tuner(definition).run_rounds(out, definition, optuna, studies, args, progress)
        rounds.run_final_runs(out, definition, studies, args, progress)
    except KeyboardInterrupt:
        progress.close()
        print(f"{PROGRAM_NAME}: interrupted; run the same command again to continue the study", file=sys.stderr)
        return 130
    failures = write_report(out, definition, studies)
    lock.close()
    print(f"{PROGRAM_NAME}: done; tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0


def command_report(args):
    out = os.path.abspath(args.out)
    definition = load_definition(out)
    _, studies = rounds.open_studies(out, definition)
    failures = write_report(out, definition, studies)
    print(f"{PROGRAM_NAME}: tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0


def write_report(out, definition, studies):
    """Writes every table, plot and the page; returns the number of failed runs."""
    trials, finals = tuner(definition).collect(out, definition, studies)
    return report.report(out, definition, trials, finals)
