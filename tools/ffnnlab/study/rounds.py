"""The study's Optuna studies and their rounds: --studies S independent
studies per (problem, rule) in OUT/study.db, keyed (problem, rule, s) with s
1 .. S; trials asked round by round with a sampler made afresh for each trial
(seeded from the study seed, the study's name, which names its index past the
first, and the trial's number), trial 0 the rule's default point; their runs,
their outcomes told back; the final runs of each study's chosen settings and
of the defaults (one set per (problem, rule), shared by its studies); and the
trials and final runs gathered for the analysis and the report (collect).

The round loop (run_rounds) is: ask every unfinished study's trials of the
round, run the runs not complete yet, tell the outcomes. Each step is its own
function, so that a round can grow (more trials, studies) or stop some trials
early without the loop changing shape."""
import hashlib
import math
import os

from ..runs import Stop
from . import profiles
from .definition import KINDS, seeds_of, study_indices, study_name
from .runs import Run, run_all, run_result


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


def default_params(definition, rule):
    """The rule's default point, trial 0 of each of its studies; None for a
    study kept before default points were recorded."""
    defaults = definition.get("defaults")
    return None if defaults is None else dict(defaults[str(rule)])


def ask_trial(optuna, study, definition, name, space, rule):
    """Asks the study's next trial with a sampler made for that trial's number:
    trial 0 the rule's default point (when the definition records it), with
    qmc the next Sobol point (point N - 1 for trial N after a default trial)."""
    number = len(study.get_trials(deepcopy=False))
    use_sampler(optuna, study, definition, name, number)
    default = default_params(definition, rule)
    if default is not None and number == 0:
        study.enqueue_trial(default)
    elif definition["sampler"] == "qmc":
        study.enqueue_trial(sobol_params(definition, name, space, number - (default is not None)))
    trial = study.ask(distributions(optuna, space))
    assert trial.number == number
    return trial


def ask_round(optuna, study, definition, name, space, numbers, rule):
    """Makes sure trials NUMBERS of the study (of RULE) exist with all their settings.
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
            ask_trial(optuna, study, definition, name, space, rule)
    finally:
        Stop.deferring = False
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


def study_keys(definition):
    """The studies, (problem, rule, s), in the order of their runs: problems,
    rules, then the studies of each (problem, rule)."""
    return [(p, r, s) for p in definition["problems"] for r in definition["rules"]
            for s in study_indices(definition)]


def open_studies(out, definition):
    """The Optuna module and {(problem, rule, s): its Optuna study}."""
    optuna = optuna_module()
    storage = optuna.storages.RDBStorage(f"sqlite:///{os.path.join(out, 'study.db')}")
    studies = {}
    for key in study_keys(definition):
        studies[key] = optuna.create_study(storage=storage, study_name=study_name(*key),
                                           direction="minimize", load_if_exists=True)
    return optuna, studies


def final_runs(out, definition, key, study, shared=True):
    """The final runs of study KEY: its tuned settings (when a trial
    succeeded) on every final seed, then the rule's defaults, shared by the
    studies of a (problem, rule) (the same runs, in the folders of study 1):
    with SHARED false they are left to study 1."""
    problem, rule, index = key
    space = definition["space"][str(rule)]
    best = best_trial(study.get_trials(deepcopy=False))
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
        for trial in sorted(study.get_trials(deepcopy=False), key=lambda t: t.number):
            runs = tuning_runs(out, definition, key, trial, space)
            results = [run_result(r, program) for r in runs]
            status = trial_status(trial)
            trials.append({"problem": problem, "rule": rule, "study": index, "trial": trial,
                           "number": trial.number, "round": trial.number // definition["round"] + 1,
                           "params": dict(trial_params(trial, space)) if runs else {},
                           "value": trial.value if status in ("ok", "diverged") else None,
                           "status": status, "results": results})
        best = best_trial(study.get_trials(deepcopy=False))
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
    """(all runs the study can have, those complete already)."""
    program = definition["program"]
    K = definition["trials"]
    tuning, final = seeds_of(definition["tuning_seeds"]), seeds_of(definition["final_seeds"])
    pairs = len(definition["problems"]) * len(definition["rules"])
    total = len(studies) * (K * len(tuning) + len(final)) + pairs * len(final)
    done = 0
    for key, study in studies.items():
        for trial in study.get_trials(deepcopy=False):
            runs = tuning_runs(out, definition, key, trial, definition["space"][str(key[1])])
            done += sum(1 for r in runs if run_result(r, program) is not None)
        if len(study.get_trials(deepcopy=False)) >= K:
            done += sum(1 for r in final_runs(out, definition, key, study, shared=False)
                        if run_result(r, program) is not None)
    return total, done


def ask_all(out, definition, optuna, studies, numbers):
    """Asks trials NUMBERS of every study; returns [(study, trial, its runs)]
    of those not told yet."""
    asked = []
    for key, study in studies.items():
        space = definition["space"][str(key[1])]
        ask_round(optuna, study, definition, study_name(*key), space, numbers, key[1])
        trials = {t.number: t for t in study.get_trials(deepcopy=False)}
        for n in numbers:
            trial = trials[n]
            if trial.state.name in ("RUNNING", "WAITING"):
                asked.append((study, trial, tuning_runs(out, definition, key, trial, space)))
    return asked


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


def run_rounds(out, definition, optuna, studies, args, progress):
    """Every round of trials: asks each study's trials of the round, runs their
    runs still to run, and tells the outcomes (a round already told is passed)."""
    program = definition["program"]
    K, R = definition["trials"], definition["round"]
    rounds = math.ceil(K / R)
    for g in range(rounds):
        asked = ask_all(out, definition, optuna, studies, range(g * R, min((g + 1) * R, K)))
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
        counts = tell_all(optuna, definition, asked, results)
        progress.end(f"; {len(asked)} trials told: " + ", ".join(f"{v} {k}" for k, v in counts.items()))


def run_final_runs(out, definition, studies, args, progress):
    """The final runs of every study still to run (a rule's defaults once)."""
    program = definition["program"]
    finals = [r for key, study in studies.items() for r in final_runs(out, definition, key, study, shared=False)]
    pending = [r for r in finals if run_result(r, program) is None]
    # A study with no successful trial has no tuned final runs.
    progress.total = progress.done + len(pending)
    if pending:
        progress.begin("final runs")
        run_all(out, definition, pending, args, progress)
        progress.end()
