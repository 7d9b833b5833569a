"""Pruned studies (--pruner sha|hyperband): the rounds of a study whose trials
stop early, by successive halving over stage counts (ffnnlab.pruning holds
the arithmetic), told to Optuna as they stop.

A round's trials run first with --stages set to the smallest rung of the
round's plan; when every run of that rung is back (of the study: each study
goes on on its own, schedule.py), the study keeps the best 1/F of them by the objective at that rung (the study's
--objective over the tuning seeds of stage_best_losses at the rung's stage count;
ties to the lower trial number), reports that value to Optuna
(trial.report(value, step=stages)) and tells the others PRUNED; the kept ones
run again at the next rung, from the start, until the full stages, where they
are told their objective as in an unpruned study. A trial whose runs fail at a
rung is FAIL there, and stays failed (its round's decisions are made; a later
`study run` does not run its failed runs again, as it does in an unpruned
study); one that diverges is told +inf (diverged) there: its longer runs would
begin with the same stages. Every decision is made in trial order
from the runs' results alone, so a study gives the same trials, pruned set and
tables at any --jobs, locally or on Slurm, and after any interruption (a
decision already told is made again, from the same runs, and not told twice).

Successive halving (sha) takes the study's rounds of --round trials; Hyperband
(hyperband) deals the trials to Li et al.'s brackets instead, each bracket one
round with its own rungs (pruning.hyperband_schedule), and --round is not used.

A run at a rung below the full stages lies in
OUT/runs/PROBLEM/rule-R/rung-K/trial-T/seed-S (K its stages); a run at the full
stages in the trial's own folder, as in an unpruned study. The runs of a trial
are re-run from the start at each rung: pruning.py's top says what the
repeated prefixes cost.

  definition_keys  the --pruner, --min-stages, --reduction options as study.json keeps them
  schedule         a study's rounds: their trial numbers and rungs
  rung_runs        a trial's runs at a rung
  run_counts, flows, collect   what command.py calls for a pruned study in
                   place of rounds' own
"""
import math
import os

from .. import pruning
from ..definition import UsageError, program_settings
from . import rounds, schedule as sched
from .definition import KINDS, plural, seeds_of, study_name
from .runs import complete

PRUNERS = ("none", "sha", "hyperband")
# The trial's Optuna user attribute that holds the stages it reached.
RUNG_ATTR = "rung"


def is_pruned(definition):
    """Whether the study prunes (a study.json without "pruner" does not)."""
    return definition.get("pruner", "none") != "none"


def definition_keys(args, definition):
    """What study.json keeps of --pruner, --min-stages and --reduction:
    {} for --pruner none (the study.json of an unpruned study is as it was),
    else {"pruner", "min_stages", "reduction", "rungs"}, the rungs ending at
    the study's stages (the --set stages value, else the program's default).
    UsageError for a value out of range."""
    if args.pruner == "none":
        for option, value in (("--min-stages", args.min_stages), ("--reduction", args.reduction)):
            if value is not None:
                raise UsageError(f"{option} needs --pruner sha or hyperband")
        return {}
    reduction = pruning.DEFAULT_REDUCTION if args.reduction is None else args.reduction
    if reduction < 2:
        raise UsageError(f"--reduction {reduction}: expected an integer of at least 2")
    fixed = next((s["value"] for s in definition["set"] if s["name"] == "stages"), None)
    if fixed is not None:
        try:
            stages = int(fixed)
        except ValueError:
            raise UsageError(f"--set stages={fixed}: a pruned study needs a whole number of stages") from None
    else:
        listed = next((s for s in program_settings(definition["program"]) or [] if s["name"] == "stages"), None)
        if listed is None or not isinstance(listed.get("default"), int):
            raise UsageError(f"--pruner {args.pruner}: {definition['program']} lists no stages setting "
                             f"(--list-settings) to prune by")
        stages = listed["default"]
    if stages < 2:
        raise UsageError(f"--pruner {args.pruner}: the study has {stages} stage; pruning needs at least 2")
    low = pruning.default_min_stages(stages) if args.min_stages is None else args.min_stages
    if not 1 <= low < stages:
        raise UsageError(f"--min-stages {low}: expected 1 to {stages - 1} (the study's stages are {stages})")
    return {"pruner": args.pruner, "min_stages": low, "reduction": reduction,
            "rungs": list(pruning.rungs(stages, low, reduction))}


