"""Tuning studies: every update rule tuned with the same declared budget from
its own search space on each problem, the chosen settings re-run on fresh
seeds, and the results reported per problem and across problems.

One Optuna study per (problem, rule), kept in OUT/study.db (SQLite, written by
this process only). Trials are asked in rounds: every unfinished study gets up
to ROUND trials, their runs (one per tuning seed) go out together, locally or
as one Slurm array, and when all are back the trials are told and the next
round is asked. A trial's sampler is made afresh from the study seed, the
study's name and the trial's number, and sees only the trials told before its
round, so the trials depend on the definition alone: not on --jobs, on where
the runs ran, or on how often the study was stopped and resumed.
"""
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from . import profiles
from .definition import UsageError, dry_run, find_program, lock_folder, read_definition_file, write_whole
from .definition import option_name as definition_option_name
from .local import run_local
from .runs import Stop, clock_text, execute_run, run_command, run_record
from .slurm import run_slurm

PROGRAM_NAME = "study"
DEFINITION_FORMAT = 1
SAMPLERS = ("tpe", "random", "qmc")
PROBLEMS = ("parabola", "sine", "abs", "step", "gauss")
RULES = (0, 1, 2, 3, 4)
# Options the study gives every run itself.
RESERVED = {"seed", "output", "summary", "quiet", "help", "version", "target", "rule", "config",
            "dry-run", "events", "list-settings"}
KINDS = ("tuned", "default")
STUDY_COMMAND = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "study")


# --- The definition -------------------------------------------------------------

def default_space(rule):
    """The built-in search space of a rule: [{"name", "low", "high", "log"}]."""
    space = [{"name": "eta", "low": 1e-4, "high": 1.0, "log": True}]
    if rule in (1, 2, 3):
        space.append({"name": "mu", "low": 0.0, "high": 0.99, "log": False})
    if rule == 3:
        space.append({"name": "rho", "low": 0.0, "high": 0.999, "log": False})
    if rule == 4:
        space += [{"name": "beta1", "low": 0.5, "high": 0.99, "log": False},
                  {"name": "beta2", "low": 0.9, "high": 0.9999, "log": False},
                  {"name": "epsilon", "low": 1e-10, "high": 1e-2, "log": True}]
    return space


def option_name(name, what):
    return definition_option_name(name, reserved=RESERVED, tool="study", where=what)


def parse_space(text, source, rules):
    """The search spaces of a --space file: {"RULE": {"NAME": {"low", "high", "log"}}}."""
    try:
        given = json.loads(text)
    except ValueError as e:
        raise UsageError(f"--space {source}: not JSON: {e}") from None
    if not isinstance(given, dict):
        raise UsageError(f"--space {source}: expected an object of rules")
    spaces = {}
    for rule in rules:
        entries = given.get(str(rule))
        if not isinstance(entries, dict) or not entries:
            raise UsageError(f"--space {source}: no search space for rule {rule}")
        space = []
        for name, bounds in entries.items():
            what = f"--space {source}, rule {rule}"
            option = option_name(name, what)
            if not isinstance(bounds, dict) or set(bounds) - {"low", "high", "log"}:
                raise UsageError(f"{what}: {name}: expected {{\"low\": X, \"high\": Y, \"log\": true|false}}")
            low, high, log = bounds.get("low"), bounds.get("high"), bounds.get("log", False)
            numbers = all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
                          for v in (low, high))
            if not numbers or not low < high or not isinstance(log, bool) or (log and low <= 0):
                raise UsageError(f"{what}: {name}: expected finite low < high (low > 0 when log)")
            space.append({"name": option.replace("-", "_"), "low": float(low), "high": float(high),
                          "log": log})
        spaces[str(rule)] = space
    return spaces


def parse_seeds(text, what):
    match = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", text)
    if not match:
        raise UsageError(f"{what} {text}: expected A-B (integers, A <= B) or one seed")
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) is not None else first
    if first > last or last > 4294967295:
        raise UsageError(f"{what} {text}: expected A <= B <= 4294967295")
    return [first, last]


