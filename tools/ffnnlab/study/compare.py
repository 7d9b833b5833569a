"""`study compare A B`: two finished studies of the same problems, rules and
final seeds, side by side. Per problem, rule and kind, B's final losses
against A's, paired by final seed (by study and seed for repeated studies):
the median of the per-seed ratios B / A with its paired bootstrap interval
and the share of seeds on which B is better (the sweep's paired statistics),
the probability that a run of B beats a run of A with its interval, and each
side's tail share. Each side's losses below its problem's loss floor (the
study's own, study.json's "loss_floor") count as the floor, as in the
study's report, unless --no-loss-floor. Written as compare.csv, compare.md and compare.html (with
one plot of the per-seed ratios per problem) in a folder of their own."""
import html
import math
import os
import shutil
import sys

from .. import safefs
from ..definition import UsageError, safe_name
from ..gnuplot import quote as q, render
from ..plots import log_range
from ..report import cell, csv_text, number_text, ratio_text
from ..stats import (BOOTSTRAP_RESAMPLES, BOOTSTRAP_SEED, improvement_interval, paired_comparison,
                     paired_ratios, probability_of_improvement, tail_share)
from . import profiles
from .analysis import final_loss, row_median, study_of
from .configs import check_finished
from .floor import floored, floors_of
from .definition import KINDS, PROGRAM_NAME, describe_definition
from .report import PAGE_STYLE, PLOT_SIZE, params_text, short

# The fields of two definitions, as compare.md names them when they differ, in
# that order (a field not named here by its own key, after them); a field a
# definition lacks has the value in ABSENT (an unpruned study has no pruner
# fields, a first-format one no studies, objective or targets).
FIELD_NAMES = {"program": "program", "trials": "trials", "round": "round", "tuning_seeds": "tuning seeds",
               "studies": "studies", "sampler": "sampler", "study_seed": "study seed", "objective": "objective",
               "targets": "targets", "set": "--set values", "space": "search spaces", "defaults": "default points",
               "pruner": "pruner", "min_stages": "smallest rung", "reduction": "reduction", "rungs": "rungs"}
ABSENT = {"studies": 1, "objective": "median", "pruner": "none"}
# Checked before (check_comparable), or not the definition's own.
NOT_COMPARED = ("format", "database", "problems", "rules", "final_seeds")
HEADER = ["problem", "rule", "kind", "settings_a", "settings_b", "runs_a", "runs_b", "median_a", "median_b",
          "pooled_median_a", "pooled_median_b",
          "paired_ratio_median", "paired_ratio_low", "paired_ratio_high", "better_share", "paired_seeds",
          "paired_left_out", "improvement_probability", "improvement_low", "improvement_high",
          "tail_share_a", "tail_share_b"]


def default_name(b):
    """The folder of the comparison inside A without --out: named after B's."""
    return "compare-" + safe_name(os.path.basename(os.path.normpath(b)))


def out_folder(a, b, out):
    """The comparison's folder as a safefs.Folder: OUT (the user's own path,
    made when missing), else A/compare-NAME, made here and refused when it is
    a link or not a folder."""
    if out:
        return safefs.Folder.open(out, create=True)
    with safefs.Folder.open(a) as folder:
        return folder.sub(default_name(b), create=True)


def field_text(definition, key):
    value = definition.get(key, ABSENT.get(key))
    if value is None:
        return "relative (none fixed)" if key == "targets" else "(none)"
    if key == "set":
        return " ".join(f"{s['name']}={s['value']}" for s in value) or "(none)"
    if key in ("tuning_seeds", "final_seeds"):
        return f"{value[0]}-{value[1]}"
    if key == "space":
        return "; ".join(f"rule {rule}: " + " ".join(
            f"{e['name']} [{e['low']!r}, {e['high']!r}]{' log' if e['log'] else ''}" for e in entries)
            for rule, entries in value.items())
    if key == "defaults":
        return "; ".join(f"rule {rule}: " + (" ".join(f"{n}={v!r}" for n, v in point.items()) or "(none)")
                         for rule, point in value.items())
    if isinstance(value, dict):
        return " ".join(f"{k}={v!r}" for k, v in value.items())
    if isinstance(value, list):
        return ",".join(map(str, value))
    return str(value)