def schedule(definition):
    """The rounds of each study: [(trial numbers, rungs)], in order. sha: the
    rounds of --round trials over the study's rungs; hyperband: Li et al.'s
    brackets, each over its own last rungs."""
    K, ladder, F = definition["trials"], tuple(definition["rungs"]), definition["reduction"]
    if definition["pruner"] == "hyperband":
        return [(list(numbers), bracket.rungs) for bracket, numbers in pruning.hyperband_schedule(range(K), ladder, F)]
    R = definition["round"]
    return [(list(range(g * R, min((g + 1) * R, K))), ladder) for g in range(math.ceil(K / R))]


def rounds_text(definition):
    """How the plan line names a pruned study's rounds."""
    plan = schedule(definition)
    kind = ("bracket" if definition["pruner"] == "hyperband" else "round") + ("s" if len(plan) != 1 else "")
    return (f"{len(plan)} {kind} of up to {max(len(n) for n, _ in plan)}, pruned ({definition['pruner']}) "
            f"at {', '.join(map(str, definition['rungs']))} stages")


def round_steps(definition, numbers, ladder):
    """The stage counts a round's runs are made at, and how many trials each."""
    return pruning.plan(len(numbers), ladder, definition["reduction"])


def rung_runs(out, definition, key, trial, space, stages):
    """The runs of TRIAL of study KEY with --stages STAGES, one per tuning
    seed (none while the trial lacks a setting): at the full stages the
    trial's own runs; below them, runs in rung-STAGES/trial-T, their --stages
    replaced (or added), numbered past every run an unpruned study has."""
    runs = rounds.tuning_runs(out, definition, key, trial, space)
    ladder = definition["rungs"]
    if stages == ladder[-1]:
        return runs
    studies = len(definition["problems"]) * len(definition["rules"]) * definition.get("studies", 1)
    tuning = len(seeds_of(definition["tuning_seeds"]))
    trial_runs = studies * definition["trials"] * tuning
    base = trial_runs + studies * len(KINDS) * len(seeds_of(definition["final_seeds"]))
    for r in runs:
        r.index = base + ladder.index(stages) * trial_runs + r.index
        r.part = f"rung-{stages}/{r.part}"
        r.dir = os.path.join(os.path.dirname(os.path.dirname(r.dir)), r.part, os.path.basename(r.dir))
        options = [(n, v) for n, v in r.options if n != "stages"]
        at = next((i for i, (n, _) in enumerate(r.options) if n == "stages"), len(options))
        r.options = options[:at] + [("stages", str(stages))] + options[at:]
    return runs


def rung_objective(definition, results, stages):
    """(status, value) of a trial at a rung below the full stages from its
    runs' results: "failed" (None), "diverged" (+inf), else "ok" and the
    objective over the tuning seeds of stage_best_losses[stages] (+inf where
    a seed has no finite loss by then)."""
    statuses = [r[0] for r in results]
    if "failed" in statuses:
        return "failed", None
    if "diverged" in statuses:
        return "diverged", math.inf
    losses = []
    for r in results:
        curve = r[1].get("stage_best_losses") or []
        value = curve[stages] if len(curve) > stages else None
        losses.append(value if isinstance(value, (int, float)) and math.isfinite(value) else math.inf)
    return "ok", rounds.objective_value(definition["objective"], losses)


def round_trials(optuna, definition, studies, numbers):
    """{study key: {trial number: trial}} of a round's trials, asked where
    they are not yet."""
    found = {}
    for key, study in studies.items():
        space = definition["space"][str(key[1])]
        rounds.ask_round(optuna, study, definition, study_name(*key), space, range(numbers[0], numbers[-1] + 1),
                         key[1])
        trials = {t.number: t for t in study.get_trials(deepcopy=False)}
        found[key] = {n: trials[n] for n in numbers}
    return found


