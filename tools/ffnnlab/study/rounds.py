"""The study's Optuna studies and their rounds: --studies S independent
studies per (problem, rule) in OUT/study.db, keyed (problem, rule, s) with s
1 .. S; trials asked round by round with a sampler made afresh for each trial
(seeded from the study seed, the study's name, which names its index past the
first, and the trial's number), trial 0 the rule's default point; their runs,
their outcomes told back; the final runs of each study's chosen settings and
of the defaults (one set per (problem, rule), shared by its studies); and the
trials and final runs gathered for the analysis and the report (collect).

Each study goes through its rounds on its own (study_flow, a flow of
schedule.py): ask its trials of the round, wait for their runs not complete
yet, tell the outcomes, ask the next round; its tuned final runs follow its
last round. Each step is its own function, so that a round can grow (more
trials, studies) or stop some trials early without the flow changing shape."""
import contextlib
import hashlib
import math
import os
import secrets
import stat
import urllib.parse
import weakref

from .. import safefs, testhook
from ..definition import UsageError
from ..runs import Stop
from . import profiles, schedule, store
from .definition import KINDS, plural, seeds_of, study_indices, study_name
from .runs import Run, complete, run_all, run_result

DATABASE = "study.db"
# The user attribute of each Optuna study that holds its study's id (study.json's "database").
ID_ATTRIBUTE = "ffnn_study_id"


def optuna_module():
    import optuna
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    return optuna


def preload():
    """Begins Optuna's import (a good part of a second) in a thread of its own,
    beside what the caller does before it needs the module (the program's
    checks, the plan's timed run: their waits let it go on)."""
    import threading
    threading.Thread(target=optuna_module, daemon=True).start()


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


def default_params(definition, rule):
    """The rule's default point, trial 0 of each of its studies; None for a
    study kept before default points were recorded."""
    defaults = definition.get("defaults")
    return None if defaults is None else dict(defaults[str(rule)])


def _trial_key(trial):
    """What a sampler reads of a trial: its number, state, values, settings
    and intermediate values."""
    return (trial.number, trial.state.name, tuple(trial.values or ()), tuple(sorted(trial.params.items())),
            tuple(sorted(trial.intermediate_values.items())))


# Each study's copy in memory (sampled_params), with the keys of the trials
# it holds, kept from one ask to the next.
_copies = weakref.WeakKeyDictionary()


def sampled_params(optuna, study, definition, name, space, number):
    """The settings the study's sampler gives trial NUMBER, {NAME: value}: asked
    of a copy of the study in memory, so that nothing is written to the
    database until the whole point is known. The copy is kept for the next
    ask: while the study's trials are those it holds (the one it asked being
    the study's trial of that number, with the same settings), only the new
    ones are added; when a trial has changed (a round told), it is made anew.
    Either way it holds what a fresh copy would, for everything the sampler
    reads."""
    trials = [t for t in study.get_trials(deepcopy=False) if t.state.name != "WAITING"]
    kept = _copies.get(study)
    if kept is not None and len(kept[1]) <= len(trials) and \
            all(_trial_key(t) == k for t, k in zip(trials, kept[1])):
        copy, keys = kept
        new = trials[len(keys):]
    else:
        copy, keys, new = optuna.create_study(direction="minimize"), [], trials
    copy.add_trials(new)
    keys = keys + [_trial_key(t) for t in new]
    use_sampler(optuna, copy, definition, name, number)
    trial = copy.ask(distributions(optuna, space))
    assert trial.number == number
    params = {e["name"]: trial.params[e["name"]] for e in space}
    # The asked trial stands for the study's trial NUMBER once that is
    # recorded with these settings (running, no value).
    _copies[study] = (copy, keys + [(number, "RUNNING", (), tuple(sorted(trial.params.items())), ())])
    return params


def record_waiting(study, space):
    """Asks the study's queued trial (the one enqueue_trial made) and writes
    each of its settings, the values its queue entry fixes."""
    trial = study.ask()
    for e in space:
        testhook.point("ask")
        trial.suggest_float(e["name"], e["low"], e["high"], log=e["log"])
    return trial


