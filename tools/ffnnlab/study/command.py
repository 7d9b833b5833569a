"""What tools/study calls: `study run` (a study from its definition to its
report, continued where it stopped), `study report`, `study compare` (two
studies side by side), `study configs` (a study's settings for a sweep) and
`study run-one` (a Slurm task), with the progress they show on standard error."""
import copy
import json
import math
import os
import stat
import sys
import time

from .. import deffile, safefs, testhook
from ..definition import UsageError, lock_folder
from ..runs import Stop, clock_text
from . import compare, configs, growth, pruned, report, rounds, schedule
from .definition import (OBJECTIVES, PROGRAM_NAME, RUN_OPTIONS, SAMPLERS, definition_options, grown_definition,
                         load_definition, make_definition, plural, same_study, seeds_of)
from .runs import TIMED_RUN_SECONDS, Timing, dry_run_check, run_one

__all__ = ["UsageError", "PROGRAM_NAME", "SAMPLERS", "OBJECTIVES", "PRUNERS", "command_run", "command_report",
           "command_compare", "command_configs", "command_definition", "run_one"]
PRUNERS = pruned.PRUNERS


def tuner(definition):
    """The module whose run_counts, flows and collect the study takes."""
    return pruned if pruned.is_pruned(definition) else rounds


class Progress:
    """The study's progress on standard error: a live line on a terminal (round,
    runs done of all, time left), otherwise one line at the end of each round."""

    def __init__(self, total, done, rounds, stream=sys.stderr):
        self.total, self.done, self.before, self.rounds = total, done, done, rounds
        self.round, self.label = 0, ""
        self.errors = []  # "run: error" of every failed run, in the order they ended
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

    def credit(self, count):
        """COUNT runs complete before, found only now (kept by a grown study): done, not run now."""
        self.done += count
        self.before += count

    def begin(self, label):
        self.label = label
        self.show()

    def finished(self, run, record):
        self.done += 1
        if record["status"] == "failed":
            self.errors.append(f"{run.label()}: {record['error']}")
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


def write_definition(out, definition):
    with safefs.Folder.open(out) as folder:
        folder.publish("study.json", json.dumps(definition, indent=2) + "\n")


def run_options(args, out):
    """ARGS with the options the command line leaves out taken from
    --definition FILE, else (when the command line gives no option of the
    definition, only OUT: a study to go on with) from OUT/study.json, else
    their defaults."""
    if args.definition is not None:
        values, source = deffile.read_file(args.definition, RUN_OPTIONS), f"or in {args.definition}"
    elif not deffile.definition_given(args, RUN_OPTIONS) and os.path.lexists(os.path.join(out, "study.json")):
        kept = definition_options(load_definition(out))
        values = deffile.values_of(kept, RUN_OPTIONS, os.path.join(out, "study.json"))
        source = f"or in {out}/study.json"
    else:
        values, source = {}, "or in --definition FILE" + (
            f"; given any option of the definition, the command line is all of it: 'tools/study definition "
            f"{out}' writes the study's as a file to change" if os.path.lexists(os.path.join(out, "study.json"))
            else f"; {out} holds no study to go on with")
    if args.targets is not None or args.targets_from is not None:
        # One of them on the command line replaces the file's targets, however given.
        values = {k: v for k, v in values.items() if k not in ("targets", "targets_from")}
    return deffile.merge(args, values, RUN_OPTIONS, source)


# --studies auto: the first count of studies, and how many each step adds.
AUTO_FIRST = 3
AUTO_BATCH = 2


def auto_counts(first, maximum):
    """The counts of studies --studies auto runs through, in order: FIRST
    (at least AUTO_FIRST, at most MAXIMUM), then AUTO_BATCH more at a time,
    ending at MAXIMUM."""
    count = max(first, min(AUTO_FIRST, maximum))
    counts = [count]
    while count < maximum:
        count = min(maximum, count + AUTO_BATCH)
        counts.append(count)
    return counts


def command_run(args):
    rounds.preload()
    out = os.path.abspath(args.out)
    if args.studies == "auto":
        return command_run_auto(args, out)
    if getattr(args, "max_studies", None) is not None:
        raise UsageError("--max-studies needs --studies auto")
    run_options(args, out)
    return command_run_fixed(args, out)