def check_comparable(a, b, da, db):
    """UsageError naming the first of the problems, rules and final seeds that differ, with both values."""
    for key, name in (("problems", "problems"), ("rules", "rules"), ("final_seeds", "final seeds")):
        same = set(da[key]) == set(db[key]) if key != "final_seeds" else da[key] == db[key]
        if not same:
            raise UsageError(f"the studies differ in their {name}: {field_text(da, key)} in {a}, "
                             f"{field_text(db, key)} in {b}; only studies of the same problems, rules and "
                             f"final seeds compare")


def differences(da, db):
    """[(what, A's value, B's value)] of every field of the definitions in
    which they differ (the problems, rules and final seeds are the same)."""
    keys = list(FIELD_NAMES) + sorted((set(da) | set(db)) - set(FIELD_NAMES) - set(NOT_COMPARED))
    return [(FIELD_NAMES.get(key, key), field_text(da, key), field_text(db, key)) for key in keys
            if da.get(key, ABSENT.get(key)) != db.get(key, ABSENT.get(key))]


def losses_by_unit(finals, problem, rule, kind, studies, floor=0.0):
    """{(study, seed): final loss or None} of one problem, rule and kind, for
    the studies STUDIES (a loss below FLOOR counted as FLOOR)."""
    return {(study_of(f), f["seed"]): floored(final_loss(f), floor) for f in finals
            if (f["problem"], f["rule"], f["kind"]) == (problem, rule, kind) and study_of(f) in studies}


def settings_of(finals, problem, rule, kind, studies):
    """{study: [(NAME, value)], or None when no trial of that study succeeded} of one row."""
    found = {}
    for f in finals:
        if (f["problem"], f["rule"], f["kind"]) == (problem, rule, kind) and study_of(f) in studies:
            found.setdefault(study_of(f), None if f["tuned_missing"] else list(f["params"]))
    return dict(sorted(found.items()))


def settings_cell(by_study):
    """A row's settings in compare.md: the one setting of its studies, else
    each setting's range over them, said so."""
    if not by_study:
        return "(no runs)"
    distinct = [p for i, p in enumerate(by_study.values()) if p not in list(by_study.values())[:i]]
    if len(distinct) == 1:
        return "(no trial succeeded)" if distinct[0] is None else params_text(distinct[0])
    present = [dict(p) for p in by_study.values() if p is not None]
    names = [n for n, _ in next(p for p in by_study.values() if p is not None)] if present else []
    spans = " ".join(f"{n}={min(p[n] for p in present):.4g}-{max(p[n] for p in present):.4g}" for n in names)
    missing = sum(1 for p in by_study.values() if p is None)
    return (f"{spans} (range over {len(by_study)} studies"
            + (f", {missing} with no trial that succeeded" if missing else "") + ")")


def settings_csv(by_study):
    """A row's settings in compare.csv: each study's, when they differ."""
    text = {s: "(no trial succeeded)" if p is None else params_text(p) for s, p in by_study.items()}
    if len(set(text.values())) <= 1:
        return next(iter(text.values()), "(no runs)")
    return "; ".join(f"study {s}: {t}" for s, t in text.items())


def study_median(losses):
    """The study's own figure of a row, as its summary gives it: the median
    over studies of each study's median final loss (LOSSES {(study, seed): loss})."""
    by_study = {}
    for (study, _), value in losses.items():
        if value is not None:
            by_study.setdefault(study, []).append(value)
    return row_median([profiles.median(v) for _, v in sorted(by_study.items())])


def compare_rows(definition, finals_a, finals_b, studies, floors=(None, None)):
    """One dict per problem, rule and kind (A's order) with the figures of
    compare.csv; FLOORS A's and B's {problem: loss floor} (None: none)."""
    rows = []
    for problem in definition["problems"]:
        floor_a, floor_b = ((f or {}).get(problem, 0.0) for f in floors)
        for rule in definition["rules"]:
            for kind in KINDS:
                # A rule's default runs are shared by its studies (listed under each): once, under study 1.
                shared = {min(studies)} if kind == "default" else studies
                a = losses_by_unit(finals_a, problem, rule, kind, shared, floor_a)
                b = losses_by_unit(finals_b, problem, rule, kind, shared, floor_b)
                paired = paired_comparison(b, a)
                both = sorted(u for u in set(a) & set(b) if a[u] is not None and b[u] is not None)
                poi = probability_of_improvement([b[u] for u in both], [a[u] for u in both])
                interval = improvement_interval({u: b[u] for u in both}, {u: a[u] for u in both}) or (None, None)
                ratios, _ = paired_ratios(b, a)
                row = {"problem": problem, "rule": rule, "kind": kind, "paired": paired, "ratios": ratios,
                       "improvement": poi, "improvement_interval": interval}
                for side, losses, finals in (("a", a, finals_a), ("b", b, finals_b)):
                    values = [v for v in losses.values() if v is not None]
                    row[f"settings_{side}"] = settings_of(finals, problem, rule, kind, shared)
                    row[f"runs_{side}"] = len(values)
                    row[f"median_{side}"] = study_median(losses)
                    row[f"pooled_median_{side}"] = profiles.median(values) if values else None
                    row[f"studies_{side}"] = len({u[0] for u, v in losses.items() if v is not None})
                    row[f"tail_{side}"] = tail_share(values, row[f"pooled_median_{side}"]) if values else None
                rows.append(row)
    return rows


