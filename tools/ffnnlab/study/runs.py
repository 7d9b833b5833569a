"""The study's runs: one program run of a trial or a final run (Run), what a
finished run left (run_result), the epochs it trained (run_epochs), running
a set of them locally or as one Slurm array (run_all), one Slurm task
(run_one), and the checks and timing before a study starts.

A run's folder is OUT/runs/PROBLEM/rule-R/PART/seed-S for study 1 and
OUT/runs/PROBLEM/rule-R/study-N/PART/seed-S for study N > 1, PART being
trial-T, tuned or default; a rule's default runs are shared by its studies
and always lie in study 1's folders."""
import json
import math
import os
import subprocess
import sys
import threading
import time

from .. import safefs
from ..definition import UsageError, dry_run
from ..local import run_local
from ..runs import run_command, run_folder, run_record, start_in
from ..slurm import log_task, read_task_list, run_slurm, run_task, task_program
from .definition import (KINDS, PROGRAM_NAME, load_definition, problem_target, recorded_inputs, rule_option,
                         searched_option, seeds_of, value_text)

# tools/study, which the Slurm tasks run (run-one).
# Where runs the study no longer has are kept (set_aside).
ASIDE = "aside"
STUDY_COMMAND = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                             "study")


def run_index(definition, problem, rule, part, seed, study=1):
    """A run's number among all runs the study can have: the tuning runs study
    by study (problems, then rules, then the studies of each), trial by trial,
    seed by seed; then the final runs, study by study, tuned before default
    (a rule's defaults at its first study's place). The Slurm tasks name
    their runs by it."""
    rules, K, S = definition["rules"], definition["trials"], definition["studies"]
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    s = (definition["problems"].index(problem) * len(rules) + rules.index(rule)) * S + study - 1
    if part.startswith("trial-"):
        return (s * K + int(part[6:])) * len(tuning) + tuning.index(seed)
    if part in KINDS:
        studies = len(definition["problems"]) * len(rules) * S
        if part == "default":
            s -= study - 1
        return studies * K * len(tuning) + (s * len(KINDS) + KINDS.index(part)) * len(final) + final.index(seed)
    return -1


def run_epochs(summary):
    """The epochs a run trained, as the program counts them (per network, as
    --delta-iterations and the epochs to target do; every network of the
    ensemble trains them side by side): delta_iterations in each stage after
    stage 0 (stage 0 trains nothing), so stages x delta_iterations. None
    without a summary or those settings (a failed run; count its time from its
    record's "seconds")."""
    settings = (summary or {}).get("settings")
    if not isinstance(settings, dict):
        return None
    values = [settings.get(k) for k in ("stages", "delta_iterations")]
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in values):
        return None
    return values[0] * values[1]


class Run:
    """One program run of the study: its options (in order), seed and folder."""

    def __init__(self, out, definition, problem, rule, part, seed, params=(), study=1):
        if part == "default":
            study = 1
        self.problem, self.rule, self.part, self.seed, self.study = problem, rule, part, seed, study
        self.index = run_index(definition, problem, rule, part, seed, study)
        self.options = [("target", problem_target(definition, problem)), ("rule", rule_option(definition, rule))]
        self.options += [(s["name"], s["value"]) for s in definition["set"]]
        self.options += [searched_option(definition, rule, name, value_text(v)) for name, v in params]
        folder = [part] if study == 1 else [f"study-{study}", part]
        self.dir = os.path.join(out, "runs", problem, f"rule-{rule}", *folder, f"seed-{seed}")
        # Every folder from the study's down to the run's is reached without following a link.
        self.root = out

    def label(self):
        study = f" study {self.study}" if self.study > 1 else ""
        return f"{self.problem} rule {self.rule}{study} {self.part} seed {self.seed}"

    def command(self, program):
        return run_command(program, self)

    def task(self):
        """How a Slurm task list names the run: its index in OUT/slurm/runs.json."""
        return str(self.index)


def finite_loss(value):
    """Whether VALUE is a loss as the study takes one: a finite number >= 0."""
    return (not isinstance(value, bool) and isinstance(value, (int, float)) and math.isfinite(value)
            and value >= 0)


