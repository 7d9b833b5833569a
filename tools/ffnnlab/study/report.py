"""The tables, plots and page of a study: trials.csv, final.csv, summary.md,
summary.csv, scores.csv, improvement.csv, edges.csv, cost.csv, plots/ and
report.html, from the trials and final runs
rounds.collect gathered and the analysis of them, so `study report` can
write them again."""
import csv
import html
import io
import json
import math
import os
import shutil
import sys

from .. import safefs
from ..gnuplot import number as n, quote as q, render
from ..report import cell, csv_text, number_text, stage_losses
from ..runs import clock_text
from ..definition import program_settings
from .. import stats
from . import profiles
from .analysis import analyse, answer, cost, edges, pair_row, ranking, study_of, trial_epochs
from .definition import PROGRAM_NAME, accepted_bounds, describe_definition, searched_names, seeds_of

MEASURES = (("loss", "median final best loss"), ("epochs", "median epochs to target"))
# Every plot's size and text size: the page shows a plot at up to its own
# width, so its text is read at this size on a screen 1280 pixels wide.
PLOT_SIZE = {"width": 1000, "height": 620, "font_size": 15}
# The page's caption of each plot, by the plot's name: NAME_N (N the
# problem's place in the list, budget_1: "budget" on the second problem),
# slice_PROBLEM_rule-R, or the name itself.
CAPTIONS = {"profile_loss": "Performance profiles of the tuned rules by median final best loss",
            "profile_epochs": "Performance profiles of the tuned rules by median epochs to target",
            "budget": "Budget curves on {problem}: the best objective so far against the trials, per rule",
            "budget_epochs": "Budget curves on {problem}: the best objective so far against the epochs trained, "
                             "per rule",
            "final": "Final best losses on {problem}: one point a final run, per rule and kind",
            "ecdf": "Distribution of the final best losses on {problem}, per rule and kind",
            "slice": "Slices on {problem}, rule {rule}: every trial's objective against each searched setting"}
# The page's style (the comparison's page too): a table wider than the page
# breaks its cells' text at spaces (a range after its dash), and scrolls by
# itself only when that is not enough; a plot at its own size or narrower.
PAGE_STYLE = ("body{font-family:sans-serif;margin:2em;max-width:80em}table{border-collapse:collapse;"
              "margin:1em 0;display:block;max-width:100%;overflow-x:auto;font-size:0.95em}td,th{border:1px solid #aaa;"
              "padding:0.2em 0.4em;text-align:right}td:first-child{white-space:nowrap}td:first-child,th{text-align:left}"
              "tr.flagged{background:#fde8c8}figure{margin:2em 0}svg{max-width:100%;height:auto}"
              "figcaption{font-size:1.1em;margin-top:0.3em}nav li{margin:0.1em 0}")


def short(value, digits=4):
    if value is None:
        return ""
    if isinstance(value, float) and math.isinf(value):
        return "never" if value > 0 else "-inf"
    return f"{value:.{digits}g}"


def epochs_text(value):
    """Epochs in whole numbers (a median of two may end in .5); never when infinite."""
    if value is None:
        return ""
    if math.isinf(value):
        return "never"
    return str(int(value)) if value == int(value) else f"{value:.1f}"


def params_text(params):
    return " ".join(f"{n}={v:.4g}" for n, v in params) if params else "(defaults)"


def settings_text(row):
    """A row's settings; with several studies, each study's tuned settings."""
    by_study = row["study_params"]
    if row["kind"] != "tuned" or len(by_study) <= 1:
        return params_text(row["params"])
    return "; ".join(f"study {s}: " + ("(no trial succeeded)" if p is None else params_text(p))
                     for s, p in sorted(by_study.items()))


def end_rounded(value, mc, end):
    """An interval's END (0 low, 1 high) without the digits its own Monte Carlo
    error can change (MC: the two ends' errors, or None), rounded outward."""
    return stats.mc_rounded(value, None if mc is None else mc[end], "up" if end else "down")


def interval_text(bounds, digits=4, mc=None):
    """LOW - HIGH to DIGITS significant digits, without the digits the
    bootstrap's Monte Carlo errors MC (low, high) can change (stats.mc_rounded)."""
    if not bounds or bounds[0] is None:
        return ""
    return f"{short(end_rounded(bounds[0], mc, 0), digits)} - {short(end_rounded(bounds[1], mc, 1), digits)}"


def share_text(i, digits=3):
    """A probability's interval (stats.share_interval): LOW - HIGH, or one-sided
    "<= HIGH" / ">= LOW" where the point is 0 or 1."""
    if i.get("low") is None:
        return ""
    low, high = end_rounded(i["low"], i.get("mc"), 0), end_rounded(i["high"], i.get("mc"), 1)
    if i.get("side") == "at most":
        return f"<= {short(high, digits)}"
    if i.get("side") == "at least":
        return f">= {short(low, digits)}"
    return f"{short(low, digits)} - {short(high, digits)}"


def score_interval_text(s):
    """A score's interval, and where the score lies at one of its ends, that said with the reason."""
    text = interval_text((s["low"], s["high"]), 3, s.get("mc"))
    if s.get("end") is None or not text:
        return text
    share = f"{s['at_point']:.0%} of the resamples"
    if s["score"] >= 1 and s["end"] in ("upper", "both"):
        return f"{text} (1, the highest score: best on every problem in {share})"
    if s["score"] <= 0 and s["end"] in ("lower", "both"):
        return f"{text} (0, the lowest score: beyond ratio 4 on every problem in {share})"
    where = {"both": "at both ends", "lower": "at its lower end", "upper": "at its upper end"}[s["end"]]
    return (f"{text} (the score {where}: {share} give that very score, as a ratio counts only from 1, the "
            f"best, to 4, and a rule that stays best, or beyond 4, on the same problems keeps its score; the "
            f"interval cannot say how far past that end the score may lie)")