def parse_list(text, what, allowed, convert=str):
    items = [v.strip() for v in text.split(",")]
    try:
        values = [convert(v) for v in items]
    except ValueError:
        values = [None]
    if not items or any(v not in allowed for v in values):
        raise UsageError(f"{what} {text}: expected a comma-separated list of {', '.join(map(str, allowed))}")
    if len(set(values)) != len(values):
        raise UsageError(f"{what} {text}: a value given twice")
    return values


def make_definition(args):
    """The study's definition from the command line (what study.json keeps)."""
    problems = parse_list(args.problems, "--problems", PROBLEMS)
    rules = parse_list(args.rules, "--rules", RULES, int)
    if args.trials < 1:
        raise UsageError(f"--trials {args.trials}: expected at least 1")
    if args.round < 1:
        raise UsageError(f"--round {args.round}: expected at least 1")
    if args.jobs is not None and args.jobs < 1:
        raise UsageError(f"--jobs {args.jobs}: expected at least 1")
    if args.slurm_option and not args.slurm:
        raise UsageError("--slurm-option needs --slurm")
    tuning = parse_seeds(args.tuning_seeds, "--tuning-seeds")
    final = parse_seeds(args.final_seeds, "--final-seeds")
    if tuning[0] <= final[1] and final[0] <= tuning[1]:
        raise UsageError(f"--final-seeds {args.final_seeds} overlaps --tuning-seeds {args.tuning_seeds}: "
                         f"the final runs need fresh seeds")
    fixed = []
    for text in args.set:
        name, sep, value = text.partition("=")
        if not sep:
            raise UsageError(f"--set {text}: expected NAME=VALUE")
        fixed.append({"name": option_name(name, "--set"), "value": value.strip()})
    names = [s["name"] for s in fixed]
    if len(set(names)) != len(names):
        raise UsageError("--set: a setting given twice")
    if args.space:
        try:
            with open(args.space) as f:
                text = f.read()
        except OSError as e:
            raise UsageError(f"--space {args.space}: {e.strerror}") from None
        space = parse_space(text, args.space, rules)
    else:
        space = {str(r): default_space(r) for r in rules}
    for rule, entries in space.items():
        clash = [e["name"] for e in entries if e["name"].replace("_", "-") in names]
        if clash:
            raise UsageError(f"--set {clash[0]}: searched for rule {rule}; it cannot be fixed too")
    return {"format": DEFINITION_FORMAT, "program": find_program(args.program),
            "problems": problems, "rules": rules, "trials": args.trials, "round": args.round,
            "tuning_seeds": tuning, "final_seeds": final, "set": fixed, "space": space,
            "sampler": args.sampler, "study_seed": args.study_seed}


def describe_definition(d):
    fixed = " ".join(f"{s['name']}={s['value']}" for s in d["set"])
    return (f"problems {','.join(d['problems'])}, rules {','.join(map(str, d['rules']))}, "
            f"{d['trials']} trials in rounds of {d['round']}, tuning seeds {d['tuning_seeds'][0]}-"
            f"{d['tuning_seeds'][1]}, final seeds {d['final_seeds'][0]}-{d['final_seeds'][1]}, "
            f"sampler {d['sampler']} seed {d['study_seed']}" + (f", set {fixed}" if fixed else "")
            + f", program {d['program']}")


def seeds_of(pair):
    return list(range(pair[0], pair[1] + 1))


def study_name(problem, rule):
    return f"{problem}-rule-{rule}"


def value_text(value):
    """A searched value as the program reads it back exactly."""
    return repr(float(value))


# --- Runs -------------------------------------------------------------------------