def ask_trial(optuna, study, definition, name, space, rule):
    """Asks the study's next trial with a sampler made for that trial's number:
    trial 0 the rule's default point (when the definition records it), with
    qmc the next Sobol point (point N - 1 for trial N after a default trial).
    The whole point is known before anything is written and is recorded in
    one write (the trial queued with its settings fixed), so a trial that a
    kill leaves half asked is completed with the same values (ask_round)."""
    number = len(study.get_trials(deepcopy=False))
    default = default_params(definition, rule)
    if default is not None and number == 0:
        params = default
    elif definition["sampler"] == "qmc":
        params = sobol_params(definition, name, space, number - (default is not None))
    else:
        params = sampled_params(optuna, study, definition, name, space, number)
    testhook.point("ask")
    use_sampler(optuna, study, definition, name, number)
    study.enqueue_trial(params)
    testhook.point("ask")
    trial = record_waiting(study, space)
    assert trial.number == number
    return trial


def ask_round(optuna, study, definition, name, space, numbers, rule):
    """Makes sure trials NUMBERS of the study (of RULE) exist with all their settings.
    Ctrl-C and SIGTERM wait until the asks are done; a trial that a harder stop
    left queued or without some settings gets them now: the values its queue
    entry fixed (a trial of an older version, asked setting by setting, from
    its own sampler)."""
    deferring, Stop.deferring = Stop.deferring, True
    try:
        for trial in study.get_trials(deepcopy=False):
            if trial.number not in numbers or all(e["name"] in trial.params for e in space):
                continue
            use_sampler(optuna, study, definition, name, trial.number)
            if trial.state.name == "WAITING":
                record_waiting(study, space)
            else:
                partial = optuna.trial.Trial(study, trial._trial_id)
                for e in space:
                    partial.suggest_float(e["name"], e["low"], e["high"], log=e["log"])
        for _ in range(len(study.get_trials(deepcopy=False)), numbers.stop):
            ask_trial(optuna, study, definition, name, space, rule)
    finally:
        Stop.deferring = deferring
    Stop.check()


def trial_params(trial, space):
    return [(e["name"], trial.params[e["name"]]) for e in space]


def tuning_runs(out, definition, key, trial, space):
    """The runs of a trial of study KEY, one per tuning seed; none while the trial lacks a setting."""
    if not all(e["name"] in trial.params for e in space):
        return []
    problem, rule, index = key
    params = trial_params(trial, space)
    return [Run(out, definition, problem, rule, f"trial-{trial.number}", s, params, index)
            for s in seeds_of(definition["tuning_seeds"])]


def objective_value(objective, losses):
    """The trial's objective over its tuning seeds' best losses: their median,
    mean (summed in ascending order from 0.0) or maximum."""
    if objective == "mean":
        total = 0.0
        for v in sorted(losses):
            total += v
        return total / len(losses)
    if objective == "max":
        return max(losses)
    return profiles.median(losses)


def trial_outcome(results, objective="median"):
    """(state, value, status) of a trial from its runs' results (all finished)."""
    statuses = [r[0] for r in results]
    if "failed" in statuses:
        return "fail", None, "failed"
    if "diverged" in statuses:
        return "complete", math.inf, "diverged"
    return "complete", objective_value(objective, [r[1]["best_loss"] for r in results]), "ok"


def trial_view(trial, results, objective="median"):
    """(status, objective) of a trial with its runs' RESULTS: as told, but a
    failed trial whose runs have all completed since (a later `study run` ran
    its failed runs again) takes their outcome."""
    state = trial.state.name
    if state == "COMPLETE":
        return ("ok" if math.isfinite(trial.value) else "diverged"), trial.value
    if state == "FAIL":
        if results and all(complete(r) for r in results):
            _, value, status = trial_outcome(results, objective)
            return status, value
        return "failed", None
    return "pending", None


def trial_views(out, definition, key, study):
    """[(trial, its runs, their results, status, objective)] of every trial of study KEY, in number order."""
    program, space = definition["program"], definition["space"][str(key[1])]
    views = []
    for trial in sorted(study.get_trials(deepcopy=False), key=lambda t: t.number):
        runs = tuning_runs(out, definition, key, trial, space)
        results = [run_result(r, program) for r in runs]
        views.append((trial, runs, results) + trial_view(trial, results, definition["objective"]))
    return views


def best_trial(views):
    """The trial of VIEWS (trial_views) with the lowest finite objective, the lower number on ties; or None."""
    done = [(value, trial.number, trial) for trial, _, _, status, value in views if status == "ok"]
    return min(done, key=lambda d: d[:2])[2] if done else None


def study_keys(definition):
    """The studies, (problem, rule, s), in the order of their runs: problems,
    rules, then the studies of each (problem, rule)."""
    return [(p, r, s) for p in definition["problems"] for r in definition["rules"]
            for s in study_indices(definition)]