def count_text(counted):
    """(k, n) as "k of n"; empty for None."""
    return "" if counted is None else f"{counted[0]} of {counted[1]}"


def target_text(result, problem):
    target = result["targets"][problem]
    if result["relative"]:
        return f"relative target loss {short(target)}: twice the lowest tuned median"
    return f"fixed target loss {short(target)}"


def trials_table(definition, trials):
    names = searched_names(definition)
    tuning = seeds_of(definition["tuning_seeds"])
    # A pruned study's trials (pruned.collect) also say the stages they reached.
    pruning = "rung" in (trials[0] if trials else {})
    header = ["problem", "rule", "study", "trial", "round"] + names + ["objective", "status"]
    header += ["rung", "pruned"] if pruning else []
    header += [f"best_loss_seed_{s}" for s in tuning] + ["epochs", "wall_seconds"]
    rows = []
    for t in trials:
        trial = t["trial"]
        cells = [t["problem"], t["rule"], study_of(t), trial.number,
                 t.get("round", trial.number // definition["round"] + 1)]
        cells += [number_text(trial.params.get(n)) for n in names]
        cells += [number_text(t["value"]) if t["status"] in ("ok", "diverged", "pruned") else "", t["status"]]
        if pruning:
            cells += [t["rung"] if t["rung"] is not None else "", "true" if t["pruned"] else "false"]
        seconds = sum((r[2].get("seconds") or 0.0 for r in t.get("earlier", []) if r is not None), 0.0)
        for r in t["results"] or [None] * len(tuning):
            if r is None:
                cells.append("")
                continue
            seconds += r[2].get("seconds") or 0.0
            cells.append("inf" if r[0] == "diverged" else number_text(r[1]["best_loss"]) if r[0] == "ok" else "")
        cells += [trial_epochs(t), number_text(seconds)]
        rows.append(cells)
    return csv_text(header, rows)


def final_table(finals):
    header = ["problem", "rule", "study", "kind", "seed", "best_loss", "table_loss", "first_stage_loss",
              "last_stage_loss", "epochs_to_target", "status", "wall_seconds"]
    settings = []
    for f in finals:
        if f["result"] is not None and f["result"][1] is not None:
            for key in f["result"][1].get("settings", {}):
                if key not in settings and key not in header:
                    settings.append(key)
    rows = []
    for f in finals:
        r = f["result"]
        status = "no tuned settings" if f["tuned_missing"] else ("missing" if r is None else r[0])
        summary = r[1] if r is not None and r[1] is not None else {}
        cells = [f["problem"], f["rule"], study_of(f), f["kind"], f["seed"],
                 "inf" if status == "diverged" else number_text(summary.get("best_loss")),
                 number_text(summary.get("table_loss")), *stage_losses({"summary": r[1] if r else None, "log": None}),
                 number_text(f["epochs"]), status, number_text(r[2].get("seconds") if r else None)]
        cells += [number_text(summary.get("settings", {}).get(k)) for k in settings]
        rows.append(cells)
    return csv_text(header + settings, rows)


def flag(value):
    return "" if value is None else ("yes" if value else "no")


def summary_table(result):
    scores, wins = result["scores"], result["wins"]
    header = ["problem", "rule", "kind", "settings", "runs", "ok", "studies", "best_loss_median", "study_low",
              "study_high", "best_loss_q1", "best_loss_q3", "mean", "iqm", "q10", "q90", "tail_share", "split",
              "ratio_to_best_tuned", "ratio_low", "ratio_high", "epochs_to_target_median", "target_share",
              "target", "target_kind", "worse_than_default", "wins", "profile_score_loss",
              "profile_score_epochs", "worse_than_default_studies", "default_point_studies"]
    rows = []
    for s in result["stats"]:
        low, high = s["interval"] or (None, None)
        tuned = s["kind"] == "tuned"
        rows.append([s["problem"], s["rule"], s["kind"], settings_text(s), s["runs"], s["ok"],
                     len(result["studies"]), number_text(s["median"]), number_text(s["study_low"]),
                     number_text(s["study_high"]), number_text(s["q1"]), number_text(s["q3"]),
                     number_text(s["mean"]), number_text(s["iqm"]), number_text(s["q10"]), number_text(s["q90"]),
                     number_text(s["tail_share"]), flag(s["split"]) if s["ok"] else "",
                     number_text(s["ratio"]), number_text(end_rounded(low, s.get("interval_mc"), 0)),
                     number_text(end_rounded(high, s.get("interval_mc"), 1)),
                     number_text(s["epochs_median"]), number_text(s["reach_share"]),
                     number_text(result["targets"][s["problem"]]), "relative" if result["relative"] else "fixed",
                     flag(s["worse_than_default"]), wins[s["problem"]][s["rule"]] if tuned else "",
                     number_text(scores["loss"][s["rule"]]["score"]) if tuned else "",
                     number_text(scores["epochs"][s["rule"]]["score"]) if tuned else "",
                     "" if s.get("worse_studies") is None else s["worse_studies"][0],
                     "" if s.get("default_point_studies") is None else s["default_point_studies"][0]])
    return csv_text(header, rows)


def scores_table(definition, result):
    """One row per rule and score, in the rules' order: the score, its interval,
    per study, and its resolution against the next rule of the ranking (rank 1
    best; the last rule has none)."""
    header = ["rule", "measure", "score", "score_low", "score_high", "score_study_median", "score_study_low",
              "score_study_high", "score_end", "rank", "next_rule", "difference_to_next", "between_study_spread",
              "smallest_resolvable", "resolved", "studies_needed"]
    rows = []
    for rule in definition["rules"]:
        for key, _ in MEASURES:
            s = result["scores"][key][rule]
            order = ranking(result, key, definition["rules"])
            place = order.index(rule)
            cells = [rule, key] + [number_text(end_rounded(s[k], s.get("mc"), k == "high")
                                               if k in ("low", "high") else s[k])
                                   for k in ("score", "low", "high", "study_median", "study_low", "study_high")]
            cells += [s.get("end") or "", place + 1]
            if place + 1 < len(order):
                other = order[place + 1]
                r = pair_row(result, key, rule, other)
                cells += [other, number_text(s["score"] - result["scores"][key][other]["score"]),
                          number_text(r["spread"]), number_text(r["smallest"]),
                          "" if r["resolved"] is None else "opposite" if r["resolved"] and not r["agrees"]
                          else flag(r["resolved"]),
                          "" if r["studies_needed"] is None else r["studies_needed"]]
            else:
                cells += [""] * 6
            rows.append(cells)
    return csv_text(header, rows)


def improvement_table(result):
    header = ["problem", "rule_a", "rule_b", "probability_a_better", "low", "high", "side", "units"]
    rows = [[i["problem"], i["rule_a"], i["rule_b"], number_text(i["probability"]),
             number_text(end_rounded(i["low"], i.get("mc"), 0)), number_text(end_rounded(i["high"], i.get("mc"), 1)),
             i.get("side") or "", i.get("units", "")] for i in result["improvement"]]
    return csv_text(header, rows)


# edges.csv's reason column.
EDGE_REASONS = {"default": "default point", "bound": "setting's own bound", None: ""}


def edges_table(found):
    header = ["problem", "rule", "study", "setting", "value", "low", "high", "position", "reason"]
    rows = [[e["problem"], e["rule"], e["study"], e["setting"], number_text(e["value"]), number_text(e["low"]),
             number_text(e["high"]), number_text(e["position"]), EDGE_REASONS[e.get("reason")]] for e in found]
    return csv_text(header, rows)


def edge_line(e, studies):
    where = f"{e['problem']}, rule {e['rule']}" + (f", study {e['study']}" if studies > 1 else "")
    at = f"{e['setting']} = {e['value']:.4g} lies at the {e['side']} edge of [{e['low']:g}, {e['high']:g}]"
    if e.get("reason") == "default":
        return (f"{where}: {e['setting']} = {e['value']:.4g} is the rule's default point (trial 0), which no "
                f"trial of the search beat; it lies at the {e['side']} edge of [{e['low']:g}, {e['high']:g}] "
                f"because the default does, which asks for no wider space")
    if e.get("reason") == "bound":
        end = "lowest" if e["side"] == "lower" else "highest"
        return f"{where}: {at}, the {end} {e['setting']} the program takes: the space cannot widen there"
    return f"{where}: {at}: widen the space"


def edge_counts(found, studies):
    """With several studies, a line per (problem, rule, setting, side): in how many studies it lay there."""
    if studies <= 1:
        return []
    counts = {}
    for e in found:
        counts.setdefault((e["problem"], e["rule"], e["setting"], e["side"]), set()).add(e["study"])
    return [f"{p}, rule {r}: {name} at the {side} edge in {len(seen)} of {studies} studies."
            for (p, r, name, side), seen in counts.items()]


def cost_table(costs, wall):
    header = ["problem", "rule", "tuning_runs", "tuning_epochs", "tuning_wall_seconds", "final_runs",
              "final_epochs", "final_wall_seconds", "study_wall_seconds"]
    rows = []
    for (problem, rule), c in costs.items():
        total = problem == "all"
        rows.append([problem, rule, c["tuning_runs"], c["tuning_epochs"], number_text(c["tuning_seconds"]),
                     c["final_runs"], c["final_epochs"], number_text(c["final_seconds"]),
                     number_text(wall) if total else ""])
    return csv_text(header, rows)


def row_notes(s):
    """The notes of a row: split, tuned worse than default (with several
    studies, in how many of them), the default point kept."""
    notes = []
    if s["split"]:
        notes.append(f"split ({s['tail_share']:.0%} above 2 x median)")
    worse = s.get("worse_studies")
    several = worse is not None and worse[1] > 1
    if s["worse_than_default"]:
        notes.append("tuned worse than default" + (f" (in {count_text(worse)} studies)" if several else ""))
    elif several and worse[0]:
        notes.append(f"tuned worse than default in {count_text(worse)} studies")
    kept = s.get("default_point_studies")
    if kept and kept[0]:
        notes.append(f"default point kept in {count_text(kept)}" + (" studies" if kept[1] > 1 else ""))
    return "; ".join(notes)


def resolution_state(r):
    """A pair's state as the tables say it."""
    if r["resolved"] is None:
        return "unknown (one study)"
    if r["resolved"]:
        if r["mean_difference"] == 0:
            return "tied in every study"
        return "yes" if r["agrees"] else "the other way per study"
    return "no"


def ranking_sentence(definition, result, key, label):
    """The ranking on score KEY, best first, and what stays open in it."""
    order = ranking(result, key, definition["rules"])
    text = f"Ranking by {label}: " + " > ".join(f"rule {r}" for r in order) + ". "
    rows = [pair_row(result, key, a, b) for a, b in zip(order, order[1:])]
    if any(r["resolved"] is None for r in rows):
        return text + ("With one study the spread between studies is unknown, and so is what the ranking "
                       "resolves: run two or more (--studies).")
    open_rows = [r for r in rows if not r["resolved"] or not r["agrees"]]
    if not open_rows:
        return text + f"Every neighbour in it is resolved by the {len(result['studies'])} studies."
    def said(r):
        head = f"rule {r['rule_a']} against rule {r['rule_b']} (a difference of {r['mean_difference']:.3f} per study"
        if r["resolved"]:
            return (head + f", where {r['smallest']:.3f} is resolved: the studies put rule {r['rule_b']} ahead, "
                    f"against the scores of the medians over studies)")
        return (head + f" where {r['smallest']:.3f} is resolved"
                + (f"; about {r['studies_needed']} studies would resolve it)" if r["studies_needed"] is not None
                   else "; no count of studies would at a mean difference of 0)"))
    return text + "Open: " + "; ".join(said(r) for r in open_rows) + "."


def resolution_section(definition, result):
    """The resolution of the ranking: every pair of rules on each score."""
    rows, lines = [], []
    for key, label in MEASURES:
        order = ranking(result, key, definition["rules"])
        for i, a in enumerate(order):
            for b in order[i + 1:]:
                r = pair_row(result, key, a, b)
                rows.append([key, f"rule {a}", f"rule {b}", f"{r['difference']:.3f}",
                             "" if r["mean_difference"] is None else f"{r['mean_difference']:.3f}",
                             "" if r["spread"] is None else f"{r['spread']:.3f}",
                             "" if r["smallest"] is None else f"{r['smallest']:.3f}", resolution_state(r),
                             "" if r["studies_needed"] is None else str(r["studies_needed"])])
        lines.append(ranking_sentence(definition, result, key, label))
    lines.append("Each pair compares the two rules study by study (study i of one against study i of the other: "
                 "the same problems, seeds and budget). With the normal approximation, the mean of the per-study "
                 "differences of S studies has the standard error s / sqrt(S), s their standard deviation (the "
                 "spread between studies); the smallest difference resolved is 1.96 s / sqrt(S), and a pair is "
                 "resolved when its mean difference is larger. Studies needed: (1.96 s / d)^2 for a mean "
                 "difference d, the count at which d is just resolved (about half of such studies would resolve "
                 "it; twice as many for 80%).")
    return ("Resolution of the ranking (tuned rules)",
            ["score", "rule A (ranked higher)", "rule B", "score A - B", "mean difference per study",
             "spread between studies", "smallest resolvable", "resolved", "studies needed"], rows, lines)


def summary_sections(definition, result, trials, found, costs, wall):
    """The report's content as (title, [header], [[cells]], [note lines]) tables."""
    sections = []
    studies = len(result["studies"])
    for problem in definition["problems"]:
        rows, lines, spread = [], [], []
        for s in result["stats"]:
            if s["problem"] != problem:
                continue
            tuned = s["kind"] == "tuned"
            rows.append([f"rule {s['rule']}", s["kind"],
                         "(no trial succeeded)" if s["tuned_missing"] and tuned else settings_text(s),
                         f"{s['ok']}/{s['runs']}", short(s["median"]),
                         "" if s["ratio"] is None else short(s["ratio"], 3),
                         interval_text(s["interval"], 4, s.get("interval_mc")),
                         epochs_text(s["epochs_median"]), f"{s['reach_share']:.0%}",
                         f"{result['wins'][problem][s['rule']]}/{studies}" if tuned else "", row_notes(s)])
            spread.append([f"rule {s['rule']}", s["kind"], short(s["median"]),
                           f"{short(s['study_low'])} - {short(s['study_high'])}" if studies > 1 else "",
                           f"{short(s['q1'])} - {short(s['q3'])}", short(s["iqm"]),
                           f"{short(s['q10'])} - {short(s['q90'])}",
                           "" if s["tail_share"] is None else f"{s['tail_share']:.0%}"])
            if s["split"]:
                lines.append(f"Rule {s['rule']} {s['kind']} is split: {s['tail_share']:.0%} of its final runs "
                             f"end above twice its median ({short(s['median'])}); the median hides that mode.")
            worse = s.get("worse_studies")
            if s["worse_than_default"] or (worse and worse[0]):
                default = next(d for d in result["stats"] if (d["problem"], d["rule"], d["kind"])
                               == (problem, s["rule"], "default"))
                in_studies = f" in {count_text(worse)} studies" if worse and worse[1] > 1 else ""
                if s["worse_than_default"]:
                    lines.append(f"Rule {s['rule']}: the tuned setting's median ({short(s['median'])}) is worse "
                                 f"than the default's ({short(default['median'])})"
                                 + (f"; the tuned median is above it{in_studies}." if in_studies else "."))
                else:
                    lines.append(f"Rule {s['rule']}: the tuned setting's median is above the default's "
                                 f"({short(default['median'])}){in_studies}, though not over the studies "
                                 f"({short(s['median'])}).")
            kept = s.get("default_point_studies")
            if kept and kept[0]:
                lines.append(f"Rule {s['rule']}: the tuning kept the rule's default point (trial 0) as its best "
                             f"setting in {count_text(kept)} studies.")
        sections.append((f"Problem {problem} ({target_text(result, problem)})",
                         ["rule", "kind", "settings", "runs ok", "median best loss", "ratio to best tuned",
                          "95% interval", "median epochs to target", "reach target", "wins", "notes"], rows, lines))
        sections.append((f"Problem {problem}: the spread of the final best losses",
                         ["rule", "kind", "median best loss", "range over studies", "Q1 - Q3", "IQM", "q10 - q90",
                          "tail"], spread, []))
    scores = result["scores"]
    rows, ratios = [], []
    for rule in definition["rules"]:
        row = [f"rule {rule}"]
        for key, _ in MEASURES:
            s = scores[key][rule]
            row += [f"{s['score']:.3f}", score_interval_text(s),
                    f"{s['study_median']:.3f} ({s['study_low']:.3f} - {s['study_high']:.3f})"
                    if s["study_median"] is not None else ""]
        ratios.append([f"rule {rule}"] + [f"{short(a, 3)} / {short(b, 3)}" for a, b in zip(
            scores["loss"][rule]["ratios"], scores["epochs"][rule]["ratios"])])
        rows.append(row)
    sections.append(("Performance profiles (tuned rules)",
                     ["rule", "score, final loss", "95% interval", "per study: median (range)",
                      "score, epochs to target", "95% interval", "per study: median (range)"], rows,
                     ["A rule's ratio on a problem is its median (over studies, of each study's median) over "
                      "the best rule's; the profile is the share of problems with ratio at most tau, for tau from "
                      "1 to 4; the score is the area under it over 3 (1: best on every problem). Never reaching "
                      "the target is ratio infinity. The interval is the 95% crossed bootstrap of the whole "
                      "analysis, its ends without the digits its Monte Carlo error can change; per study: the "
                      "scores of each study's own medians."]))
    sections.append(("Performance profiles: each rule's ratios to the best rule",
                     ["rule"] + [f"{p} (loss / epochs)" for p in definition["problems"]], ratios, []))
    sections.append(resolution_section(definition, result))
    rows = [[i["problem"], f"rule {i['rule_a']}", f"rule {i['rule_b']}", short(i["probability"], 3),
             share_text(i)] for i in result["improvement"]]
    sections.append(("Probability of improvement (tuned rules)",
                     ["problem", "rule A", "rule B", "P(loss A < loss B)", "95% interval"], rows,
                     ["Over every pair of final runs of the two rules (ties count one half): 0.5 is no "
                      "difference; an interval wholly above 0.5 says A's runs end lower more often than not. The "
                      "interval is the crossed bootstrap's, widened where needed to the Wilson interval of the "
                      "problem's final seeds (its units: every study runs on them), and one-sided at 0 or 1: the "
                      "exact bound of 0 (or all) of that many seeds, as no count of seeds shows a certainty."]))
    rows = [[e["problem"], f"rule {e['rule']}", e["study"], e["setting"], short(e["value"]),
             f"[{e['low']:g}, {e['high']:g}]" + (" log" if e["log"] else ""), f"{e['position']:.3f}"]
            for e in found]
    sections.append(("Search-space edges",
                     ["problem", "rule", "study", "setting", "tuned value", "range", "position"], rows,
                     [edge_line(e, studies) for e in found] + edge_counts(found, studies)
                     or ["No tuned value lies in the outer 5% of its range."]))
    rows = []
    for (problem, rule), c in costs.items():
        rows.append([problem, "all" if rule == "all" else f"rule {rule}", c["tuning_runs"], c["tuning_epochs"],
                     f"{c['tuning_seconds']:.1f}", c["final_runs"], c["final_epochs"], f"{c['final_seconds']:.1f}"])
    sections.append(("Cost", ["problem", "rule", "tuning runs", "tuning epochs", "tuning seconds", "final runs",
                              "final epochs", "final seconds"], rows,
                     [f"The study's own wall time: {clock_text(wall)}." if wall is not None
                      else "The study's own wall time was not recorded."]))
    counts = {}
    states = ["ok", "diverged", "failed"] + (["pruned"] if any("rung" in t for t in trials) else []) + ["pending"]
    for t in trials:
        key = (t["problem"], t["rule"])
        counts.setdefault(key, dict.fromkeys(states, 0))[t["status"]] += 1
    rows = [[p, f"rule {r}"] + [c[k] for k in states] for (p, r), c in counts.items()]
    sections.append(("Trials", ["problem", "rule"] + states, rows, []))
    return sections


ANSWER_PARTS = (("sure", "What the studies resolve (a difference of scores per study larger than 1.96 times its "
                          "standard error, the resolution below):"),
                ("open", "What stays open:"),
                ("problems", "Each problem's winner (the tuned rule with the lowest median in the most studies; rules "
                              "tied at the lowest each win the study):"))


def markdown(definition, sections, out, result):
    """summary.md: every text from the definition or the folder's name as plain text (report.cell)."""
    found = result.get("answer") or answer(definition, result)
    lines = [f"# Study {cell(os.path.basename(os.path.normpath(out)))}", "",
             f"Definition: {cell(describe_definition(definition))}.", "", "## Answer", ""]
    lines += [cell(line) + "  " for line in found["ranking"]] + [""]
    for key, title in ANSWER_PARTS:
        if found[key]:
            lines += [title, ""] + [f"- {cell(line)}" for line in found[key]] + [""]
    for title, header, rows, notes in sections:
        lines += [f"## {cell(title)}", "", "| " + " | ".join(cell(c) for c in header) + " |",
                  "|" + " --- |" * len(header)]
        lines += ["| " + " | ".join(cell(c) for c in row) + " |" for row in rows]
        lines.append("")
        for note in notes:
            lines += [note, ""]
    target = ("Target: twice the lowest median final best loss of any tuned rule on the problem (relative: it "
              "moves with the rules compared)" if result["relative"] else
              "Target: the fixed loss of each problem given with the study")
    lines.append("Final runs: the best trial's settings (tuned) and the rule's defaults with the fixed "
                 f"settings (default) on every final seed. {target}; epochs to target: the epochs of the first "
                 "stage whose best loss so far is at or below it. "
                 + (f"The median of a row is the median over the {len(result['studies'])} studies of each "
                    "study's median. " if len(result["studies"]) > 1 else "")
                 + "The 95% intervals are a bootstrap stratified by problem (final seeds resampled within each "
                 + ("problem, drawn once and shared by its resampled studies, the rules and the defaults, as "
                    "every study runs on them" if len(result["studies"]) > 1 else "problem")
                 + f"), the whole analysis recomputed on each of {result['resamples']} resamples; an interval's "
                 "ends carry no digit the resampling's Monte Carlo error can change. A row is split "
                 "when 10% or more of its final runs end above twice its median.")
    return "\n".join(lines) + "\n"


def row_label(s):
    return f"rule {s['rule']} {s['kind']}"


# Every legend below the graph, outside its border, so that it covers no data.
KEY = "set key below"
KEY_COLUMNS = 2


def key_below(entries):
    """A legend of ENTRIES below the graph in at most KEY_COLUMNS columns,
    with the bottom margin its rows take under the tics and the axis label
    (gnuplot's own margin lets a key of two rows or more cover the label)."""
    rows = -(-entries // KEY_COLUMNS)
    return [f"set key below maxcols {KEY_COLUMNS}", f"set bmargin {4 + rows}"]


class Drawing:
    """Draws plots into PLOTS_DIR side by side: each call starts one (a gnuplot
    of its own, as many at once as there are processors) and says True;
    drawn(NAMES) waits for them all and keeps the names of those drawn,
    saying gnuplot's complaint for the others, in the order they were asked."""

    def __init__(self, plots_dir):
        import concurrent.futures
        self.plots_dir = plots_dir
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1)
        self.asked = []

    def __call__(self, name, body):
        self.asked.append((name, self.pool.submit(render, self.plots_dir, name, body, **PLOT_SIZE)))
        return True

    def drawn(self, names):
        failed = set()
        try:
            for name, future in self.asked:
                complaint = future.result()
                if complaint is not None:
                    print(f"{PROGRAM_NAME}: gnuplot failed for {name}: {complaint}", file=sys.stderr)
                    failed.add(name)
        finally:
            self.pool.shutdown(wait=True, cancel_futures=True)
        return [name for name in names if name not in failed]


def data_block(points):
    return "\n".join(" ".join(n(v) for v in p) for p in points) or "NaN NaN"


def write_plots(out, definition, trials, result):
    """The plots in OUT/plots (OUT a safefs.Folder; a link at plots is refused):
    [(name, its SVG text)] of those drawn."""
    if shutil.which("gnuplot") is None:
        print(f"{PROGRAM_NAME}: gnuplot not found: no plots (Debian: apt-get install gnuplot-nox)", file=sys.stderr)
        return []
    try:
        plots_dir = out.sub("plots", create=True)
    except safefs.UnsafePath as e:
        print(f"{PROGRAM_NAME}: {e}: no plots", file=sys.stderr)
        return []
    with plots_dir:
        names = draw_plots(plots_dir, definition, trials, result)
        return [(name, inline_svg(plots_dir, name + ".svg")) for name in names]


def draw_plots(plots_dir, definition, trials, result):
    draw = Drawing(plots_dir)
    names = []
    try:
        names = list_plots(draw, plots_dir, definition, trials, result)
    finally:
        # Every plot asked is waited for, also when asking the next one failed.
        names = draw.drawn(names)
    return names


def list_plots(draw, plots_dir, definition, trials, result):
    names = []
    rules = definition["rules"]
    scores = result["scores"]
    for key, label in MEASURES:
        blocks = []
        for rule in rules:
            blocks.append(data_block(profiles.profile_curve(scores[key][rule]["ratios"])))
        plots_dir.publish(f"profile_{key}.dat", "\n\n\n".join(blocks) + "\n")
        series = []
        for i, rule in enumerate(rules):
            title = f"rule {rule} (score {scores[key][rule]['score']:.3f})"
            series.append(f"'profile_{key}.dat' index {i} using 1:2 with lines lw 2 title {q(title)}")
        if draw(f"profile_{key}", "\n".join([
                "set title " + q(f"Performance profile: {label}, tuned rules"),
                "set xrange [1:4]", "set yrange [-0.05:1.05]", "set grid", *key_below(len(series)),
                "set xlabel 'tau (ratio to the best rule on a problem)'",
                "set ylabel 'share of problems with ratio <= tau'", "plot " + ", ".join(series)])):
            names.append(f"profile_{key}")
    studies = result["studies"]
    for p_index, problem in enumerate(definition["problems"]):
        for axis, (x_label, suffix) in enumerate((("trials", ""), ("cumulative epochs trained", "_epochs"))):
            blocks, series = [], []
            for r_index, rule in enumerate(rules):
                for s_index, study in enumerate(studies):
                    best, used, lines = math.inf, 0, []
                    for t in trials:
                        if (t["problem"], t["rule"], study_of(t)) != (problem, rule, study):
                            continue
                        used += trial_epochs(t)
                        if t["status"] == "ok":
                            best = min(best, t["value"])
                        if math.isfinite(best):
                            lines.append((t["trial"].number + 1 if axis == 0 else used, best))
                    blocks.append(data_block(lines))
                    # One entry a line drawn: a rule's colour, a study's dashes and points.
                    title = f"rule {rule}" + (f", study {study}" if len(studies) > 1 else "")
                    series.append(f"'budget{suffix}_{p_index}.dat' index {len(blocks) - 1} using 1:2 with "
                                  f"linespoints lw 2 lc {r_index + 1} dt {s_index + 1} pt {s_index + 1} "
                                  f"title {q(title)}")
            plots_dir.publish(f"budget{suffix}_{p_index}.dat", "\n\n\n".join(blocks) + "\n")
            xrange = [f"set xrange [0.5:{definition['trials'] + 0.5}]"] if axis == 0 else []
            if draw(f"budget{suffix}_{p_index}", "\n".join([
                    "set title " + q(f"Budget curve, {problem}: best objective so far"
                                     + (f" ({len(studies)} studies, one line each)" if len(studies) > 1 else "")),
                    "set logscale y", "set format y '%g'", "set grid", KEY, *xrange,
                    f"set xlabel {q(x_label)}", "set ylabel 'median best loss over the tuning seeds'",
                    "plot " + ", ".join(series)])):
                names.append(f"budget{suffix}_{p_index}")
        rows = [s for s in result["stats"] if s["problem"] == problem]
        points, tics = [], []
        for i, s in enumerate(rows):
            tics.append(f"{q(row_label(s))} {i}")
            for j, v in enumerate(s["losses"]):
                if math.isfinite(v) and v > 0:
                    points.append((i + (j + 0.5) / len(s["losses"]) * 0.4 - 0.2, v))
        plots_dir.publish(f"final_{p_index}.dat", data_block(points) + "\n")
        if draw(f"final_{p_index}", "\n".join([
                "set title " + q(f"Final best losses, {problem} (one point a final run)"),
                "set logscale y", "set format y '%g'", "set grid ytics", f"set xtics ({', '.join(tics)}) rotate by -30",
                f"set xrange [-0.6:{len(tics) - 0.4}]", "set ylabel 'best loss'",
                f"plot 'final_{p_index}.dat' using 1:2 with points pt 7 ps 0.8 notitle"])):
            names.append(f"final_{p_index}")
        blocks, series = [], []
        for s in rows:
            curve = profiles.ecdf([v for v in s["losses"] if math.isfinite(v) and v > 0])
            blocks.append(data_block(curve))
            r_index = rules.index(s["rule"])
            dash = 1 if s["kind"] == "tuned" else 2
            series.append(f"'ecdf_{p_index}.dat' index {len(blocks) - 1} using 1:2 with lines lw 2 "
                          f"lc {r_index + 1} dt {dash} title {q(row_label(s))}")
        plots_dir.publish(f"ecdf_{p_index}.dat", "\n\n\n".join(blocks) + "\n")
        if draw(f"ecdf_{p_index}", "\n".join([
                "set title " + q(f"Distribution of the final best losses, {problem} (tuned solid, default dashed)"),
                "set logscale x", "set format x '%g'", "set yrange [-0.02:1.02]", "set grid", *key_below(len(series)),
                "set xlabel 'best loss'", "set ylabel 'share of final runs at or below'",
                "plot " + ", ".join(series)])):
            names.append(f"ecdf_{p_index}")
        for rule in rules:
            name = slice_plot(draw, plots_dir, definition, trials, problem, rule)
            if name:
                names.append(name)
    return names


def slice_plot(draw, plots_dir, definition, trials, problem, rule):
    """plots/slice_PROBLEM_rule-R: every trial's objective against each searched setting."""
    space = definition["space"][str(rule)]
    mine = [t for t in trials if (t["problem"], t["rule"]) == (problem, rule) and t["status"] == "ok"
            and t["value"] is not None and t["value"] > 0]
    name = f"slice_{problem}_rule-{rule}"
    blocks = []
    for e in space:
        blocks.append(data_block([(t["trial"].params[e["name"]], t["value"]) for t in mine
                                  if e["name"] in t["trial"].params]))
    plots_dir.publish(name + ".dat", "\n\n\n".join(blocks) + "\n")
    lines = [f"set multiplot layout 1,{len(space)} title "
             + q(f"{problem}, rule {rule}: objective of every trial against each searched setting"),
             "set logscale y", "set format y '%g'", "set grid"]
    for i, e in enumerate(space):
        ticks = (f"set xtics ({n(e['low'])}, {n((e['low'] + e['high']) / 2)}, {n(e['high'])})" if not e["log"]
                 else "set xtics autofreq")
        lines += ["set logscale x" if e["log"] else "unset logscale x", "set format x '%g'", ticks,
                  f"set xrange [{n(e['low'])}:{n(e['high'])}]",
                  f"set xlabel {q(e['name'] + (' (log)' if e['log'] else ''))}",
                  "set ylabel 'objective'" if i == 0 else "unset ylabel",
                  f"plot {q(name + '.dat')} index {i} using 1:2 with points pt 7 ps 0.7 notitle"]
    lines.append("unset multiplot")
    return name if draw(name, "\n".join(lines)) else None


def inline_svg(folder, name):
    """The SVG NAME of FOLDER (a safefs.Folder) from its <svg> on; empty when it cannot be read."""
    try:
        text = folder.read(name, safefs.MAX_RUN_FILE_BYTES).decode("utf-8", "replace")
    except OSError:
        return ""
    start = text.find("<svg")
    return text[start:] if start >= 0 else ""


def plot_caption(definition, name):
    """What the plot NAME shows, with its problem's name (CAPTIONS); the name itself when unknown."""
    head, _, index = name.rpartition("_")
    if head in CAPTIONS and index.isdigit() and int(index) < len(definition["problems"]):
        return CAPTIONS[head].format(problem=definition["problems"][int(index)])
    kind, _, rest = name.partition("_")
    problem, _, rule = rest.rpartition("_rule-")
    if kind == "slice" and problem in definition["problems"]:
        return CAPTIONS["slice"].format(problem=problem, rule=rule)
    return CAPTIONS.get(name, name)


def plot_problem(definition, name):
    """The problem a plot NAME is of (NAME_N, slice_PROBLEM_rule-R), None for one over all problems."""
    head, _, index = name.rpartition("_")
    if head in CAPTIONS and index.isdigit() and int(index) < len(definition["problems"]):
        return definition["problems"][int(index)]
    kind, _, rest = name.partition("_")
    problem, _, _ = rest.rpartition("_rule-")
    return problem if kind == "slice" and problem in definition["problems"] else None


def page(definition, sections, plots, out, answer_of):
    e = html.escape
    name = e(os.path.basename(os.path.normpath(out)))
    parts = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
             f"<title>Study {name}</title>", f"<style>{PAGE_STYLE}</style>",
             "</head><body>", f"<h1>Study {name}</h1>",
             f"<p>{e(describe_definition(definition))}</p>"]
    found = answer_of
    parts.append("<section id=\"answer\"><h2>Answer</h2>"
                 + "".join(f"<p>{e(line)}</p>" for line in found["ranking"]))
    for key, title in ANSWER_PARTS:
        if found[key]:
            parts.append(f"<p>{e(title)}</p><ul>" + "".join(f"<li>{e(line)}</li>" for line in found[key]) + "</ul>")
    parts.append("</section>")
    contents = [(f"section-{i}", title) for i, (title, _, _, _) in enumerate(sections)]
    contents += [("plots", "Plots")] if plots else []
    parts.append("<nav><h2>Contents</h2><ul>" + "".join(f"<li><a href=\"#{k}\">{e(t)}</a></li>" for k, t in contents)
                 + "</ul></nav>")
    for i, (title, header, rows, notes) in enumerate(sections):
        parts.append(f"<h2 id=\"section-{i}\">{e(title)}</h2>")
        parts.append("<table><thead><tr>" + "".join(f"<th>{e(str(h))}</th>" for h in header) + "</tr></thead><tbody>")
        flagged = header.index("notes") if "notes" in header else None
        for row in rows:
            mark = " class=\"flagged\"" if flagged is not None and row[flagged] else ""
            # A range breaks after its dash, never before it.
            parts.append(f"<tr{mark}>" + "".join(f"<td>{e(str(c)).replace(' - ', '&nbsp;- ')}</td>" for c in row)
                         + "</tr>")
        parts.append("</tbody></table>")
        for note in notes:
            parts.append(f"<p>{e(note)}</p>")
    parts.append("<h2 id=\"plots\">Plots</h2>")
    # The profiles open; each problem's plots gathered under its own collapsed heading.
    groups = {}
    for plot, svg in plots:
        groups.setdefault(plot_problem(definition, plot), []).append((plot, svg))
    for problem, members in groups.items():
        figures = "".join(f"<figure id=\"{e(plot)}\">{svg}<figcaption>{e(plot_caption(definition, plot))}"
                          f"</figcaption></figure>" for plot, svg in members)
        if problem is None:
            parts.append(figures)
        else:
            parts.append(f"<details id=\"plots-{e(problem)}\"><summary>Plots of problem {e(problem)} "
                         f"({len(members)}: budget curves, final losses, their distribution, slices)</summary>"
                         f"{figures}</details>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def add_wall_time(out, seconds):
    """Adds SECONDS to the study's own wall time in OUT/timing.json: the time
    of every `study run` on the folder, interrupted ones included."""
    with safefs.Folder.open(out) as folder:
        before = study_wall_seconds(folder) or 0.0
        folder.publish("timing.json", json.dumps({"wall_seconds": before + seconds}) + "\n")


def study_wall_seconds(folder):
    """The study's own wall time from timing.json ({"wall_seconds": X}) in FOLDER
    (OUT, a safefs.Folder), None when not recorded or not readable."""
    if folder.lstat("timing.json") is None:
        return None
    try:
        value = safefs.loads(folder.read("timing.json", safefs.MAX_INPUT_BYTES).decode("utf-8")).get("wall_seconds")
    except (OSError, ValueError, AttributeError):
        return None
    return float(value) if isinstance(value, (int, float)) and math.isfinite(value) else None


def report(out, definition, trials, finals, resamples=None, floor=True):
    """Writes every table, plot and the page from TRIALS and FINALS (see
    rounds.collect), the losses floored unless not FLOOR; returns the number
    of failed runs."""
    refuse_fewer(out, definition, trials, finals)
    result = analyse(definition, finals, floor=floor) if resamples is None else analyse(definition, finals,
                                                                                         resamples, floor)
    found = edges(definition, finals, accepted_bounds(program_settings(definition["program"])))
    costs = cost(definition, trials, finals)
    with safefs.Folder.open(out) as folder:
        write_all(folder, out, definition, trials, finals, result, found, costs)
    failed = sum(1 for t in trials for r in t["results"] if r is not None and r[0] == "failed")
    return failed + sum(1 for f in finals if f["result"] is not None and f["result"][0] == "failed")


def old_rows(folder, name):
    """The rows of the table NAME in FOLDER as it is now; none when it cannot be read."""
    try:
        return list(csv.DictReader(io.StringIO(folder.read(name).decode("utf-8"))))
    except (OSError, ValueError, csv.Error):
        return []


def refuse_fewer(out, definition, trials, finals):
    """RuntimeError, before anything is written, when trials.csv or final.csv
    counts a run that left a result (a loss) and the study holds no result of
    it now (its folder or run.json gone, unreadable, or of another command):
    a report never writes less than it had. A run that ran again and failed
    is no loss."""
    with safefs.Folder.open(out) as folder:
        trial_rows, final_rows = old_rows(folder, "trials.csv"), old_rows(folder, "final.csv")
    tuning = [str(s) for s in seeds_of(definition["tuning_seeds"])]
    now = {}
    for t in trials:
        key = (str(t["problem"]), str(t["rule"]), str(study_of(t)), str(t["trial"].number))
        now[key] = dict(zip(tuning, t["results"] or []))
    missing = []
    for row in trial_rows:
        key = (row.get("problem"), row.get("rule"), row.get("study"), row.get("trial"))
        for column in (c for c in row if c and c.startswith("best_loss_seed_")):
            seed = column[len("best_loss_seed_"):]
            if row[column] and now.get(key, {}).get(seed) is None:
                missing.append(f"{key[0]} rule {key[1]} study {key[2]} trial {key[3]} seed {seed}")
    finals_now = {(str(f["problem"]), str(f["rule"]), str(study_of(f)), f["kind"], str(f["seed"])): f["result"]
                  for f in finals}
    for row in final_rows:
        key = tuple(row.get(k) for k in ("problem", "rule", "study", "kind", "seed"))
        if row.get("status") in ("ok", "diverged") and finals_now.get(key) is None:
            missing.append(f"{key[0]} rule {key[1]} study {key[2]} {key[3]} seed {key[4]}")
    if missing:
        shown = ", ".join(missing[:3]) + (f" and {len(missing) - 3} more" if len(missing) > 3 else "")
        raise RuntimeError(f"{out}: {len(missing)} runs that trials.csv and final.csv count have no readable "
                           f"result now ({shown}); the tables are left as they were (delete trials.csv and "
                           f"final.csv to write them without those runs)")


def write_all(folder, out, definition, trials, finals, result, found, costs):
    wall = study_wall_seconds(folder)
    tables = {"trials.csv": trials_table(definition, trials), "final.csv": final_table(finals),
              "summary.csv": summary_table(result), "scores.csv": scores_table(definition, result),
              "improvement.csv": improvement_table(result), "edges.csv": edges_table(found),
              "cost.csv": cost_table(costs, wall)}
    for name, text in tables.items():
        folder.publish(name, text)
    sections = summary_sections(definition, result, trials, found, costs, wall)
    result["answer"] = answer(definition, result)
    folder.publish("summary.md", markdown(definition, sections, out, result))
    plots = write_plots(folder, definition, trials, result)
    folder.publish("report.html", page(definition, sections, plots, out, result["answer"]))