def run_index(definition, problem, rule, part, seed):
    """A run's number among all runs the study can have: the tuning runs study
    by study (problems, then rules), trial by trial, seed by seed; then the
    final runs, study by study, tuned before default. The Slurm tasks name
    their runs by it."""
    rules, K = definition["rules"], definition["trials"]
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    s = definition["problems"].index(problem) * len(rules) + rules.index(rule)
    if part.startswith("trial-"):
        return (s * K + int(part[6:])) * len(tuning) + tuning.index(seed)
    if part in KINDS:
        studies = len(definition["problems"]) * len(rules)
        return studies * K * len(tuning) + (s * len(KINDS) + KINDS.index(part)) * len(final) + final.index(seed)
    return -1


class Run:
    """One program run of the study: its options (in order), seed and folder."""

    def __init__(self, out, definition, problem, rule, part, seed, params=()):
        self.problem, self.rule, self.part, self.seed = problem, rule, part, seed
        self.index = run_index(definition, problem, rule, part, seed)
        self.options = [("target", problem), ("rule", str(rule))]
        self.options += [(s["name"], s["value"]) for s in definition["set"]]
        self.options += [(name.replace("_", "-"), value_text(v)) for name, v in params]
        self.dir = os.path.join(out, "runs", problem, f"rule-{rule}", part, f"seed-{seed}")

    def label(self):
        return f"{self.problem} rule {self.rule} {self.part} seed {self.seed}"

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
            known[str(r.index)] = {"problem": r.problem, "rule": r.rule, "part": r.part, "seed": r.seed,
                                   "options": r.options}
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
    run = Run(out, definition, task["problem"], task["rule"], task["part"], task["seed"])
    run.options = [tuple(o) for o in task["options"]]
    record = execute_run(definition["program"], run,
                         int(os.environ.get("SLURM_CPUS_PER_TASK", "1")))
    print(f"{PROGRAM_NAME}: {run.label()}: {record['status']}", file=sys.stderr)
    return 0 if record["status"] != "failed" else 1


# --- Progress -----------------------------------------------------------------------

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


# --- Optuna -------------------------------------------------------------------------

def optuna_module():
    import optuna
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    return optuna


def derived_seed(definition, name, number):
    text = f"{definition['study_seed']}:{name}:{number}"
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:4], "little")


def distributions(optuna, space):
    return {e["name"]: optuna.distributions.FloatDistribution(e["low"], e["high"], log=e["log"])
            for e in space}


def sobol_params(definition, name, space, number):
    """Point NUMBER of the study's scrambled Sobol sequence, mapped onto SPACE."""
    from scipy.stats import qmc
    engine = qmc.Sobol(d=len(space), scramble=True, seed=derived_seed(definition, name, "sobol"))
    if number:
        engine.fast_forward(number)
    point = engine.random(1)[0]
    params = {}
    for u, e in zip(point, space):
        if e["log"]:
            value = math.exp(math.log(e["low"]) + u * (math.log(e["high"]) - math.log(e["low"])))
        else:
            value = e["low"] + u * (e["high"] - e["low"])
        params[e["name"]] = min(max(value, e["low"]), e["high"])
    return params


def use_sampler(optuna, study, definition, name, number):
    """Gives STUDY a sampler made for trial NUMBER alone."""
    seed = derived_seed(definition, name, number)
    if definition["sampler"] == "tpe":
        study.sampler = optuna.samplers.TPESampler(seed=seed)
    else:
        study.sampler = optuna.samplers.RandomSampler(seed=seed)


def ask_trial(optuna, study, definition, name, space):
    """Asks the study's next trial with a sampler made for that trial's number."""
    number = len(study.get_trials(deepcopy=False))
    use_sampler(optuna, study, definition, name, number)
    if definition["sampler"] == "qmc":
        study.enqueue_trial(sobol_params(definition, name, space, number))
    trial = study.ask(distributions(optuna, space))
    assert trial.number == number
    return trial


