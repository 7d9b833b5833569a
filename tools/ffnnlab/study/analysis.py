"""The numbers of a study from its trials and final runs: each problem's
target, the epochs to it, the per-(problem, rule, kind) figures over the
repeated studies (the median over studies of each study's median, its range,
the whole distribution of the final losses), the wins, the performance
profiles per study and of the medians, the probability of improvement between
tuned rules, the bootstrap intervals on all of them, the tuned values at the
edges of their spaces, and the cost.

Pure: it reads the outcomes rounds.collect gathered and writes nothing.

Every trial and final dict carries "study" (1 .. S; 1 where it is absent).

The intervals are one crossed bootstrap of the whole analysis
(stats.crossed_resamples), a problem a stratum. The final seeds are crossed
with the studies: every study of a (problem, rule) and the rule's defaults
run on the same seeds. So each of RESAMPLES rounds draws, within each
problem, its final seeds once with replacement and its studies with
replacement, and reads every drawn study on that one draw of seeds. A draw
is of (study, seed) units that carry every rule and kind of the problem, so
two figures on the same seeds stay paired (a rule's tuned and default runs,
two rules on one seed), and the defaults, the same runs in every study, are
one sample of the seeds in every round (not one per drawn study, which would
narrow their spread by the studies' count). Then everything is computed
again from the drawn runs: the medians, the targets (when relative), the
epochs to them, the best rule and the profiles. The intervals are the 2.5%
and 97.5% quantiles over the rounds, with a fixed seed, so a report gives the
same numbers every time. No draw mixes the problems.

The rounds are drawn in order by one generator, then computed in forked
worker processes, a contiguous share each (replicates), and put back in
order: the figures are the same bits as one process's."""
import concurrent.futures
import math
import multiprocessing
import os
import signal

from .. import stats
from . import profiles
from .floor import floored, floors_of
from . import runs as study_runs

# 4000 rounds: the 2.5% and 97.5% quantiles of 1000 moved by up to 0.015 in a profile score between
# bootstraps (stats.quantile_mc_error), of 4000 by about 0.006; the README's study takes some 13 s of
# processor time for them.
RESAMPLES = 4000
BOOTSTRAP_SEED = stats.BOOTSTRAP_SEED
LEVEL = 0.95
# A row whose share of final runs worse than TAIL_FACTOR x its median is
# SPLIT_SHARE or more is "split": the median hides a second, worse mode.
TAIL_FACTOR = 2.0
SPLIT_SHARE = 0.10
MEASURE_KEYS = ("loss", "epochs")
# The bootstrap's rounds go to at most BOOTSTRAP_WORKERS forked processes
# (no more than the processors), each of at least BOOTSTRAP_SHARE rounds: a
# fork of the study's interpreter costs a few ms, a round some 0.15 ms.
BOOTSTRAP_WORKERS = 8
BOOTSTRAP_SHARE = 250


def study_of(d):
    return d.get("study", 1)


def final_loss(f):
    """A final run's best loss (inf when diverged), or None when it failed or is missing."""
    if f["result"] is None or f["result"][0] == "failed":
        return None
    return math.inf if f["result"][0] == "diverged" else f["result"][1]["best_loss"]


def trained_epochs(summary):
    """The epochs a run trained, from its summary (None without one)."""
    if summary is None:
        return None
    counted = getattr(study_runs, "run_epochs", None)
    if counted is not None:
        return counted(summary)
    settings = summary.get("settings") or {}
    if "stages" not in settings or "delta_iterations" not in settings:
        return None
    return settings["stages"] * settings["delta_iterations"]


def run_key(result):
    """What tells one program run from another: its folder and command, or None."""
    if result is None or not isinstance(result[2], dict) or result[2].get("command") is None:
        return None
    return (result[2].get("folder"), tuple(result[2]["command"]))


def distinct_defaults(finals):
    """FINALS without the repeats of a default run that several studies share
    (the same command, so the same run): the defaults count once."""
    seen, kept = set(), []
    for f in finals:
        key = run_key(f["result"]) if f["kind"] == "default" else None
        if key is not None:
            if key in seen:
                continue
            seen.add(key)
        kept.append(f)
    return kept


def relative_targets(definition):
    """True when the targets come from the study's own tuned medians (no fixed targets)."""
    return not definition.get("targets")


