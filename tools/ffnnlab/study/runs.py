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
import shutil
import subprocess
import sys
import tempfile
import time

from ..definition import UsageError, dry_run, write_whole
from ..local import run_local
from ..runs import execute_run, run_command, run_record
from ..slurm import run_slurm
from .definition import KINDS, PROGRAM_NAME, load_definition, seeds_of, value_text

# tools/study, which the Slurm tasks run (run-one).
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
    """The epochs a run trained in all, from its summary's settings: every
    network of the ensemble (settings "networks") trains delta_iterations
    epochs in each stage after stage 0 (stage 0 trains nothing), so
    stages x delta_iterations x networks. None without a summary or those
    settings (a failed run; count its time from its record's "seconds")."""
    settings = (summary or {}).get("settings")
    if not isinstance(settings, dict):
        return None
    values = [settings.get(k) for k in ("stages", "delta_iterations", "networks")]
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in values):
        return None
    return values[0] * values[1] * values[2]


class Run:
    """One program run of the study: its options (in order), seed and folder."""

    def __init__(self, out, definition, problem, rule, part, seed, params=(), study=1):
        if part == "default":
            study = 1
        self.problem, self.rule, self.part, self.seed, self.study = problem, rule, part, seed, study
        self.index = run_index(definition, problem, rule, part, seed, study)
        self.options = [("target", problem), ("rule", str(rule))]
        self.options += [(s["name"], s["value"]) for s in definition["set"]]
        self.options += [(name.replace("_", "-"), value_text(v)) for name, v in params]
        folder = [part] if study == 1 else [f"study-{study}", part]
        self.dir = os.path.join(out, "runs", problem, f"rule-{rule}", *folder, f"seed-{seed}")

    def label(self):
        study = f" study {self.study}" if self.study > 1 else ""
        return f"{self.problem} rule {self.rule}{study} {self.part} seed {self.seed}"

    def command(self, program):
        return run_command(program, self)

    def task(self):
        """How a Slurm task list names the run: its index in OUT/slurm/runs.json."""
        return str(self.index)


def run_result(run, program):
    """(status, summary or None, record) of a finished run whose record is of
    its command: status "ok", "diverged" or "failed"; None when it is still to run."""
    record, summary = run_record(run)
    if record is None or record.get("command") != run.command(program):
        return None
    if summary is None:
        return "failed", None, record
    best = summary.get("best_loss")
    if record["status"] == "diverged" or best is None or not math.isfinite(best):
        return "diverged", summary, record
    return "ok", summary, record


def run_all(out, definition, runs, args, progress):
    """Runs RUNS (none of them complete), locally or as one Slurm array."""
    if not runs:
        return
    if args.slurm:
        # The tasks find their runs by index in OUT/slurm/runs.json.
        slurm_dir = os.path.join(out, "slurm")
        os.makedirs(slurm_dir, exist_ok=True)
        path = os.path.join(slurm_dir, "runs.json")
        try:
            with open(path) as f:
                known = json.load(f)
        except (OSError, ValueError):
            known = {}
        for r in runs:
            known[str(r.index)] = {"problem": r.problem, "rule": r.rule, "study": r.study, "part": r.part,
                                   "seed": r.seed, "options": r.options}
        write_whole(path, json.dumps(known, indent=1) + "\n")
        run_slurm(out, runs, args.jobs, args.slurm_option, progress, command=STUDY_COMMAND)
    else:
        run_local(definition["program"], runs, args.jobs or os.cpu_count() or 1, progress)


def run_one(out, index, tasks):
    """A Slurm task: the run whose index is line INDEX of the task list TASKS."""
    definition = load_definition(out)
    with open(tasks) as f:
        lines = f.read().split()
    if not 0 <= index < len(lines):
        raise UsageError(f"{tasks}: no line {index}")
    with open(os.path.join(out, "slurm", "runs.json")) as f:
        task = json.load(f).get(lines[index])
    if task is None:
        raise UsageError(f"{out}/slurm/runs.json: no run {lines[index]}")
    run = Run(out, definition, task["problem"], task["rule"], task["part"], task["seed"],
              study=task.get("study", 1))
    run.options = [tuple(o) for o in task["options"]]
    record = execute_run(definition["program"], run,
                         int(os.environ.get("SLURM_CPUS_PER_TASK", "1")))
    print(f"{PROGRAM_NAME}: {run.label()}: {record['status']}", file=sys.stderr)
    return 0 if record["status"] != "failed" else 1


def dry_run_check(definition):
    """Every (problem, rule) with the fixed settings and either end of its space
    passes the program's own checks (PROGRAM --dry-run), else UsageError."""
    for problem in definition["problems"]:
        for rule in definition["rules"]:
            space = definition["space"][str(rule)]
            for end in ("low", "high"):
                run = Run("/", definition, problem, rule, "check", definition["tuning_seeds"][0],
                          [(e["name"], e[end]) for e in space])
                complaint = dry_run(definition["program"], run.options, run.seed)
                if complaint is not None:
                    raise UsageError(f"{problem}, rule {rule} at the {end} end of its space: the program "
                                     f"refuses the settings: {complaint}")


def timed_run(definition):
    """Seconds of one run at the first study's defaults (in a folder of its own, removed after)."""
    folder = tempfile.mkdtemp(prefix="study-timing-")
    try:
        run = Run(folder, definition, definition["problems"][0], definition["rules"][0], "timing",
                  definition["tuning_seeds"][0])
        os.makedirs(run.dir)
        start = time.monotonic()
        subprocess.run(run.command(definition["program"]), cwd=run.dir, capture_output=True,
                       stdin=subprocess.DEVNULL, env=dict(os.environ, OMP_NUM_THREADS="1"))
        return time.monotonic() - start
    finally:
        shutil.rmtree(folder, ignore_errors=True)