def ask_round(optuna, study, definition, name, space, numbers):
    """Makes sure trials NUMBERS of the study exist with all their settings.
    Ctrl-C and SIGTERM wait until the asks are done; a trial that a harder stop
    left without some settings (or, with qmc, queued but not asked) gets them
    now from its own sampler."""
    Stop.deferring = True
    try:
        for trial in study.get_trials(deepcopy=False):
            if trial.number not in numbers or all(e["name"] in trial.params for e in space):
                continue
            use_sampler(optuna, study, definition, name, trial.number)
            if trial.state.name == "WAITING":
                study.ask(distributions(optuna, space))
            else:
                partial = optuna.trial.Trial(study, trial._trial_id)
                for e in space:
                    partial.suggest_float(e["name"], e["low"], e["high"], log=e["log"])
        for _ in range(len(study.get_trials(deepcopy=False)), numbers.stop):
            ask_trial(optuna, study, definition, name, space)
    finally:
        Stop.deferring = False
    Stop.check()


def trial_params(trial, space):
    return [(e["name"], trial.params[e["name"]]) for e in space]


def tuning_runs(out, definition, problem, rule, trial, space):
    """The runs of a trial, one per tuning seed; none while the trial lacks a setting."""
    if not all(e["name"] in trial.params for e in space):
        return []
    params = trial_params(trial, space)
    return [Run(out, definition, problem, rule, f"trial-{trial.number}", s, params)
            for s in seeds_of(definition["tuning_seeds"])]


def trial_outcome(results):
    """(state, value, status) of a trial from its runs' results (all finished)."""
    statuses = [r[0] for r in results]
    if "failed" in statuses:
        return "fail", None, "failed"
    if "diverged" in statuses:
        return "complete", math.inf, "diverged"
    return "complete", profiles.median([r[1]["best_loss"] for r in results]), "ok"


def trial_status(trial):
    state = trial.state.name
    if state == "FAIL":
        return "failed"
    if state == "COMPLETE":
        return "ok" if math.isfinite(trial.value) else "diverged"
    return "pending"


def best_trial(trials):
    """The completed trial with the lowest finite objective, the lower number on ties; or None."""
    done = [t for t in trials if t.state.name == "COMPLETE" and math.isfinite(t.value)]
    return min(done, key=lambda t: (t.value, t.number)) if done else None


def open_studies(out, definition):
    optuna = optuna_module()
    storage = optuna.storages.RDBStorage(f"sqlite:///{os.path.join(out, 'study.db')}")
    studies = {}
    for problem in definition["problems"]:
        for rule in definition["rules"]:
            name = study_name(problem, rule)
            studies[(problem, rule)] = optuna.create_study(storage=storage, study_name=name,
                                                           direction="minimize", load_if_exists=True)
    return optuna, studies


def final_runs(out, definition, problem, rule, study):
    """The final runs of a study: the tuned settings (when a trial succeeded) and the defaults."""
    space = definition["space"][str(rule)]
    best = best_trial(study.get_trials(deepcopy=False))
    runs = []
    for kind in KINDS:
        if kind == "tuned" and best is None:
            continue
        params = trial_params(best, space) if kind == "tuned" else []
        runs += [Run(out, definition, problem, rule, kind, s, params)
                 for s in seeds_of(definition["final_seeds"])]
    return runs


# --- Checks before anything is written -----------------------------------------------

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


def lock_study(out):
    """Keeps a second 'study run' out of OUT while this one runs."""
    return lock_folder(out, ".study.lock", "study")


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


def load_definition(out):
    path = os.path.join(out, "study.json")
    definition = read_definition_file(out, "study.json", "study")
    if not isinstance(definition, dict) or definition.get("format") != DEFINITION_FORMAT:
        raise UsageError(f"{path}: not a study definition of this version")
    return definition


# --- The command ------------------------------------------------------------------------