def command_run_auto(args, out):
    """--studies auto --max-studies N: the study run with AUTO_FIRST studies,
    then grown by AUTO_BATCH at a time, until every adjacent pair of its
    rankings (both scores) is resolved (analysis.open_pairs) or N studies
    have run. The decision at each count rests on that count's results
    alone, so any --jobs, and a run stopped and started again with the same
    command, end at the same study (a study kept in OUT starts it from its
    own count)."""
    from . import analysis
    maximum = args.max_studies
    if maximum is None:
        raise UsageError("--studies auto needs --max-studies N")
    if maximum < 1:
        raise UsageError(f"--max-studies {maximum}: expected at least 1")
    if args.pruner not in (None, "none"):
        raise UsageError("--studies auto: a pruned study does not grow; give --studies S")
    first = 1
    if os.path.lexists(os.path.join(out, "study.json")):
        first = load_definition(out).get("studies", 1)
    for count in auto_counts(first, maximum):
        step = copy.copy(args)
        step.studies = count
        run_options(step, out)
        status = command_run_fixed(step, out)
        if status != 0:
            return status
        definition = load_definition(out)
        with rounds.database_errors(out):
            _, studies, _ = growth.open_studies(out, definition)
            _, finals = tuner(definition).collect(out, definition, studies)
        result = analysis.analyse(definition, finals, resamples=0, floor=not args.no_loss_floor)
        still = analysis.open_pairs(result)
        if not still:
            print(f"{PROGRAM_NAME}: --studies auto: every adjacent pair of the rankings is resolved at "
                  f"{count} studies", file=sys.stderr)
            return 0
        if count >= maximum:
            shown = "; ".join(f"{key}: rule {a} against rule {b}" for key, a, b in still)
            print(f"{PROGRAM_NAME}: --studies auto: {count} studies (--max-studies {maximum}) leave open {shown}",
                  file=sys.stderr)
            return 0
        print(f"{PROGRAM_NAME}: --studies auto: {len(still)} adjacent pairs open at {count} studies; "
              f"growing", file=sys.stderr)
    return 0


def command_run_fixed(args, out):
    definition = make_definition(args)
    definition.update(pruned.definition_keys(args, definition))
    dry_run_check(definition)
    # A new study has runs to make: its plan's timed run goes at once, beside
    # the set-up. A kept one is timed once its runs are counted, if some remain.
    timing = None if os.path.lexists(os.path.join(out, "study.json")) else Timing(definition)
    try:
        return begin_study(args, definition, out, timing)
    finally:
        if timing is not None:
            timing.close()


def begin_study(args, definition, out, timing):
    kept = grown = None
    if os.path.lexists(os.path.join(out, "study.json")):
        kept = load_definition(out)
        if not same_study(kept, definition):
            grown, changes = grown_definition(kept, definition, out)
            if pruned.is_pruned(kept):
                # Its rounds' decisions would be asked again over other trials.
                raise UsageError(f"{out} holds a pruned study, and a pruned study does not grow: use another "
                                 f"folder, or delete {out} first")
    safefs.make_folder(out)
    lock = lock_study(out)
    if grown is not None:
        print(f"{PROGRAM_NAME}: the study grows: {changes}; its rounds are asked again, every run of the "
              f"same settings and seed kept", file=sys.stderr)
    with rounds.database_errors(out):
        return run_study(args, out, kept or definition, kept is None, lock, grown, timing)


def remove_database(out):
    """Removes OUT/study.db and its journal (regular files only)."""
    with safefs.Folder.open(out) as folder:
        for name in (rounds.DATABASE, rounds.DATABASE + "-journal"):
            info = folder.lstat(name)
            if info is not None and stat.S_ISREG(info.st_mode):
                folder.remove(name)


