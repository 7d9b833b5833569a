"""The numbers of a study from its final runs: each problem's target, the
epochs to it, the per-(problem, rule, kind) medians, quartiles and ratios to
the best tuned rule with their intervals, and the performance profiles.
Pure: it reads the outcomes rounds.collect gathered and writes nothing."""
import math

from ..stats import bootstrap_ratio_interval
from . import profiles


def final_loss(f):
    """A final run's best loss (inf when diverged), or None when it failed or is missing."""
    if f["result"] is None or f["result"][0] == "failed":
        return None
    return math.inf if f["result"][0] == "diverged" else f["result"][1]["best_loss"]


def analyse(definition, finals):
    """Targets, epochs to target and the per-(problem, rule, kind) statistics."""
    groups = {}
    for f in finals:
        groups.setdefault((f["problem"], f["rule"], f["kind"]), []).append(f)
    targets = {}
    for problem in definition["problems"]:
        medians = []
        for rule in definition["rules"]:
            losses = [v for v in map(final_loss, groups[(problem, rule, "tuned")]) if v is not None]
            medians.append(profiles.median(losses) if losses else None)
        targets[problem] = profiles.target_loss(medians)
    for f in finals:
        f["loss"] = final_loss(f)
        f["epochs"] = None
        if f["result"] is not None and f["result"][0] == "ok":
            summary = f["result"][1]
            stages = summary.get("stage_best_losses") or []
            f["epochs"] = profiles.epochs_to_target(stages, summary["settings"]["delta_iterations"],
                                                    targets[f["problem"]])
    stats = []
    for (problem, rule, kind), members in groups.items():
        losses = [f["loss"] for f in members if f["loss"] is not None]
        reached = [f["epochs"] for f in members if f["epochs"] is not None]
        epochs = [f["epochs"] if f["epochs"] is not None else math.inf for f in members if f["loss"] is not None]
        stats.append({"problem": problem, "rule": rule, "kind": kind, "params": members[0]["params"],
                      "runs": len(members), "ok": len(losses), "losses": losses,
                      "median": profiles.median(losses) if losses else None,
                      "q1": profiles.quantile(losses, 0.25) if losses else None,
                      "q3": profiles.quantile(losses, 0.75) if losses else None,
                      "epochs_median": profiles.median(epochs) if epochs else None,
                      "reach_share": len(reached) / len(members) if members else 0.0,
                      "tuned_missing": members[0]["tuned_missing"]})
    for problem in definition["problems"]:
        tuned = [s for s in stats if s["problem"] == problem and s["kind"] == "tuned"
                 and s["median"] is not None and math.isfinite(s["median"])]
        best = min(tuned, key=lambda s: (s["median"], s["rule"])) if tuned else None
        for s in stats:
            if s["problem"] != problem:
                continue
            s["ratio"] = s["interval"] = None
            if best is not None and s["median"] is not None and best["median"] > 0:
                s["ratio"] = s["median"] / best["median"]
                if s is not best and all(math.isfinite(v) for v in s["losses"]):
                    s["interval"] = bootstrap_ratio_interval(s["losses"], best["losses"])
    measure = {}
    for key in ("loss", "epochs"):
        measure[key] = {}
        for problem in definition["problems"]:
            row = {}
            for rule in definition["rules"]:
                s = next(s for s in stats if (s["problem"], s["rule"], s["kind"]) == (problem, rule, "tuned"))
                value = s["median"] if key == "loss" else s["epochs_median"]
                row[rule] = math.inf if value is None else value
            measure[key][problem] = row
    return targets, stats, {key: profiles.profiles(m) for key, m in measure.items()}