def summary_problem(summary, diverged):
    """What is wrong with a run summary for the study (beyond the sweep's own
    checks), or None: the settings' delta_iterations a whole number >= 1,
    stage_best_losses a list of one loss or null a stage (stages + 1 of them
    when the settings give stages), every loss finite and >= 0, and the
    best_loss of a run that did not diverge a finite number >= 0."""
    delta = summary["settings"].get("delta_iterations")
    if type(delta) is not int or delta < 1:
        return f"summary's settings.delta_iterations is not a whole number >= 1: {delta!r}"
    stages = summary.get("stage_best_losses")
    if not isinstance(stages, list) or not stages:
        return f"summary's stage_best_losses is not a list of losses: {stages!r:.60}"
    count = summary["settings"].get("stages")
    if type(count) is int and len(stages) != count + 1:
        return f"summary's stage_best_losses has {len(stages)} losses for {count} stages (one a stage from 0)"
    bad = next((v for v in stages if v is not None and not finite_loss(v)), None)
    if bad is not None:
        return f"summary's stage_best_losses holds {bad!r:.60}, not a finite loss >= 0"
    if not diverged and not finite_loss(summary["best_loss"]):
        return f"summary's best_loss is not a finite loss >= 0: {summary['best_loss']!r}"
    return None


def run_result(run, program):
    """(status, summary or None, record) of a finished run whose record is of
    its command: status "ok", "diverged" or "failed" (a summary of a shape the
    study cannot read is a failed run); None when it is still to run."""
    record, summary = run_record(run)
    if record is None or record.get("command") != run.command(program):
        return None
    # The command no longer names the run's folder: the folder tells two runs of one command apart.
    record = dict(record, folder=os.path.relpath(run.dir, run.root))
    if summary is None:
        return "failed", None, record
    best = summary.get("best_loss")
    diverged = record["status"] == "diverged" or best is None or not math.isfinite(best)
    problem = summary_problem(summary, diverged)
    if problem is not None:
        return "failed", None, dict(record, status="failed", error=problem)
    if diverged:
        return "diverged", summary, record
    return "ok", summary, record


def complete(result):
    """Whether a run's result (run_result) stands: ok or diverged. A failed run
    is run again by the next `study run`, a missing one by this one."""
    return result is not None and result[0] != "failed"


def set_aside(out, runs, program):
    """Moves the folder of every run of RUNS that holds a run of another command
    (a grown study that chose other settings there) to the same place under
    OUT/aside/ (NAME.2, NAME.3, ... when taken): never removed, never read as
    the study's. Returns how many were moved."""
    moved = 0
    for run in runs:
        record, _ = run_record(run)
        if record is None or record.get("command") == run.command(program):
            continue
        parts = os.path.relpath(run.dir, out).split(os.sep)
        with safefs.Folder.open(out) as top, top.walk(parts[:-1]) as parent, \
                top.walk([ASIDE] + parts[:-1], create=True) as target:
            name, number = parts[-1], 1
            while target.lstat(name) is not None:
                number += 1
                name = f"{parts[-1]}.{number}"
            parent.move(parts[-1], target, name)
        moved += 1
    return moved


def run_all(out, definition, runs, args, progress):
    """Runs RUNS (none of them complete), locally or as one Slurm array."""
    if not runs:
        return
    moved = set_aside(out, runs, definition["program"])
    if moved:
        progress.say(f"{moved} run{'s' if moved != 1 else ''} of settings the study no longer has set aside "
                     f"under {os.path.join(out, ASIDE)}/")
    if args.slurm:
        # The tasks find their runs by index in OUT/slurm/runs.json.
        with safefs.Folder.open(out) as top, top.sub("slurm", create=True) as slurm_dir:
            try:
                known = safefs.loads(slurm_dir.read("runs.json"))
            except (OSError, ValueError):
                known = {}
            if not isinstance(known, dict):
                known = {}
            for r in runs:
                known[str(r.index)] = {"problem": r.problem, "rule": r.rule, "study": r.study,
                                       "part": r.part, "seed": r.seed, "options": r.options}
            slurm_dir.publish("runs.json", json.dumps(known, indent=1) + "\n")
        run_slurm(out, runs, args.jobs, args.slurm_option, progress, definition["program"], command=STUDY_COMMAND)
    else:
        run_local(definition["program"], runs, args.jobs or os.cpu_count() or 1, progress)


def run_one(out, index, tasks, log=None, program=None):
    """A Slurm task: the run whose index is line INDEX of the task list TASKS
    (its console in OUT/slurm/LOG.out and .err, when given), of PROGRAM (the
    job script's; see slurm.task_program)."""
    if log:
        log_task(out, log)
    definition = load_definition(out)
    try:
        lines = read_task_list(out, tasks).decode("utf-8", "replace").split()
        with safefs.Folder.open(out) as top, top.sub("slurm") as slurm_dir:
            known = safefs.loads(slurm_dir.read("runs.json"))
    except OSError as e:
        raise UsageError(f"--tasks: {safefs.describe_error(e)}") from None
    except ValueError as e:
        raise UsageError(f"{out}/slurm/runs.json: {e}") from None
    if not 0 <= index < len(lines):
        raise UsageError(f"{tasks}: no line {index}")
    task = known.get(lines[index]) if isinstance(known, dict) else None
    if task is None:
        raise UsageError(f"{out}/slurm/runs.json: no run {lines[index]}")
    run = Run(out, definition, task["problem"], task["rule"], task["part"], task["seed"],
              study=task.get("study", 1))
    run.options = [tuple(o) for o in task["options"]]
    program = task_program(definition, program, os.path.join(out, "study.json"))
    record = run_task(program, run, int(os.environ.get("SLURM_CPUS_PER_TASK", "1")), recorded_inputs(definition))
    print(f"{PROGRAM_NAME}: {run.label()}: {record['status']}"
          f"{': ' + record['error'] if record.get('refused') else ''}", file=sys.stderr)
    return 2 if record.get("refused") else 0 if record["status"] != "failed" else 1