def unfinished(trial):
    return trial.state.name in ("RUNNING", "WAITING")


def settle(optuna, study, trial, stages, state, value=None, report=None):
    """Tells a trial still running its end at rung STAGES (its rung attribute,
    the rung's value reported first when REPORT is a finite number); a trial
    told already is left as it is. Whether it was told now."""
    if not unfinished(trial):
        return False
    live = optuna.trial.Trial(study, trial._trial_id)
    live.set_user_attr(RUNG_ATTR, stages)
    if report is not None and math.isfinite(report) and stages not in trial.intermediate_values:
        live.report(report, step=stages)
    if state == "complete":
        study.tell(trial.number, value)
    else:
        study.tell(trial.number, state=getattr(optuna.trial.TrialState, state.upper()))
    return True


def to_run(result, trial):
    """Whether a run of a round goes (again): one still to run, or one that
    failed of a trial not told yet."""
    return result is None or not complete(result) and unfinished(trial)


def step_labels(definition):
    """The label of each step of every study's rounds: each rung of each round, in order."""
    plan = schedule(definition)
    return [f"round {g + 1}/{len(plan)} at {stages} stage{'s' if stages > 1 else ''}"
            for g, (numbers, ladder) in enumerate(plan) for stages, _ in round_steps(definition, numbers, ladder)]


def study_flow(out, definition, optuna, key, study, steps, progress, finals):
    """Every round of study KEY, rung by rung (see the top of this file), as
    rounds.study_flow goes: each rung's runs yielded, its decisions made
    once they are back; then, with FINALS, its tuned final runs."""
    program = definition["program"]
    space = definition["space"][str(key[1])]
    step = 0
    for g, (numbers, ladder) in enumerate(schedule(definition)):
        rungs = round_steps(definition, numbers, ladder)
        trials = round_trials(optuna, definition, {key: study}, numbers)[key]
        if not any(unfinished(t) for t in trials.values()):
            step += len(rungs)
            steps.done(study, step - 1)
            continue
        going = list(numbers)
        for i, (stages, _) in enumerate(rungs):
            last = i + 1 == len(rungs)
            runs = {n: rung_runs(out, definition, key, trials[n], space, stages) for n in going}
            # A run still to run, or one that failed, of a trial not told yet; of a trial told
            # already (the decisions are made again) only a run that left nothing.
            pending = [r for n, rs in runs.items() for r in rs if to_run(rounds.run_result(r, program), trials[n])]
            yield sched.Batch(pending, step)
            results = {n: [rounds.run_result(r, program) for r in rs] for n, rs in runs.items()}
            rounds.missing_results(progress, f"round {g + 1} of {study_name(*key)} at {stages} stages",
                                   [r for rs in results.values() for r in rs])
            counts = {"ok": 0, "diverged": 0, "failed": 0, "pruned": 0}
            at_rung = {}
            for n in going:
                trial = trials[n]
                if last:
                    state, value, status = rounds.trial_outcome(results[n], definition["objective"])
                    if settle(optuna, study, trial, stages, state, value, report=value):
                        counts[status] += 1
                    continue
                status, value = rung_objective(definition, results[n], stages)
                at_rung[n] = value if status == "ok" else None
                if status != "ok" and settle(optuna, study, trial, stages,
                                             "fail" if status == "failed" else "complete", value):
                    counts[status] += 1
            if not last:
                kept = pruning.promote(at_rung, rungs[i + 1][1])
                for n, value in at_rung.items():
                    if n not in kept and value is not None:
                        if settle(optuna, study, trials[n], stages, "pruned", report=value):
                            counts["pruned"] += 1
                    elif n in kept and unfinished(trials[n]) and value is not None \
                            and stages not in trials[n].intermediate_values:
                        optuna.trial.Trial(study, trials[n]._trial_id).report(value, step=stages)
                going = kept
            steps.done(study, step, counts)
            step += 1
    if finals:
        yield from rounds.tuned_flow(out, definition, key, study, steps, progress, len(steps.labels) - 1)
    steps.finished(study)