class DatabaseError(RuntimeError):
    """A study.db that cannot be read or written (one line, exit status 1)."""


@contextlib.contextmanager
def database_errors(out):
    """Makes an error of the database (a garbled, truncated or locked study.db,
    a full disk) under it one line: DatabaseError."""
    import sqlite3
    import sqlalchemy.exc
    import optuna.exceptions
    try:
        yield
    except (sqlalchemy.exc.SQLAlchemyError, optuna.exceptions.StorageInternalError, sqlite3.Error) as e:
        reason = getattr(e, "orig", None) or e.__cause__ or e
        raise DatabaseError(f"{os.path.join(out, DATABASE)}: {str(reason).splitlines()[0]}") from None


def new_identity(definition):
    """What study.json records of its database: a random id, which every Optuna
    study carries as a user attribute, and the studies' names."""
    return {"id": secrets.token_hex(16), "studies": [study_name(*key) for key in study_keys(definition)]}


def half_created(out, definition):
    """Whether OUT/study.db, in a folder with no study.json, is one a new study
    of DEFINITION began and was stopped before it wrote study.json: an empty
    file, or a database (read only, never written here) that holds nothing but
    studies of DEFINITION's names without a single trial. Anything else (not
    a database, other studies, a trial, an error reading it) is not."""
    import sqlite3
    path = os.path.join(out, DATABASE)
    with safefs.Folder.open(out) as folder:
        info = folder.lstat(DATABASE)
    if info is None or not stat.S_ISREG(info.st_mode):
        return False
    if info.st_size == 0:
        return True
    names = {study_name(*key) for key in study_keys(definition)}
    try:
        connection = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True)
        try:
            tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if not tables:
                return True
            if not {"studies", "trials"} <= tables:
                return False
            found = {row[0] for row in connection.execute("SELECT study_name FROM studies")}
            trials = connection.execute("SELECT count(*) FROM trials").fetchone()[0]
        finally:
            connection.close()
    except sqlite3.Error:
        return False
    return found <= names and trials == 0


def storage_of(optuna, out, create, name=DATABASE, load=True):
    """The working storage (store.py) of OUT/study.db (or OUT/NAME), read into
    memory and saved there; without CREATE the file must be there, a regular
    file, not a link; with CREATE it must not be, and the storage starts empty.
    Without LOAD the checks alone are made."""
    path = os.path.join(out, name)
    with safefs.Folder.open(out) as folder:
        info = folder.lstat(name)
    if info is not None and not stat.S_ISREG(info.st_mode):
        kind = "a symbolic link" if stat.S_ISLNK(info.st_mode) else "not a regular file"
        raise UsageError(f"{path}: {kind}, not this study's database; refused, not followed")
    if info is None and not create:
        raise UsageError(f"{path}: missing; study.json names a database of the study there (delete {out} "
                         f"to start the study again)")
    if info is not None and create:
        raise UsageError(f"{path}: a database no study.json of this folder names; refused (delete it, or use "
                         f"another folder)")
    return store.open_storage(out, name, create) if load else None


def check_database(storage, definition, path):
    """UsageError naming what differs unless the database holds exactly the
    definition's studies and each carries the id study.json records (for a
    study.json of before the ids: none). Returns the identity to record, or None."""
    identity = definition.get("database")
    names = [study_name(*key) for key in study_keys(definition)]
    found = {s.study_name: s.user_attrs.get(ID_ATTRIBUTE) for s in storage.get_all_studies()}
    if identity is not None and (not isinstance(identity, dict) or identity.get("studies") != names):
        raise UsageError(f"{os.path.join(os.path.dirname(path), 'study.json')}: its database's studies are not "
                         f"its studies' names; not a study definition of this version")
    if sorted(found) != sorted(names):
        raise UsageError(f"{path}: not this study's database: it holds the studies "
                         f"{', '.join(sorted(found)) or '(none)'}, study.json names {', '.join(names)}")
    wanted = identity["id"] if identity is not None else None
    other = sorted({i for i in found.values() if i != wanted}, key=lambda i: i or "")
    if other:
        raise UsageError(f"{path}: not this study's database: its studies carry the study id "
                         f"{', '.join(i or '(none)' for i in other)}, study.json records {wanted or '(none)'}")
    return None if identity is not None else new_identity(definition)