class Table:
    """The final runs by (problem, rule, kind, study) and seed: each run's loss
    and its running best per stage, for the point figures and the resamples."""

    def __init__(self, definition, finals, floors=None):
        self.problems, self.rules = list(definition["problems"]), list(definition["rules"])
        floors = floors or {}
        self.fixed = definition.get("targets") or None
        found = sorted({study_of(f) for f in finals}) or [1]
        self.studies = found
        self.seeds = {p: sorted({f["seed"] for f in finals if f["problem"] == p}) for p in self.problems}
        self.runs = {}
        self.delta = {}
        for f in finals:
            floor = floors.get(f["problem"], 0.0)
            loss = floored(final_loss(f), floor)
            curve = None
            if f["result"] is not None and f["result"][0] == "ok":
                summary = f["result"][1]
                curve = [floored(v, floor) for v in profiles.running_best(summary.get("stage_best_losses") or [])]
                self.delta[f["problem"]] = summary["settings"]["delta_iterations"]
            key = (f["problem"], f["rule"], f["kind"], study_of(f))
            self.runs.setdefault(key, {})[f["seed"]] = (loss, curve)

    def cell(self, problem, rule, kind, study):
        """The runs of one (problem, rule, kind, study) by seed; a rule's
        defaults, the same in every study, may be recorded under one study only."""
        runs = self.runs.get((problem, rule, kind, study))
        if runs is None and kind == "default":
            runs = next((self.runs[(problem, rule, kind, s)] for s in self.studies
                         if (problem, rule, kind, s) in self.runs), None)
        return runs or {}


def row_median(study_medians):
    """The median over studies of the studies' medians (None when no study has one)."""
    present = [m for m in study_medians if m is not None]
    return profiles.median(present) if present else None


def point_draws(table):
    """The draw of the analysis itself: per problem every study, each with every seed."""
    return {p: [[(s, x) for x in table.seeds[p]] for s in table.studies] for p in table.problems}


def figures(table, draws):
    """The analysis of one draw: DRAWS {problem: [[(study, seed), ...] per
    drawn study]}, with repeats in a resample. Returns
    {"median", "epochs_median": {(p, r, k): value}, "study_medians",
    "study_epochs": {(p, r, k): [per drawn study]}, "targets": {p: loss},
    "ratio": {(p, r, k): ratio to the best tuned median}, "scores": {key: {rule:
    {"ratios", "score"}}}, "study_scores": {key: {rule: [per study position]}},
    "improvement": {(p, a, b): P(loss_a < loss_b)}}."""
    kinds = ("tuned", "default")
    study_medians, losses_of = {}, {}
    for p in table.problems:
        for r in table.rules:
            for k in kinds:
                medians, pooled = [], []
                for group in draws[p]:
                    values = []
                    for s, x in group:
                        run = table.cell(p, r, k, s).get(x)
                        if run is not None and run[0] is not None:
                            values.append(run[0])
                    medians.append(profiles.median(values) if values else None)
                    pooled += values
                study_medians[(p, r, k)] = medians
                losses_of[(p, r, k)] = pooled
    median = {key: row_median(ms) for key, ms in study_medians.items()}
    targets = {}
    for p in table.problems:
        if table.fixed:
            targets[p] = table.fixed.get(p)
        else:
            targets[p] = profiles.target_loss([median[(p, r, "tuned")] for r in table.rules])
    study_epochs = {}
    for p in table.problems:
        delta = table.delta.get(p, 0)
        for r in table.rules:
            for k in kinds:
                medians = []
                for group in draws[p]:
                    epochs = []
                    for s, x in group:
                        run = table.cell(p, r, k, s).get(x)
                        if run is None or run[0] is None:
                            continue
                        curve = run[1]
                        e = profiles.stage_epochs(curve, delta, targets[p]) if curve is not None else None
                        epochs.append(math.inf if e is None else e)
                    medians.append(profiles.median(epochs) if epochs else None)
                study_epochs[(p, r, k)] = medians
    epochs_median = {key: row_median(ms) for key, ms in study_epochs.items()}
    ratio = {}
    for p in table.problems:
        tuned = [median[(p, r, "tuned")] for r in table.rules]
        finite = [m for m in tuned if m is not None and math.isfinite(m)]
        best = min(finite) if finite else None
        for r in table.rules:
            for k in kinds:
                m = median[(p, r, k)]
                if best is None or m is None:
                    ratio[(p, r, k)] = None
                elif m == best:
                    ratio[(p, r, k)] = 1.0
                elif best == 0 or not math.isfinite(m):
                    ratio[(p, r, k)] = math.inf
                else:
                    ratio[(p, r, k)] = m / best
    scores, study_scores = {}, {}
    for key, source in (("loss", (median, study_medians)), ("epochs", (epochs_median, study_epochs))):
        overall, per_study = source
        measure = {p: {r: inf_if_none(overall[(p, r, "tuned")]) for r in table.rules} for p in table.problems}
        scores[key] = profiles.profiles(measure)
        count = len(draws[table.problems[0]]) if table.problems else 0
        study_scores[key] = {r: [] for r in table.rules}
        for i in range(count):
            measure = {p: {r: inf_if_none(per_study[(p, r, "tuned")][i]) for r in table.rules}
                       for p in table.problems}
            for r, v in profiles.profiles(measure).items():
                study_scores[key][r].append(v["score"])
    improvement = {}
    for p in table.problems:
        for i, a in enumerate(table.rules):
            for b in table.rules[i + 1:]:
                la, lb = losses_of[(p, a, "tuned")], losses_of[(p, b, "tuned")]
                improvement[(p, a, b)] = stats.probability_of_improvement(la, lb) if la and lb else None
    return {"median": median, "study_medians": study_medians, "epochs_median": epochs_median,
            "study_epochs": study_epochs, "targets": targets, "ratio": ratio, "scores": scores,
            "study_scores": study_scores, "improvement": improvement, "losses": losses_of}