def table(rows):
    cells = []
    for r in rows:
        p = r["paired"]
        low, high = r["improvement_interval"]
        cells.append([r["problem"], r["rule"], r["kind"], settings_csv(r["settings_a"]),
                      settings_csv(r["settings_b"]), r["runs_a"], r["runs_b"], number_text(r["median_a"]),
                      number_text(r["median_b"]), number_text(r["pooled_median_a"]),
                      number_text(r["pooled_median_b"])]
                     + [number_text(p[k]) for k in ("ratio_median", "ratio_low", "ratio_high", "better_share")]
                     + [p["pairs"], p["left_out"], number_text(r["improvement"]), number_text(low),
                        number_text(high), number_text(r["tail_a"]), number_text(r["tail_b"])])
    return csv_text(HEADER, cells)


def loss_text(value):
    """A median loss in four digits; inf (more than half the runs diverged) as inf."""
    return "inf" if value == math.inf else short(value)


def share_text(value):
    return "" if value is None else f"{value:.0%}"


def median_cell(row, side):
    """The study's figure; with more than one study in it, the pooled median beside it."""
    text = loss_text(row[f"median_{side}"])
    if row[f"studies_{side}"] > 1 and row[f"pooled_median_{side}"] is not None:
        text += f" (pooled {loss_text(row[f'pooled_median_{side}'])})"
    return text


def sections(definition, rows):
    """The tables of compare.md and the page: (title, header, rows) per problem."""
    result = []
    for problem in definition["problems"]:
        lines = []
        for r in (r for r in rows if r["problem"] == problem):
            p = r["paired"]
            interval = ("" if p["ratio_low"] is None
                        else f"{ratio_text(p['ratio_low'])} - {ratio_text(p['ratio_high'])}")
            better = "" if p["better_share"] is None else (
                f"{round(p['better_share'] * p['pairs'])} of {p['pairs']}"
                + (f" ({p['left_out']} left out)" if p["left_out"] else ""))
            low, high = r["improvement_interval"]
            poi = "" if r["improvement"] is None else f"{r['improvement']:.3f}" + (
                f" ({low:.3f} - {high:.3f})" if low is not None else "")
            cells = [settings_cell(r["settings_a"]), settings_cell(r["settings_b"])]
            settings = cells[0] if cells[0] == cells[1] else f"A: {cells[0]}; B: {cells[1]}"
            lines.append([f"rule {r['rule']}", r["kind"], settings, median_cell(r, "a"), median_cell(r, "b"),
                          ratio_text(p["ratio_median"]), interval, better, poi,
                          share_text(r["tail_a"]), share_text(r["tail_b"])])
        result.append((f"Problem {problem}",
                       ["rule", "kind", "settings", "median A", "median B", "paired ratio B / A",
                        "95% interval", "B better on", "P(B beats A) (95%)", "tail A", "tail B"], lines))
    return result


NOTE = (f"Median A, B: the study's own figure, as its summary gives it: the median over its studies of each "
        f"study's median final best loss (with one study, the median over the final seeds); pooled, beside it: "
        f"the median of all its final runs at once. Settings: each row's tuned settings, the same in every "
        f"study, else each setting's range over the studies (compare.csv gives each study's). "
        f"Paired ratio: the median over the final seeds of B's final best loss over A's on the same seed "
        f"(below 1: B is better), with its paired percentile bootstrap ({BOOTSTRAP_RESAMPLES} resamples of the "
        f"seeds, seed {BOOTSTRAP_SEED}); a seed whose run failed or diverged on either side is left out of it and "
        f"counted. B better on: the seeds on which B's loss is lower. P(B beats A): the share of all pairs of a "
        f"run of B and a run of A (over the seeds with a result on both sides) in which B's loss is lower, a tie "
        f"counting one half, with the bootstrap of the seeds; 0.5 is no difference. Tail: the share of a side's "
        f"final runs whose loss exceeds twice that side's median (a diverged run counts as a tail).")