def open_studies(out, definition, create=False, record=False):
    """The Optuna module and {(problem, rule, s): its Optuna study} in OUT/study.db.
    CREATE (a new study): the database is made, and the identity its study.json
    is to record is definition["database"]. Otherwise the database must be the
    one study.json names (check_database); a study.json of before the ids gets
    one when RECORD (its `study run`): definition["database"] is set, and the
    caller writes study.json."""
    optuna = optuna_module()
    path = os.path.join(out, DATABASE)
    storage = storage_of(optuna, out, create)
    identity = new_identity(definition) if create else check_database(storage, definition, path)
    studies = {}
    for key in study_keys(definition):
        if create:
            studies[key] = optuna.create_study(storage=storage, study_name=study_name(*key), direction="minimize")
        else:
            studies[key] = optuna.load_study(storage=storage, study_name=study_name(*key))
    if identity is not None and (create or record):
        for study in studies.values():
            study.set_user_attr(ID_ATTRIBUTE, identity["id"])
        definition["database"] = identity
    if create or identity is not None and record:
        store.save(studies)
    return optuna, studies


def final_runs(out, definition, key, study, shared=True):
    """The final runs of study KEY: its tuned settings (when a trial
    succeeded) on every final seed, then the rule's defaults, shared by the
    studies of a (problem, rule) (the same runs, in the folders of study 1):
    with SHARED false they are left to study 1."""
    problem, rule, index = key
    space = definition["space"][str(rule)]
    best = best_trial(trial_views(out, definition, key, study))
    runs = []
    for kind in KINDS:
        if kind == "tuned" and best is None or kind == "default" and not shared and index != 1:
            continue
        params = trial_params(best, space) if kind == "tuned" else []
        runs += [Run(out, definition, problem, rule, kind, s, params, index)
                 for s in seeds_of(definition["final_seeds"])]
    return runs


def collect(out, definition, studies):
    """The trials and final runs of every study, with their outcomes, for the
    analysis and the report: (trials, finals), two lists of dicts in the order
    of study_keys, trial by trial and kind by kind, seed by seed.

    A trial dict: "problem", "rule", "study" (1 .. S), "trial" (Optuna's
    FrozenTrial), "number", "round" (1 ..), "params" ({NAME: value} in the
    space's order; {} while not asked in full), "value" (the objective, +inf
    when diverged; None when failed or pending), "status" ("ok", "diverged",
    "failed", "pending") and "results": one (status, summary, record) per
    tuning seed, or None for a run still to run (see runs.run_result).

    A final dict: "problem", "rule", "study", "kind" ("tuned", "default"),
    "seed", "params" ([(NAME, value)], [] for the defaults), "result" (as a
    trial's, or None), "tuned_missing" (a tuned row of a study with no
    successful trial) and "folder" (the run's folder under OUT). A rule's
    default runs are shared by its studies: every study lists them, with the
    same folder, so count them once when counting cost.

    Cost: a run's epochs are runs.run_epochs(summary), its time the
    summary's "wall_seconds" (the record's "seconds" as the study measured
    it, for a run without a summary)."""
    program = definition["program"]
    trials, finals = [], []
    for key, study in studies.items():
        problem, rule, index = key
        space = definition["space"][str(rule)]
        views = trial_views(out, definition, key, study)
        for trial, runs, results, status, value in views:
            trials.append({"problem": problem, "rule": rule, "study": index, "trial": trial,
                           "number": trial.number, "round": trial.number // definition["round"] + 1,
                           "params": dict(trial_params(trial, space)) if runs else {},
                           "value": value, "status": status, "results": results})
        best = best_trial(views)
        for kind in KINDS:
            params = trial_params(best, space) if kind == "tuned" and best is not None else []
            for seed in seeds_of(definition["final_seeds"]):
                run = Run(out, definition, problem, rule, kind, seed, params, index)
                result = run_result(run, program) if (kind == "default" or best is not None) else None
                finals.append({"problem": problem, "rule": rule, "study": index, "kind": kind, "seed": seed,
                               "params": params, "result": result,
                               "tuned_missing": kind == "tuned" and best is None,
                               "folder": os.path.relpath(run.dir, out)})
    return trials, finals