def inf_if_none(value):
    return math.inf if value is None else value


def bootstrap_vector(result):
    """The figures a resample's intervals are of, in a fixed order: (name, value)."""
    items = []
    for key in sorted(result["ratio"], key=str):
        items.append((("ratio",) + key, result["ratio"][key]))
    for key in MEASURE_KEYS:
        for rule, v in result["scores"][key].items():
            items.append((("score", key, rule), v["score"]))
    for key in sorted(result["improvement"], key=str):
        items.append((("improvement",) + key, result["improvement"][key]))
    return items


def intervals(table, point, resamples=RESAMPLES, seed=BOOTSTRAP_SEED):
    """{name: (low, high)} of every figure of bootstrap_vector, from the
    crossed bootstrap the module's text describes (None where a figure is
    undefined on some resample), and {name: {"mc": the Monte Carlo errors
    of the low and the high end (stats.quantile_mc_error), "at_point": the share
    of resamples that give the point's own value}}."""
    names = [name for name, _ in bootstrap_vector(point)]
    points = [v for _, v in bootstrap_vector(point)]
    strata = {p: (table.studies, table.seeds[p]) for p in table.problems}
    replicates = replicates_of(table, list(stats.crossed_resamples(strata, resamples, seed)))
    tail = (1 - LEVEL) / 2
    bounds, extra = {}, {}
    for i, name in enumerate(names):
        column = [r[i] for r in replicates]
        found = stats.percentile_interval(column, LEVEL)
        # A quantile among infinite replicates (a rule that diverged) is infinite, not inf - inf.
        bounds[name] = None if found is None else tuple(math.inf if math.isnan(v) else v for v in found)
        if found is not None:
            extra[name] = {"mc": (stats.quantile_mc_error(column, tail), stats.quantile_mc_error(column, 1 - tail)),
                           "at_point": sum(1 for v in column if v == points[i]) / len(column)}
    return bounds, extra


def _replicates(table, copies):
    return [[v for _, v in bootstrap_vector(figures(table, copy))] for copy in copies]


# What the forked workers read: (table, copies), set only while replicates_of runs.
_shared = None


def _share_replicates(bounds):
    table, copies = _shared
    return _replicates(table, copies[bounds[0]:bounds[1]])