def title(a, b):
    name = lambda folder: os.path.basename(os.path.normpath(folder))  # noqa: E731
    return f"Study {name(b)} (B) against study {name(a)} (A)"


def floor_text(floors):
    """A side's loss floors: one figure when every problem has the same."""
    values = set(floors.values())
    if len(values) == 1:
        return f"{values.pop():.3g}"
    return ", ".join(f"{p} {v:.3g}" for p, v in floors.items())


def floor_line(floors):
    """What the comparison did with losses below the floors (FLOORS: A's and B's, or None)."""
    if floors is None or not any(v for f in floors for v in f.values()):
        return "Losses as the runs gave them (no loss floor)."
    fa, fb = (floor_text(f) for f in floors)
    where = f"{fa} in both" if fa == fb else f"{fa} in A, {fb} in B"
    return (f"Every loss below its problem's loss floor ({where}, the studies' own) counts as the floor, as in "
            f"the studies' reports (--no-loss-floor: as the runs gave them).")


def intro(a, b, da, db, note, floors=None):
    lines = [f"A: {a} ({describe_definition(da)}).", f"B: {b} ({describe_definition(db)})."]
    diff = differences(da, db)
    lines.append("They differ in: " + "; ".join(f"{what}: {x} (A) against {y} (B)" for what, x, y in diff) + "."
                 if diff else "Their definitions are the same.")
    if note:
        lines.append(note)
    lines.append(floor_line(floors))
    return lines


def markdown(a, b, da, db, note, parts, floors=None):
    lines = [f"# {cell(title(a, b))}", ""] + [cell(line) + "  " for line in intro(a, b, da, db, note, floors)] + [""]
    for heading, header, rows in parts:
        lines += [f"## {cell(heading)}", "", "| " + " | ".join(header) + " |", "|" + " --- |" * len(header)]
        lines += ["| " + " | ".join(cell(c) for c in row) + " |" for row in rows]
        lines.append("")
    lines.append(NOTE)
    return "\n".join(lines) + "\n"


def ratio_axis(values):
    """The y axis of a ratio plot: logarithmic over VALUES when they span more
    than a factor 4, else linear (ratios near 1 read better there), with room."""
    low, high = min(values), max(values)
    if high / low > 4:
        return ["set logscale y", "set format y '%g'", *log_range(values)]
    room = (high - low) * 0.08 or 0.01
    return [f"set yrange [{low - room!r}:{high + room!r}]"]


def write_plots(folder, definition, rows):
    """Per problem, every seed's ratio B / A of each rule and kind (log scale, a line at 1)."""
    if shutil.which("gnuplot") is None:
        print(f"{PROGRAM_NAME}: gnuplot not found: no plots (Debian: apt-get install gnuplot-nox)", file=sys.stderr)
        return []
    try:
        plots_dir = folder.sub("plots", create=True)
    except safefs.UnsafePath as e:
        print(f"{PROGRAM_NAME}: {e}: no plots", file=sys.stderr)
        return []
    drawn = []
    for index, problem in enumerate(definition["problems"]):
        mine = [r for r in rows if r["problem"] == problem]
        points, medians, tics, shown = [], [], [], [1.0]
        for i, r in enumerate(mine):
            tic = f"rule {r['rule']} {r['kind']}"
            tics.append(f"{q(tic)} {i}")
            ratios = [v for v in r["ratios"] if v > 0]
            shown += ratios + [v for v in (r["paired"]["ratio_low"], r["paired"]["ratio_high"]) if v]
            for j, v in enumerate(ratios):
                points.append(f"{i + (j + 0.5) / len(ratios) * 0.4 - 0.3!r} {v!r}")
            m = r["paired"]["ratio_median"]
            if m is not None and m > 0 and r["paired"]["ratio_low"] is not None:
                medians.append(f"{i + 0.22!r} {m!r} {r['paired']['ratio_low']!r} {r['paired']['ratio_high']!r}")
        name = f"compare_{index}"
        plots_dir.publish(name + ".dat", ("\n".join(points or ["NaN NaN"]) + "\n").encode())
        plots_dir.publish(name + "_median.dat", ("\n".join(medians or ["NaN NaN NaN NaN"]) + "\n").encode())
        body = "\n".join([
            "set title " + q(f"Paired ratio B / A of the final best losses, {problem} (one point a seed)"),
            *ratio_axis(shown), "set grid ytics",
            f"set xtics ({', '.join(tics)})",
            f"set xrange [-0.6:{len(tics) - 0.4}]", "set ylabel 'B / A (below 1: B better)'", "set key below",
            f"plot {q(name + '.dat')} using 1:2 with points pt 7 ps 1 title 'a seed', "
            f"{q(name + '_median.dat')} using 1:2:3:4 with yerrorbars pt 5 ps 1.5 lw 2 title 'median, 95% interval', "
            "1 with lines dt 2 lc rgb 'black' notitle"])
        complaint = render(plots_dir, name, body, **PLOT_SIZE)
        if complaint is not None:
            print(f"{PROGRAM_NAME}: gnuplot failed for {name}: {complaint}", file=sys.stderr)
            continue
        svg = plots_dir.read(name + ".svg").decode("utf-8", "replace")
        drawn.append((name, svg[svg.find("<svg"):] if "<svg" in svg else "",
                      f"Paired ratios B / A of the final best losses on {problem}, one point a final seed"))
    plots_dir.close()
    return drawn