def rung_note(counts):
    return (f"; {plural(sum(counts.values()), 'trial')} told: "
            + ", ".join(f"{counts.get(k, 0)} {k}" for k in ("ok", "diverged", "failed", "pruned")))


def flows(out, definition, optuna, studies, progress, finals=True):
    """rounds.flows for a pruned study: its studies' rounds rung by rung."""
    return rounds.make_flows(out, definition, optuna, studies, progress, finals, step_labels(definition),
                             rung_note, study_flow)


def run_counts(out, definition, studies):
    """(all runs the study can have, those complete already): every round's
    planned runs at each of its rungs, then the final runs (as rounds counts
    them, and the runs at the full stages it finds)."""
    program = definition["program"]
    total, done = rounds.run_counts(out, definition, studies)
    tuning = len(seeds_of(definition["tuning_seeds"]))
    planned = sum(count for numbers, ladder in schedule(definition)
                  for _, count in round_steps(definition, numbers, ladder))
    total += len(studies) * (planned - definition["trials"]) * tuning
    below = [k for k in definition["rungs"] if k < definition["rungs"][-1]]
    for key, study in studies.items():
        space = definition["space"][str(key[1])]
        for trial in study.get_trials(deepcopy=False):
            for stages in below:
                done += sum(1 for r in rung_runs(out, definition, key, trial, space, stages)
                            if complete(rounds.run_result(r, program)))
    return total, done


def work_left(out, definition, studies):
    """The runs still to run as runs at the full stages (a run at K of S stages
    counts K/S of one): what the plan's estimate of the time left is of."""
    program = definition["program"]
    full = definition["rungs"][-1]
    tuning = len(seeds_of(definition["tuning_seeds"]))
    total, done = rounds.run_counts(out, definition, studies)
    stages = sum(k * count for numbers, ladder in schedule(definition)
                 for k, count in round_steps(definition, numbers, ladder))
    work = total + len(studies) * tuning * (stages / full - definition["trials"])
    below = [k for k in definition["rungs"] if k < full]
    for key, study in studies.items():
        space = definition["space"][str(key[1])]
        for trial in study.get_trials(deepcopy=False):
            for k in below:
                done += k / full * sum(1 for r in rung_runs(out, definition, key, trial, space, k)
                                       if complete(rounds.run_result(r, program)))
    return max(work - done, 0.0)


def collect(out, definition, studies):
    """rounds.collect's trials and final runs, each trial with what pruning
    adds: "rung" (the stages it reached, None while pending), "pruned"
    (whether it stopped short of the full stages by a decision; a failed or
    diverged trial is not pruned), status "pruned" and "value" the objective
    at the rung for those, "round" (its
    round, a bracket with hyperband), "results" its runs at its rung (one per
    tuning seed) and "earlier" the results of its runs at the rungs before."""
    trials, finals = rounds.collect(out, definition, studies)
    program = definition["program"]
    where = {}
    for g, (numbers, ladder) in enumerate(schedule(definition)):
        steps = [stages for stages, _ in round_steps(definition, numbers, ladder)]
        for n in numbers:
            where[n] = (g + 1, steps)
    for t in trials:
        trial = t["trial"]
        key = (t["problem"], t["rule"], t["study"])
        space = definition["space"][str(t["rule"])]
        g, steps = where[trial.number]
        rung = trial.user_attrs.get(RUNG_ATTR)
        t["round"], t["rung"], t["earlier"] = g, rung, []
        t["pruned"] = trial.state.name == "PRUNED"
        if t["pruned"]:
            # Optuna's value of a pruned trial: its objective at its rung.
            t["status"], t["value"] = "pruned", trial.value
        if rung in steps:
            t["results"] = [rounds.run_result(r, program)
                            for r in rung_runs(out, definition, key, trial, space, rung)]
            t["earlier"] = [rounds.run_result(r, program) for stages in steps[:steps.index(rung)]
                            for r in rung_runs(out, definition, key, trial, space, stages)]
    return trials, finals
