"""The study's Optuna studies and their rounds: one study per (problem, rule)
in OUT/study.db; trials asked round by round with a sampler made afresh for
each trial (seeded from the study seed, the study's name and the trial's
number), their runs, their outcomes told back; the final runs of the chosen
settings and the defaults; and the trials and final runs gathered for the
analysis and the report (collect)."""
import hashlib
import math
import os

from ..runs import Stop
from . import profiles
from .definition import KINDS, seeds_of, study_name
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


def collect(out, definition, studies):
    """The trials and final runs of every study, with their outcomes."""
    program = definition["program"]
    trials, finals = [], []
    for (problem, rule), study in studies.items():
        space = definition["space"][str(rule)]
        for trial in sorted(study.get_trials(deepcopy=False), key=lambda t: t.number):
            results = [run_result(r, program) for r in tuning_runs(out, definition, problem, rule, trial, space)]
            trials.append({"problem": problem, "rule": rule, "trial": trial, "results": results,
                           "status": trial_status(trial)})
        best = best_trial(study.get_trials(deepcopy=False))
        for kind in KINDS:
            params = trial_params(best, space) if kind == "tuned" and best is not None else []
            for seed in seeds_of(definition["final_seeds"]):
                run = Run(out, definition, problem, rule, kind, seed, params)
                result = run_result(run, program) if (kind == "default" or best is not None) else None
                finals.append({"problem": problem, "rule": rule, "kind": kind, "seed": seed,
                               "params": params, "result": result,
                               "tuned_missing": kind == "tuned" and best is None})
    return trials, finals


def run_counts(out, definition, studies):
    """(all runs the study can have, those complete already)."""
    program = definition["program"]
    K = definition["trials"]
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
    return total, done


def run_rounds(out, definition, optuna, studies, args, progress):
    """Every round of trials: asks each study's trials of the round, runs their
    runs still to run, and tells the outcomes (a round already told is passed)."""
    program = definition["program"]
    K, R = definition["trials"], definition["round"]
    rounds = math.ceil(K / R)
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


def run_final_runs(out, definition, studies, args, progress):
    """The final runs of every study still to run."""
    program = definition["program"]
    finals = [r for (problem, rule), study in studies.items()
              for r in final_runs(out, definition, problem, rule, study)]
    pending = [r for r in finals if run_result(r, program) is None]
    # A study with no successful trial has no tuned final runs.
    progress.total = progress.done + len(pending)
    if pending:
        progress.begin("final runs")
        run_all(out, definition, pending, args, progress)
        progress.end()