def run_study(args, out, definition, new, lock, grown=None, timing=None):
    # The database and the identity study.json records of it are written
    # together: Ctrl-C and SIGTERM wait until both are.
    unrecorded = "database" not in definition
    if new and rounds.half_created(out, definition):
        # A new study stopped after it began its database and before study.json named it: begun again.
        print(f"{PROGRAM_NAME}: {os.path.join(out, rounds.DATABASE)}: a study begun and stopped before its "
              f"study.json was written; it is begun again", file=sys.stderr)
        remove_database(out)
    with safefs.Folder.open(out) as folder:
        making = new and folder.lstat(rounds.DATABASE) is None
    Stop.deferring = True
    try:
        optuna, studies, rebuild = growth.open_studies(out, definition, create=new, record=True, grown=grown)
        testhook.point("database")
        if grown is not None:
            definition = load_definition(out)
        elif unrecorded:
            write_definition(out, definition)
    except BaseException:
        if making:
            # The database this run began (a full disk?) would be refused by the next run, as no
            # study.json names it: it goes.
            remove_database(out)
        raise
    finally:
        Stop.deferring = False
    Stop.check()
    K, R = definition["trials"], definition["round"]
    round_count = math.ceil(K / R)
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    total, done = tuner(definition).run_counts(out, definition, studies)
    # A grown study's runs of before that it has not asked again yet: kept where it asks the same again.
    before = max(growth.complete_on_disk(out) - done, 0) if rebuild is not None else 0
    left = pruned.work_left(out, definition, studies) if pruned.is_pruned(definition) else total - done
    if done >= total:
        seconds = 0.0
    else:
        if timing is None:
            timing = Timing(definition)
        try:
            seconds = timing.seconds()
        finally:
            timing.close()
    jobs = args.jobs or (None if args.slurm else os.cpu_count() or 1)
    where = (f"{' on Slurm with ' + str(jobs) + ' at once' if args.slurm and jobs else ''}"
             f"{' on ' + str(jobs) + ' jobs' if not args.slurm else ''}")
    if done >= total:
        timing = ""
    elif seconds is None:
        timing = f"; one run takes more than {TIMED_RUN_SECONDS} s (its timing was stopped there)"
    else:
        timing = f"; one run takes {seconds:.2f} s, the rest about {clock_text(seconds * left / (jobs or 1))}"
        timing += where
    S = definition["studies"]
    rounds_text = (pruned.rounds_text(definition) if pruned.is_pruned(definition)
                   else f"{plural(round_count, 'round')} of up to {R}")
    kept = (f", {plural(before, 'more run')} of before on disk (kept where the grown study asks the same "
            f"settings and seed again, else set aside)" if before else "")
    print(f"{PROGRAM_NAME}: {plural(len(studies), 'study', 'studies')} "
          f"({plural(len(definition['problems']), 'problem')} x "
          f"{plural(len(definition['rules']), 'rule')}{f' x {S} studies' if S > 1 else ''}), "
          f"{plural(K, 'trial')} each in {rounds_text}; "
          f"{plural(len(tuning), 'tuning seed')}, {plural(len(final), 'final seed')}; {plural(total, 'run')}, "
          f"{done} complete already{kept}" + timing, file=sys.stderr)
    progress = Progress(total, done, round_count)
    if rebuild is not None:
        progress.counted_finals = rounds.counted_finals(definition, studies)
    start = time.monotonic()
    try:
        # A grown study's final runs wait for its rebuilt database to be published.
        flows = tuner(definition).flows(out, definition, optuna, studies, progress, finals=rebuild is None)
        schedule.run_flows(out, definition, studies, flows, args, progress)
        if rebuild is not None:
            studies = rebuild.publish()
            rounds.run_final_runs(out, definition, studies, args, progress)
    except KeyboardInterrupt:
        progress.close()
        print(f"{PROGRAM_NAME}: interrupted; run the same command again to continue the study", file=sys.stderr)
        return 130
    finally:
        report.add_wall_time(out, time.monotonic() - start)
    failures = write_report(out, definition, studies, not args.no_loss_floor)
    lock.close()
    print(f"{PROGRAM_NAME}: done; tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0


def command_report(args):
    out = os.path.abspath(args.out)
    definition = load_definition(out)
    with rounds.database_errors(out):
        _, studies, _ = growth.open_studies(out, definition)
        failures = write_report(out, definition, studies, not args.no_loss_floor)
    print(f"{PROGRAM_NAME}: tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0


def write_report(out, definition, studies, floor=True):
    """Writes every table, plot and the page (the losses floored unless not
    FLOOR, --no-loss-floor); returns the number of failed runs."""
    trials, finals = tuner(definition).collect(out, definition, studies)
    return report.report(out, definition, trials, finals, floor=floor)


def finished_study(folder):
    """(definition, final runs) of the study in FOLDER, as rounds.collect gathers them."""
    definition = load_definition(folder)
    with rounds.database_errors(folder):
        _, studies, _ = growth.open_studies(folder, definition)
        return definition, rounds.collect(folder, definition, studies)[1]


def study_folder(path, what):
    """PATH as an absolute folder that holds a study, else UsageError naming WHAT."""
    folder = os.path.abspath(path)
    if not os.path.isfile(os.path.join(folder, "study.json")):
        raise UsageError(f"{what} {path}: not a study's folder (no study.json)")
    return folder


def command_compare(args):
    a, b = study_folder(args.a, "A"), study_folder(args.b, "B")
    out, note = compare.compare(a, b, os.path.abspath(args.out) if args.out else None, finished_study,
                                floor=not args.no_loss_floor)
    print(f"{PROGRAM_NAME}: {out}/compare.md, compare.csv, compare.html" + (f"; {note}" if note else ""),
          file=sys.stderr)
    return 0


def command_configs(args):
    out = study_folder(args.out, "OUT")
    definition, finals = finished_study(out)
    configs.check_finished(out, finals)
    lines = configs.configuration_lines(out, definition, finals, args.kind)
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


def command_definition(args):
    """Prints OUT's study.json as a definition file for `study run --definition`."""
    out = study_folder(args.out, "OUT")
    options = definition_options(load_definition(out))
    sys.stdout.write(deffile.dumps(options, "A study's definition: 'tools/study run OUT --definition FILE'\n"
                                            "runs it (an option given there wins over the file's)."))
    return 0