def run_counts(out, definition, studies):
    """(all runs the study can have, those complete already: ok or diverged)."""
    program = definition["program"]
    K = definition["trials"]
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    pairs = len(definition["problems"]) * len(definition["rules"])
    total = len(studies) * (K * len(tuning) + len(final)) + pairs * len(final)
    done = 0
    for key, study in studies.items():
        for trial in study.get_trials(deepcopy=False):
            runs = tuning_runs(out, definition, key, trial, definition["space"][str(key[1])])
            done += sum(1 for r in runs if complete(run_result(r, program)))
        # The tuned runs once every trial is asked; the defaults, which wait for nothing, always.
        if len(study.get_trials(deepcopy=False)) >= K:
            done += sum(1 for r in final_runs(out, definition, key, study, shared=False)
                        if r.part == "tuned" and complete(run_result(r, program)))
        if key[2] == 1:
            done += sum(1 for s in final for r in [Run(out, definition, key[0], key[1], "default", s)]
                        if complete(run_result(r, program)))
    return total, done


def counted_finals(definition, studies):
    """The studies whose tuned final runs run_counts counts now (every trial asked)."""
    return {key for key, study in studies.items() if len(study.get_trials(deepcopy=False)) >= definition["trials"]}


def ask_study(out, definition, optuna, key, study, numbers):
    """Asks trials NUMBERS of study KEY; returns ([(study, trial, its runs)]
    of those not told yet, [the runs not complete of those told failed])."""
    program = definition["program"]
    space = definition["space"][str(key[1])]
    ask_round(optuna, study, definition, study_name(*key), space, numbers, key[1])
    trials = {t.number: t for t in study.get_trials(deepcopy=False)}
    asked, again = [], []
    for n in numbers:
        trial = trials[n]
        runs = tuning_runs(out, definition, key, trial, space)
        if trial.state.name in ("RUNNING", "WAITING"):
            asked.append((study, trial, runs))
        elif trial.state.name == "FAIL":
            # Told failed by an earlier run of the command: its failed runs go again.
            again += [r for r in runs if not complete(run_result(r, program))]
    return asked, again


def ask_all(out, definition, optuna, studies, numbers):
    """ask_study of every study, in order: ([(study, trial, its runs)], [runs to run again])."""
    asked, again = [], []
    for key, study in studies.items():
        mine, more = ask_study(out, definition, optuna, key, study, numbers)
        asked += mine
        again += more
    return asked, again


def tell_all(optuna, definition, asked, results):
    """Tells every asked trial its outcome; returns the count of each status."""
    counts = {"ok": 0, "diverged": 0, "failed": 0}
    for (study, trial, runs), outcome in zip(asked, results):
        state, value, status = trial_outcome(outcome, definition["objective"])
        counts[status] += 1
        if state == "fail":
            study.tell(trial.number, state=optuna.trial.TrialState.FAIL)
        else:
            study.tell(trial.number, value)
    return counts


def missing_results(progress, what, results):
    """StudyError when a run of RESULTS left no result: no trial is told on a
    partial result, the next run of the command does them again."""
    missing = sum(1 for r in results if r is None)
    if missing:
        first = f" (first: {progress.errors[0]})" if getattr(progress, "errors", None) else ""
        raise schedule.StudyError(f"{missing} runs of {what} left no result{first}; "
                                  f"run the same command again to complete them")


def round_note(counts):
    """The end of a round's progress line: the trials told, the failed runs run again."""
    told = {k: counts.get(k, 0) for k in ("ok", "diverged", "failed")}
    note = f"; {plural(sum(told.values()), 'trial')} told: " + ", ".join(f"{v} {k}" for k, v in told.items())
    if counts.get("again"):
        note += (f"; {counts['again']} failed runs of earlier trials run again, "
                 f"{counts['again_complete']} complete now")
    return note


def study_flow(out, definition, optuna, key, study, steps, progress, finals):
    """The rounds of study KEY (schedule.py's flow): each round's trials asked,
    their runs still to run yielded, the outcomes told; then, with FINALS,
    its tuned final runs (its defaults are defaults_flow's)."""
    program = definition["program"]
    K, R = definition["trials"], definition["round"]
    rounds = math.ceil(K / R)
    for g in range(rounds):
        known = {t.number for t in study.get_trials(deepcopy=False)}
        asked, again = ask_study(out, definition, optuna, key, study, range(g * R, min((g + 1) * R, K)))
        if not asked and not again:
            steps.done(study, g)
            continue
        pending = [r for _, _, runs in asked for r in runs if not complete(run_result(r, program))]
        # The runs a grown study finds complete for trials asked only now: not counted before, kept.
        credit = getattr(progress, "credit", None)
        if credit is not None:
            credit(sum(1 for _, trial, runs in asked if trial.number not in known
                       for r in runs if complete(run_result(r, program))))
        yield schedule.Batch(pending + again, g)
        results = [[run_result(r, program) for r in runs] for _, _, runs in asked]
        missing_results(progress, f"round {g + 1} of {study_name(*key)}", [r for rs in results for r in rs])
        counts = tell_all(optuna, definition, asked, results)
        counts.update(again=len(again), again_complete=sum(1 for r in again if complete(run_result(r, program))))
        steps.done(study, g, counts)
    if finals:
        yield from tuned_flow(out, definition, key, study, steps, progress, len(steps.labels) - 1)
    steps.finished(study)