def _worker_signals():
    """A worker leaves Ctrl-C to the study (which stops after the shares in
    hand) and ends at SIGTERM, as the study's own handlers would not."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def replicates_of(table, copies):
    """bootstrap_vector's values of figures(TABLE, copy) for every copy of
    COPIES, in order: in forked workers, a contiguous share each, where the
    processors and the rounds allow it (and "fork" is a start method here),
    else in this process. The values travel back pickled, exactly."""
    global _shared
    workers = min(BOOTSTRAP_WORKERS, os.cpu_count() or 1, len(copies) // BOOTSTRAP_SHARE)
    if workers < 2 or "fork" not in multiprocessing.get_all_start_methods():
        return _replicates(table, copies)
    cuts = [len(copies) * i // workers for i in range(workers + 1)]
    _shared = (table, copies)
    try:
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork"),
                                                    initializer=_worker_signals) as pool:
            shares = list(pool.map(_share_replicates, zip(cuts, cuts[1:])))
    finally:
        _shared = None
    return [values for share in shares for values in share]


def edge_reason(definition, rule, name, value, side, low, high, bounds):
    """Why a tuned value at an edge need not ask for a wider space: "default"
    when it is the rule's default point (trial 0 won, where the default lies
    of itself: not clipped onto the space's end), "bound" when the edge is a bound of the setting's own range
    (BOUNDS {NAME: (lowest, highest)}: mu = 0), else None."""
    point = (definition.get("defaults") or {}).get(str(rule)) or {}
    # A default clipped into the space lies on its very end: the space, not the default, put it there.
    if name in point and value == point[name] and low < value < high:
        return "default"
    lowest, highest = (bounds or {}).get(name, (None, None))
    if side == "lower" and lowest is not None and low <= lowest:
        return "bound"
    if side == "upper" and highest is not None and high >= highest:
        return "bound"
    return None


def edges(definition, finals, bounds=None):
    """Each tuned value in the outer EDGE_SHARE of its range: [{"problem",
    "rule", "study", "setting", "value", "low", "high", "position", "side",
    "reason"}] (reason: edge_reason's, given the settings' own BOUNDS)."""
    found, seen = [], set()
    for f in finals:
        if f["kind"] != "tuned" or not f["params"]:
            continue
        key = (f["problem"], f["rule"], study_of(f))
        if key in seen:
            continue
        seen.add(key)
        space = {e["name"]: e for e in definition["space"][str(f["rule"])]}
        for name, value in f["params"]:
            e = space.get(name)
            if e is None:
                continue
            position = profiles.edge_position(value, e["low"], e["high"], e["log"])
            side = profiles.edge_side(position)
            if side is not None:
                found.append({"problem": key[0], "rule": key[1], "study": key[2], "setting": name,
                              "value": value, "low": e["low"], "high": e["high"], "log": e["log"],
                              "position": position, "side": side,
                              "reason": edge_reason(definition, key[1], name, value, side, e["low"], e["high"],
                                                    bounds)})
    return found


def cost(definition, trials, finals):
    """Per (problem, rule), then ("all", "all"): {"tuning_runs", "tuning_epochs",
    "tuning_seconds", "final_runs", "final_epochs", "final_seconds"} over the
    runs that left a result, each run once (a default run the studies share;
    the epochs of those with a summary; the seconds from their records)."""
    rows = {(p, r): {"tuning_runs": 0, "tuning_epochs": 0, "tuning_seconds": 0.0,
                     "final_runs": 0, "final_epochs": 0, "final_seconds": 0.0}
            for p in definition["problems"] for r in definition["rules"]}

    seen = set()

    def add(row, part, result):
        key = run_key(result)
        if result is None or key in seen:
            return
        if key is not None:
            seen.add(key)
        row[f"{part}_runs"] += 1
        row[f"{part}_epochs"] += trained_epochs(result[1]) or 0
        row[f"{part}_seconds"] += result[2].get("seconds") or 0.0
    for t in trials:
        # A pruned study's trial also ran at its earlier rungs (pruned.collect's "earlier").
        for result in (t["results"] or []) + t.get("earlier", []):
            add(rows[(t["problem"], t["rule"])], "tuning", result)
    for f in finals:
        add(rows[(f["problem"], f["rule"])], "final", f["result"])
    total = {k: sum(row[k] for row in rows.values()) for k in next(iter(rows.values()))} if rows else {}
    rows[("all", "all")] = total
    return rows


def trial_epochs(trial):
    """The epochs a trial's runs trained together (a pruned study's at every rung it ran)."""
    return sum(trained_epochs(r[1]) or 0 for r in (trial["results"] or []) + trial.get("earlier", [])
               if r is not None)


def analyse(definition, finals, resamples=RESAMPLES, floor=True):
    """Targets, epochs to target and every per-(problem, rule, kind) figure;
    returns {"targets", "relative", "stats": [row per (problem, rule, kind)],
    "scores": {key: {rule: {"ratios", "score", "low", "high", "study_median",
    "study_low", "study_high"}}}, "wins": {problem: {rule: count}},
    "improvement": [row per problem and pair of tuned rules], "studies"}.
    It also sets every final dict's "loss" (at least its problem's loss
    floor, unless not FLOOR) and "epochs"; "floors" {problem: floor applied}."""
    everything, finals = finals, distinct_defaults(finals)
    floors = floors_of(definition, floor)
    table = Table(definition, finals, floors)
    point = figures(table, point_draws(table))
    targets = point["targets"]
    for f in everything:
        f["loss"] = floored(final_loss(f), floors[f["problem"]])
        f["epochs"] = None
        if f["result"] is not None and f["result"][0] == "ok":
            summary = f["result"][1]
            f["epochs"] = profiles.epochs_to_target([floored(v, floors[f["problem"]])
                                                     for v in summary.get("stage_best_losses") or []],
                                                    summary["settings"]["delta_iterations"], targets[f["problem"]])
    bounds, extra = intervals(table, point, resamples) if resamples else ({}, {})
    groups = {}
    for f in finals:
        groups.setdefault((f["problem"], f["rule"], f["kind"]), []).append(f)
    rows = []
    for p in table.problems:
        for r in table.rules:
            for k in ("tuned", "default"):
                members = groups.get((p, r, k), [])
                if not members:
                    continue
                losses = [f["loss"] for f in members if f["loss"] is not None]
                reached = [f for f in members if f["epochs"] is not None]
                medians = [m for m in point["study_medians"][(p, r, k)] if m is not None]
                median = point["median"][(p, r, k)]
                row = {"problem": p, "rule": r, "kind": k, "runs": len(members), "ok": len(losses),
                       "losses": losses, "median": median,
                       "study_low": min(medians) if medians else None,
                       "study_high": max(medians) if medians else None,
                       "study_params": {study_of(f): None if f["tuned_missing"] else f["params"]
                                        for f in members},
                       "params": members[0]["params"],
                       "epochs_median": point["epochs_median"][(p, r, k)],
                       "reach_share": len(reached) / len(members),
                       "tuned_missing": all(f["tuned_missing"] for f in members),
                       "ratio": point["ratio"][(p, r, k)],
                       "interval": bounds.get(("ratio", p, r, k)),
                       "interval_mc": extra.get(("ratio", p, r, k), {}).get("mc")}
                row.update(distribution(losses, median))
                rows.append(row)
    for row in rows:
        row["worse_than_default"] = None
        row.update(worse_studies=None, default_point_studies=None)
        if row["kind"] == "tuned":
            key = (row["problem"], row["rule"])
            default = next((d for d in rows if (d["problem"], d["rule"], d["kind"]) == key + ("default",)), None)
            if default is not None and row["median"] is not None and default["median"] is not None:
                row["worse_than_default"] = row["median"] > default["median"]
            if default is not None:
                row["worse_studies"] = worse_studies(point["study_medians"][key + ("tuned",)],
                                                     point["study_medians"][key + ("default",)])
            row["default_point_studies"] = default_point_studies(definition, row)
    wins = {}
    for p in table.problems:
        wins[p] = {r: 0 for r in table.rules}
        for i in range(len(table.studies)):
            present = [(point["study_medians"][(p, r, "tuned")][i], r) for r in table.rules]
            present = [(m, r) for m, r in present if m is not None and math.isfinite(m)]
            # Rules tied at the lowest median (at the loss floor, say) each win the study.
            lowest = min((m for m, _ in present), default=None)
            for m, r in present:
                if m == lowest:
                    wins[p][r] += 1
    scores = {}
    for key in MEASURE_KEYS:
        scores[key] = {}
        for r in table.rules:
            per_study = point["study_scores"][key][r]
            low, high = bounds.get(("score", key, r)) or (None, None)
            score = point["scores"][key][r]["score"]
            end = None if low is None else ("both" if low == score == high else "lower" if score == low
                                            else "upper" if score == high else None)
            more = extra.get(("score", key, r), {})
            scores[key][r] = dict(point["scores"][key][r], low=low, high=high, mc=more.get("mc"), end=end,
                                  at_point=more.get("at_point"),
                                  study_scores=per_study,
                                  study_median=profiles.median(per_study) if per_study else None,
                                  study_low=min(per_study) if per_study else None,
                                  study_high=max(per_study) if per_study else None)
    improvement = []
    for (p, a, b), value in point["improvement"].items():
        # The units of a probability of improvement are the problem's final seeds, which every
        # study shares: its interval is no narrower than they allow (stats.share_interval).
        units = len(table.seeds[p])
        interval = stats.share_interval(value, units, bounds.get(("improvement", p, a, b))) or {}
        improvement.append({"problem": p, "rule_a": a, "rule_b": b, "probability": value,
                            "low": interval.get("low"), "high": interval.get("high"),
                            "side": interval.get("side"), "units": units,
                            "mc": extra.get(("improvement", p, a, b), {}).get("mc")})
    result = {"targets": targets, "relative": relative_targets(definition), "stats": rows, "scores": scores,
              "wins": wins, "improvement": improvement, "studies": list(table.studies), "resamples": resamples,
              "floors": floors}
    result["resolution"] = resolution(result, table.rules)
    return result


def worse_studies(tuned, default):
    """(the count of studies whose tuned median is above the defaults' median
    in that study, the count of studies with both): TUNED and DEFAULT the
    per-study medians of one (problem, rule)."""
    both = [(t, d) for t, d in zip(tuned, default) if t is not None and d is not None]
    return sum(1 for t, d in both if t > d), len(both)


def default_point_studies(definition, row):
    """(the count of studies whose tuned setting is the rule's default point,
    trial 0, which the tuning did not beat; the count with a tuned setting);
    None when the definition records no default point."""
    point = (definition.get("defaults") or {}).get(str(row["rule"]))
    if point is None:
        return None
    chosen = [p for p in row["study_params"].values() if p is not None]
    return sum(1 for p in chosen if dict(p) == point), len(chosen)


def distribution(losses, median):
    """mean, iqm, q1, q3, q10, q90 of a row's final losses, and its tail share
    (the share above TAIL_FACTOR x MEDIAN, the row's median) and split flag."""
    if not losses:
        return {"mean": None, "iqm": None, "q1": None, "q3": None, "q10": None, "q90": None,
                "tail_share": None, "split": False}
    finite = all(math.isfinite(v) for v in losses)
    tail = stats.tail_share(losses, median)
    return {"mean": stats.mean(losses) if finite else math.inf,
            "iqm": stats.iqm(losses),
            "q1": profiles.quantile(losses, 0.25), "q3": profiles.quantile(losses, 0.75),
            "q10": profiles.quantile(losses, 0.10), "q90": profiles.quantile(losses, 0.90),
            "tail_share": tail, "split": tail is not None and tail >= SPLIT_SHARE}


# The scores the answer ranks the rules by, as its sentences name them.
ANSWER_MEASURES = (("loss", "final loss"), ("epochs", "epochs to target"))


def figure(value, digits=3):
    if value is None:
        return "?"
    return "never" if value == math.inf else f"{value:.{digits}g}"


def span(low, high, digits=3):
    return f"{figure(low, digits)} - {figure(high, digits)}"


def score(value):
    """A profile score as the tables show it."""
    return "?" if value is None else f"{value:.3f}"


def ranking(result, key, rules):
    """The tuned rules by their score on KEY, best first (ties in the rules' order)."""
    scores = result["scores"][key]
    return sorted(rules, key=lambda r: (-(scores[r]["score"] if scores[r]["score"] is not None else -1),
                                        rules.index(r)))


def pair_row(result, key, a, b):
    """The resolution row (resolution()) of rules A and B on score KEY, signs as A against B."""
    for r in result["resolution"][key]:
        if (r["rule_a"], r["rule_b"]) == (a, b):
            return r
        if (r["rule_a"], r["rule_b"]) == (b, a):
            return dict(r, rule_a=a, rule_b=b, difference=-r["difference"],
                        mean_difference=None if r["mean_difference"] is None else -r["mean_difference"])
    raise KeyError((key, a, b))


def rank_claim(result, key, label, a, b):
    """(sure, sentence) of "rule A ranks above rule B by KEY" (A ranked the
    higher), as the study's resolution decides it (open_pairs' test): sure
    where the studies resolve the per-study difference and it backs the
    ranking's order (with its 95% interval, the mean difference plus or minus
    the smallest resolved), open otherwise (with the smallest difference the
    studies resolve and the studies that would resolve it). The count of
    studies that score A higher backs either."""
    sa, sb = result["scores"][key][a], result["scores"][key][b]
    r = pair_row(result, key, a, b)
    per_a, per_b = sa.get("study_scores") or [], sb.get("study_scores") or []
    count = (f"rule {a} scores higher in {sum(1 for x, y in zip(per_a, per_b) if x > y)} of "
             f"{r['studies']} studies")
    whether = f"Whether rule {a} ranks above rule {b} by {label} is open"
    if r["resolved"] is None:
        return False, (f"{whether}: with one study the spread between studies is unknown, and so is what the "
                       f"ranking resolves (run two or more, --studies)")
    d, smallest, needed = r["mean_difference"], r["smallest"], r["studies_needed"]
    interval = f"95% interval {d - smallest:.3f} - {d + smallest:.3f}"
    if r["resolved"] and r["agrees"]:
        if d == 0:
            return True, (f"Rules {a} and {b} tie by {label} in every one of the {r['studies']} studies "
                          f"({score(sa['score'])} each)")
        return True, (f"Rule {a} ranks above rule {b} by {label}: by {d:.3f} per study ({interval}), where "
                      f"{smallest:.3f} is resolved; {count}")
    if r["resolved"]:
        return False, (f"{whether}: the scores of the medians over studies put rule {a} ahead ({score(sa['score'])} "
                       f"against {score(sb['score'])}), but study by study rule {b} is ahead, by {-d:.3f} "
                       f"(95% interval {-d - smallest:.3f} - {-d + smallest:.3f}); {count}")
    need = (f"about {needed} studies would resolve it" if needed is not None
            else "no count of studies would, at a mean difference of 0")
    tie = f"rules {a} and {b} tie by the scores of the medians ({score(sa['score'])} each), and " \
        if sa["score"] == sb["score"] else ""
    return False, (f"{whether}: {tie}a difference of {d:.3f} per study where {smallest:.3f} is resolved; {need}; "
                   f"{count}")


def improvement_of(result, problem, a, b):
    """P(a run of rule A ends lower than one of rule B) on PROBLEM and its interval, or None."""
    for i in result["improvement"]:
        if i["problem"] != problem or i["probability"] is None:
            continue
        if (i["rule_a"], i["rule_b"]) == (a, b):
            return i["probability"], i["low"], i["high"]
        if (i["rule_a"], i["rule_b"]) == (b, a):
            flip = (lambda v: None if v is None else 1.0 - v)
            return 1.0 - i["probability"], flip(i["high"]), flip(i["low"])
    return None


def answer(definition, result):
    """What the study found and how sure, in sentences from its intervals
    and its resolution: {"ranking": [a sentence per score], "sure": [the
    neighbours of each ranking the studies resolve, rank_claim's], "open":
    [those they do not: open_pairs'], "problems": [a sentence per problem:
    its winner with its wins (rules tied at the lowest median each win a
    study: rules that win as many studies tie), and against the runner-up]}.
    Computed here, laid out by the report."""
    rules, studies = list(definition["rules"]), len(result["studies"])
    found = {"ranking": [], "sure": [], "open": [], "problems": []}
    for key, label in ANSWER_MEASURES:
        order = ranking(result, key, rules)
        scores = result["scores"][key]
        found["ranking"].append(f"By {label} (profile score, 95% interval): " + ", ".join(
            f"rule {r} {score(scores[r]['score'])}"
            + (f" ({span(scores[r]['low'], scores[r]['high'])})" if scores[r]["low"] is not None else "")
            for r in order) + ".")
        for a, b in zip(order, order[1:]):
            sure, text = rank_claim(result, key, label, a, b)
            found["sure" if sure else "open"].append(text + ".")
    medians = {(s["problem"], s["rule"]): s["median"] for s in result["stats"] if s["kind"] == "tuned"}
    for problem in definition["problems"]:
        wins = result["wins"][problem]
        most = max(wins.values()) if wins else 0
        if most == 0:
            found["problems"].append(f"{problem}: no tuned rule has a result.")
            continue
        leaders = [r for r in rules if wins[r] == most]
        by_median = sorted((m, rules.index(r), r) for (p, r), m in medians.items()
                           if p == problem and m is not None)
        if len(leaders) > 1:
            found["problems"].append(tie_sentence(problem, leaders, wins, studies, medians,
                                                  (result.get("floors") or {}).get(problem)) + ".")
            continue
        winner = leaders[0]
        others = ", ".join(f"rule {r} {wins[r]}" for r in sorted(rules, key=lambda r: -wins[r])
                           if wins[r] and r != winner)
        if studies == 1:
            text = f"{problem}: rule {winner} wins"
        elif most == studies:
            # Another rule's wins are studies it tied with the winner at the lowest median.
            text = (f"{problem}: rule {winner} wins every one of the {studies} studies"
                    + (f" (tied in some: {others})" if others else ""))
        else:
            text = (f"{problem}: rule {winner} wins {wins[winner]} of {studies} studies ({others}): the winner "
                    f"changes from study to study")
        runner = next((r for _, _, r in by_median if r != winner), None)
        p = improvement_of(result, problem, winner, runner) if runner is not None else None
        if p is not None and p[1] is not None:
            if p[1] > 0.5:
                text += (f"; against rule {runner}, the next by median, its runs end lower more often than not "
                         f"(P {p[0]:.2f}, 95% interval {p[1]:.2f} - {p[2]:.2f})")
            else:
                text += (f"; against rule {runner}, the next by median, not surely: P(its run ends lower) "
                         f"{p[0]:.2f}, 95% interval {p[1]:.2f} - {p[2]:.2f}")
        found["problems"].append(text + ".")
    return found


def rules_text(rules):
    """The words for RULES: "rules 1, 3 and 4"."""
    names = [str(r) for r in rules]
    return "rules " + (", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0])


def tie_sentence(problem, leaders, wins, studies, medians, floor):
    """PROBLEM's sentence where the rules LEADERS win as many studies (WINS
    {rule: count}), each at the lowest median of the studies it wins: a tie,
    at the loss FLOOR where their medians over studies all lie there."""
    others = ", ".join(f"rule {r} {wins[r]}" for r in sorted(wins, key=lambda r: -wins[r])
                       if wins[r] and r not in leaders)
    most = wins[leaders[0]]
    if studies == 1:
        text = f"{problem}: {rules_text(leaders)} tie at the lowest median"
    else:
        where = f"every one of the {studies} studies" if most == studies else f"{most} of {studies} studies"
        text = f"{problem}: {rules_text(leaders)} tie, each with the lowest median in {where}"
    if others:
        text += f" ({others})"
    if most < studies:
        text += ": the winner changes from study to study"
    at = {medians.get((problem, r)) for r in leaders}
    if floor and at == {floor}:
        text += f"; their medians lie at the loss floor ({floor:.3g}), below which losses count as equal"
    return text

# --- The resolution of a study ----------------------------------------------------
#
# The studies of a study are its independent replicates: each tunes every
# rule afresh on the same problems, and each study's own profile scores
# (figures' "study_scores") are one draw of what the rules' scores are. Two
# rules compare paired by study (study i of rule A against study i of rule
# B: the same problems, seeds and budget). With the normal approximation,
# the mean over S studies of the per-study differences d_i has the standard
# error s / sqrt(S), s their sample standard deviation (the between-study
# spread), so the smallest difference S studies resolve at 95% (two-sided)
# is z s / sqrt(S), z = 1.96; a pair is resolved when its mean difference is
# larger than that. An open pair of mean difference d would be resolved by
# about (z s / d)^2 studies at the same budget: the count at which the
# observed difference is exactly as large as the smallest resolvable one
# (a study of that size resolves it about half the time; for 80% power,
# (1.96 + 0.84)^2 / 1.96^2, about twice as many).

def pair_resolution(a_scores, b_scores, level=LEVEL):
    """The resolution of rules A and B on one score, from their per-study
    scores A_SCORES and B_SCORES (lists paired by study):
      {"studies": S, "mean_difference": the mean of a_i - b_i,
       "spread": their sample standard deviation (n - 1; None with S < 2),
       "smallest": z spread / sqrt(S), the smallest difference resolved,
       "resolved": True when |mean_difference| > smallest, or when both
           are 0 (equal in every study); None with S < 2,
       "studies_needed": ceil((z spread / |mean_difference|)^2), at least 2,
           for a difference that is not 0 (None otherwise)}
    z is the normal (1 + LEVEL)/2 quantile."""
    pairs = [(a, b) for a, b in zip(a_scores, b_scores) if a is not None and b is not None]
    d = [a - b for a, b in pairs]
    result = {"studies": len(d), "mean_difference": stats.mean(d) if d else None, "spread": None,
              "smallest": None, "resolved": None, "studies_needed": None}
    if len(d) < 2:
        return result
    z = stats.normal_quantile((1 + level) / 2)
    mean = result["mean_difference"]
    spread = math.sqrt(math.fsum((x - mean) ** 2 for x in d) / (len(d) - 1))
    smallest = z * spread / math.sqrt(len(d))
    result.update(spread=spread, smallest=smallest,
                  resolved=abs(mean) > smallest or (mean == 0 and spread == 0))
    if mean != 0:
        result["studies_needed"] = max(2, math.ceil((z * spread / abs(mean)) ** 2))
    return result


def resolution(result, rules):
    """For each score (MEASURE_KEYS) of RESULT (analyse's), every pair of
    RULES (a before b in the list): [pair_resolution(...) with "rule_a",
    "rule_b", "difference" (the two rules' scores' difference, a - b),
    "agrees" (the mean difference per study has the sign of that
    difference, or both are 0: the studies back the ranking's order, or
    reverse it) and "adjacent" (next to each other in the ranking)]."""
    found = {}
    for key in MEASURE_KEYS:
        scores = result["scores"][key]
        order = ranking(result, key, rules)
        neighbours = {frozenset(p) for p in zip(order, order[1:])}
        found[key] = []
        for i, a in enumerate(rules):
            for b in rules[i + 1:]:
                row = pair_resolution(scores[a]["study_scores"], scores[b]["study_scores"])
                difference = scores[a]["score"] - scores[b]["score"]
                mean = row["mean_difference"]
                row.update(rule_a=a, rule_b=b, difference=difference,
                           agrees=mean is not None and (mean > 0) == (difference > 0) and (mean < 0) == (difference < 0),
                           adjacent=frozenset((a, b)) in neighbours)
                found[key].append(row)
    return found


def open_pairs(result, keys=MEASURE_KEYS):
    """The adjacent pairs of each ranking (ranking() of each score in KEYS)
    whose order the study does not resolve: [(key, better rule, worse rule)]
    in the ranking's order; every adjacent pair with one study only, and a
    pair the studies resolve the other way (their mean difference against
    the ranking's, which ranks by the scores of the medians over studies)."""
    found = []
    for key in keys:
        scores = result["scores"][key]
        rules = list(scores)
        order = ranking(result, key, rules)
        rows = {frozenset((r["rule_a"], r["rule_b"])): r for r in result["resolution"][key]}
        for a, b in zip(order, order[1:]):
            row = rows[frozenset((a, b))]
            if not row["resolved"] or not row["agrees"]:
                found.append((key, a, b))
    return found