def page(a, b, da, db, note, parts, plots, floors=None):
    e = html.escape
    body = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
            f"<title>{e(title(a, b))}</title>",
            f"<style>{PAGE_STYLE}td:nth-child(3){{white-space:normal;text-align:left}}</style>",
            "</head><body>", f"<h1>{e(title(a, b))}</h1>"] + [f"<p>{e(line)}</p>"
                                                           for line in intro(a, b, da, db, note, floors)]
    contents = [(f"problem-{i}", heading) for i, (heading, _, _) in enumerate(parts)] + [("plots", "Plots")]
    body.append("<nav><ul>" + "".join(f"<li><a href=\"#{e(k)}\">{e(t)}</a></li>" for k, t in contents) + "</ul></nav>")
    for i, (heading, header, rows) in enumerate(parts):
        body.append(f"<h2 id=\"problem-{i}\">{e(heading)}</h2>")
        body.append("<table><thead><tr>" + "".join(f"<th>{e(h)}</th>" for h in header) + "</tr></thead><tbody>")
        body += ["<tr>" + "".join(f"<td>{e(str(c))}</td>" for c in row) + "</tr>" for row in rows]
        body.append("</tbody></table>")
    body.append(f"<p>{e(NOTE)}</p>")
    body.append("<h2 id=\"plots\">Plots</h2>")
    for name, svg, caption in plots:
        body.append(f"<figure id=\"{e(name)}\">{svg}<figcaption>{e(caption)}</figcaption></figure>")
    body.append("</body></html>")
    return "\n".join(body) + "\n"


def compare(a, b, out, load, floor=True):
    """Compares the studies in folders A and B into OUT (None: A/compare-NAME).
    LOAD(folder) gives a study's (definition, finals) as rounds.collect
    gathers them; each side's losses floored at its own loss floors unless
    not FLOOR (--no-loss-floor). Returns (the comparison's folder, the note on
    repeated studies or "")."""
    da, finals_a = load(a)
    db, finals_b = load(b)
    check_comparable(a, b, da, db)
    check_finished(a, finals_a)
    check_finished(b, finals_b)
    sa, sb = da.get("studies", 1), db.get("studies", 1)
    if sa == sb:
        studies = set(range(1, sa + 1))
        note = f"Paired by study and final seed ({sa} studies each)." if sa > 1 else ""
    else:
        studies, note = {1}, f"A has {sa} studies, B {sb}: study 1 of each is compared."
    floors = (floors_of(da, floor), floors_of(db, floor))
    rows = compare_rows(da, finals_a, finals_b, studies, floors)
    parts = sections(da, rows)
    with out_folder(a, b, out) as folder:
        folder.publish("compare.csv", table(rows).encode())
        folder.publish("compare.md", markdown(a, b, da, db, note, parts, floors).encode())
        plots = write_plots(folder, da, rows)
        folder.publish("compare.html", page(a, b, da, db, note, parts, plots, floors).encode())
        return folder.path, note