def tuned_flow(out, definition, key, study, steps, progress, step):
    """The tuned final runs of study KEY still to run, as step STEP; a study
    with no successful trial has none (nor are they counted)."""
    program = definition["program"]
    runs = [r for r in final_runs(out, definition, key, study, shared=False) if r.part == "tuned"]
    if not runs:
        progress.total -= len(seeds_of(definition["final_seeds"]))
    pending = [r for r in runs if not complete(run_result(r, program))]
    if pending:
        yield schedule.Batch(pending, step, final=True)
    missing_results(progress, f"the final runs of {study_name(*key)}", [run_result(r, program) for r in runs])
    steps.done(study, step, {} if pending else None)


def defaults_flow(out, definition, problem, rule, steps, progress):
    """The default final runs of (PROBLEM, RULE) still to run (schedule.py's
    flow): they wait for nothing, so they go wherever a worker has nothing else."""
    program = definition["program"]
    runs = [Run(out, definition, problem, rule, "default", s) for s in seeds_of(definition["final_seeds"])]
    pending = [r for r in runs if not complete(run_result(r, program))]
    if len(steps.labels) > 1:
        steps.done((problem, rule), len(steps.labels) - 2)
    if pending:
        yield schedule.Batch(pending, len(steps.labels), final=True, filler=True)
    missing_results(progress, f"the default runs of {problem}, rule {rule}", [run_result(r, program) for r in runs])
    steps.done((problem, rule), len(steps.labels) - 1, {} if pending else None)
    steps.finished((problem, rule))


def flows(out, definition, optuna, studies, progress, finals=True):
    """The flows (schedule.py) of every study's rounds, and with FINALS its
    final runs and the shared defaults' flows, in the order of the runs."""
    K, R = definition["trials"], definition["round"]
    rounds = math.ceil(K / R)
    labels = [f"round {g + 1}/{rounds}" for g in range(rounds)]
    return make_flows(out, definition, optuna, studies, progress, finals, labels, round_note, study_flow)


def make_flows(out, definition, optuna, studies, progress, finals, labels, note, flow):
    """The flows of STUDIES through the steps LABELS (rounds or rungs, each
    noted by NOTE(counts)), each made by FLOW (a study_flow), and with FINALS the
    final runs and the shared defaults' flows, in the order of the runs."""
    steps_before = len(labels)
    labels = labels + (["final runs"] if finals else [])
    steps = schedule.Steps(progress, labels, lambda i, counts: note(counts) if i < steps_before else "")
    made = []
    for key, study in studies.items():
        steps.add(study)
        made.append(flow(out, definition, optuna, key, study, steps, progress, finals))
    if finals:
        for problem in definition["problems"]:
            for rule in definition["rules"]:
                steps.add((problem, rule))
                made.append(defaults_flow(out, definition, problem, rule, steps, progress))
    steps.begin()
    return made


def run_final_runs(out, definition, studies, args, progress):
    """The final runs of every study still to run (a rule's defaults once)."""
    program = definition["program"]
    finals = [r for key, study in studies.items() for r in final_runs(out, definition, key, study, shared=False)]
    pending = [r for r in finals if not complete(run_result(r, program))]
    counted, kept = getattr(progress, "counted_finals", None), 0
    if counted is not None:
        # Those of a grown study kept from before, not counted when it began.
        kept = sum(1 for key, study in studies.items() if key not in counted
                   for r in final_runs(out, definition, key, study, shared=False)
                   if r.part == "tuned" and complete(run_result(r, program)))
        progress.credit(kept)
    # A study with no successful trial has no tuned final runs.
    progress.total = progress.done + len(pending)
    if pending or kept:
        progress.begin("final runs")
        run_all(out, definition, pending, args, progress)
        progress.end(f"; {kept} kept from before" if kept else "")