def dry_run_check(definition):
    """Every (problem, rule) with the fixed settings and either end of its space
    passes the program's own checks (PROGRAM --dry-run), else UsageError (the
    first refusal in the order of problems, rules and ends). The checks go side
    by side, as many at once as there are processors."""
    import concurrent.futures
    checks = []
    for problem in definition["problems"]:
        for rule in definition["rules"]:
            space = definition["space"][str(rule)]
            for end in ("low", "high"):
                run = Run("/", definition, problem, rule, "check", definition["tuning_seeds"][0],
                          [(e["name"], e[end]) for e in space])
                checks.append((problem, rule, end, run))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(checks), os.cpu_count() or 1)) as pool:
        complaints = list(pool.map(lambda c: dry_run(definition["program"], c[3].options, c[3].seed), checks))
    for (problem, rule, end, _), complaint in zip(checks, complaints):
        if complaint is not None:
            raise UsageError(f"{problem}, rule {rule} at the {end} end of its space: the program "
                             f"refuses the settings: {complaint}")


# The plan's timed run is stopped after this many seconds: it only makes an estimate.
TIMED_RUN_SECONDS = 60


def timed_pairs(definition):
    """The (problem, rule) pairs the plan times: each rule once (the rules'
    costs differ most), at the problems in turn, as many as there are
    processors at most, so that they go side by side in one run's time."""
    problems, rules = definition["problems"], definition["rules"]
    count = max(1, min(len(rules), os.cpu_count() or 1))
    return [(problems[i % len(problems)], rules[i]) for i in range(count)]


def timed_run(definition, started=None, problem=None, rule=None):
    """Seconds of one run of PROBLEM and RULE (default: the first study's) at
    the rule's defaults (in a private folder of its own, removed after); None
    when it takes more than TIMED_RUN_SECONDS. STARTED(process), when given,
    is told the program's process once it is started."""
    problem = definition["problems"][0] if problem is None else problem
    rule = definition["rules"][0] if rule is None else rule
    with safefs.private_folder("study-timing-") as folder:
        run = Run(folder, definition, problem, rule, "timing", definition["tuning_seeds"][0])
        with run_folder(run, create=True) as held:
            command, cwd, fds, setup = start_in(held, run.command(definition["program"]))
            start = time.monotonic()
            with subprocess.Popen(command, cwd=cwd, pass_fds=fds, preexec_fn=setup, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, OMP_NUM_THREADS="1")) as process:
                if started is not None:
                    started(process)
                try:
                    process.wait(TIMED_RUN_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    return None
            return time.monotonic() - start


class Timing:
    """timed_run of each of timed_pairs(DEFINITION), each in a thread of its
    own, begun at once, so that they go on beside the study's set-up
    (Optuna's import, reading study.db and the runs' records); seconds()
    waits for them (their mean: every rule has as many runs; None when one
    was stopped), close() stops them."""

    def __init__(self, definition):
        pairs = timed_pairs(definition)
        self.results, self.error, self.processes, self.stopped = [None] * len(pairs), None, [], False
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(definition, i, pair), daemon=True)
                        for i, pair in enumerate(pairs)]
        for thread in self.threads:
            thread.start()

    def _run(self, definition, i, pair):
        try:
            self.results[i] = timed_run(definition, self._started, *pair)
        except BaseException as e:  # handed to the thread that asks for the figure
            self.error = e

    def _started(self, process):
        with self.lock:
            self.processes.append(process)
            if self.stopped:
                process.kill()

    def seconds(self):
        for thread in self.threads:
            thread.join()
        if self.error is not None:
            raise self.error
        if any(r is None for r in self.results):
            return None
        total = 0.0
        for r in sorted(self.results):
            total += r
        return total / len(self.results)

    def close(self):
        """Stops the timed runs still going, and waits for their folders to be removed."""
        with self.lock:
            self.stopped = True
            for process in self.processes:
                if process.poll() is None:
                    process.kill()
        for thread in self.threads:
            thread.join()