def command_run(args):
    definition = make_definition(args)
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
    optuna, studies = open_studies(out, definition)
    program = definition["program"]
    K, R = definition["trials"], definition["round"]
    rounds = math.ceil(K / R)
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    total = len(studies) * (K * len(tuning) + 2 * len(final))
    done = 0
    for (problem, rule), study in studies.items():
        for trial in study.get_trials(deepcopy=False):
            runs = tuning_runs(out, definition, problem, rule, trial, definition["space"][str(rule)])
            done += sum(1 for r in runs if run_result(r, program) is not None)
        if len(study.get_trials(deepcopy=False)) >= K:
            done += sum(1 for r in final_runs(out, definition, problem, rule, study)
                        if run_result(r, program) is not None)
    seconds = timed_run(definition) if done < total else 0.0
    jobs = args.jobs or (None if args.slurm else os.cpu_count() or 1)
    estimate = seconds * (total - done) / (jobs or 1)
    print(f"{PROGRAM_NAME}: {len(studies)} studies ({len(definition['problems'])} problems x "
          f"{len(definition['rules'])} rules), {K} trials each in {rounds} rounds of up to {R}; "
          f"{len(tuning)} tuning seeds, {len(final)} final seeds; {total} runs, {done} complete already"
          + (f"; one run takes {seconds:.2f} s, the rest about {clock_text(estimate)}"
             f"{' on Slurm with ' + str(jobs) + ' at once' if args.slurm and jobs else ''}"
             f"{' on ' + str(jobs) + ' jobs' if not args.slurm else ''}" if done < total else ""),
          file=sys.stderr)
    progress = Progress(total, done, rounds)
    try:
        for g in range(rounds):
            numbers = range(g * R, min((g + 1) * R, K))
            asked = []
            for (problem, rule), study in studies.items():
                space = definition["space"][str(rule)]
                ask_round(optuna, study, definition, study_name(problem, rule), space, numbers)
                trials = {t.number: t for t in study.get_trials(deepcopy=False)}
                for n in numbers:
                    trial = trials[n]
                    if trial.state.name in ("RUNNING", "WAITING"):
                        asked.append((study, trial, tuning_runs(out, definition, problem, rule, trial, space)))
            if not asked:
                continue
            progress.begin(f"round {g + 1}/{rounds}")
            pending = [r for _, _, runs in asked for r in runs if run_result(r, program) is None]
            run_all(out, definition, pending, args, progress)
            results = [[run_result(r, program) for r in runs] for _, _, runs in asked]
            missing = sum(1 for rs in results for r in rs if r is None)
            if missing:
                # No trial is told on a partial result: the next run of the command does them again.
                raise RuntimeError(f"{missing} runs of round {g + 1} left no result (see OUT/slurm/*.err); "
                                   f"run the same command again to complete them")
            counts = {"ok": 0, "diverged": 0, "failed": 0}
            for (study, trial, runs), outcome in zip(asked, results):
                state, value, status = trial_outcome(outcome)
                counts[status] += 1
                if state == "fail":
                    study.tell(trial.number, state=optuna.trial.TrialState.FAIL)
                else:
                    study.tell(trial.number, value)
            progress.end(f"; {len(asked)} trials told: " + ", ".join(f"{v} {k}" for k, v in counts.items()))
        finals = [r for (problem, rule), study in studies.items()
                  for r in final_runs(out, definition, problem, rule, study)]
        pending = [r for r in finals if run_result(r, program) is None]
        # A study with no successful trial has no tuned final runs.
        progress.total = progress.done + len(pending)
        if pending:
            progress.begin("final runs")
            run_all(out, definition, pending, args, progress)
            progress.end()
    except KeyboardInterrupt:
        progress.close()
        print(f"{PROGRAM_NAME}: interrupted; run the same command again to continue the study", file=sys.stderr)
        return 130
    from . import study_report
    failures = study_report.report(out, definition, studies)
    lock.close()
    print(f"{PROGRAM_NAME}: done; tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0


def command_report(args):
    out = os.path.abspath(args.out)
    definition = load_definition(out)
    _, studies = open_studies(out, definition)
    from . import study_report
    failures = study_report.report(out, definition, studies)
    print(f"{PROGRAM_NAME}: tables in {out}/summary.md, trials.csv, final.csv; page {out}/report.html",
          file=sys.stderr)
    return 1 if failures else 0
