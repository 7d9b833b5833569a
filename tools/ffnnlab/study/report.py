"""The tables, plots and page of a study: trials.csv, final.csv, summary.md,
summary.csv, plots/ and report.html, from the trials and final runs
rounds.collect gathered and the analysis of them, so `study report` can
write them again."""
import html
import math
import os
import shutil
import sys

from .. import safefs
from ..gnuplot import quote as q, render
from ..report import cell, csv_text, number_text
from . import profiles
from .analysis import analyse
from .definition import PROGRAM_NAME, describe_definition, searched_names, seeds_of

MEASURES = (("loss", "median final best loss"), ("epochs", "median epochs to target"))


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


def trials_table(definition, trials):
    names = searched_names(definition)
    tuning = seeds_of(definition["tuning_seeds"])
    # A pruned study's trials (pruned.collect) also say the stages they reached.
    pruning = "rung" in (trials[0] if trials else {})
    header = ["problem", "rule", "trial", "round"] + names + ["objective", "status"]
    header += (["rung", "pruned"] if pruning else []) + [f"best_loss_seed_{s}" for s in tuning] + ["wall_seconds"]
    rows = []
    for t in trials:
        trial = t["trial"]
        cells = [t["problem"], t["rule"], trial.number, t.get("round", trial.number // definition["round"] + 1)]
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
        cells.append(number_text(seconds))
        rows.append(cells)
    return csv_text(header, rows)


def final_table(finals):
    header = ["problem", "rule", "kind", "seed", "best_loss", "epochs_to_target", "status", "wall_seconds"]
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
        cells = [f["problem"], f["rule"], f["kind"], f["seed"],
                 "inf" if status == "diverged" else number_text(summary.get("best_loss")),
                 number_text(f["epochs"]), status, number_text(r[2].get("seconds") if r else None)]
        cells += [number_text(summary.get("settings", {}).get(k)) for k in settings]
        rows.append(cells)
    return csv_text(header + settings, rows)


def summary_table(stats, scores):
    header = ["problem", "rule", "kind", "settings", "runs", "ok", "best_loss_median", "best_loss_q1",
              "best_loss_q3", "ratio_to_best_tuned", "ratio_low", "ratio_high", "epochs_to_target_median",
              "target_share", "profile_score_loss", "profile_score_epochs"]
    rows = []
    for s in stats:
        low, high = s["interval"] or (None, None)
        tuned = s["kind"] == "tuned"
        rows.append([s["problem"], s["rule"], s["kind"], params_text(s["params"]), s["runs"], s["ok"],
                     number_text(s["median"]), number_text(s["q1"]), number_text(s["q3"]),
                     number_text(s["ratio"]), number_text(low), number_text(high),
                     number_text(s["epochs_median"]), number_text(s["reach_share"]),
                     number_text(scores["loss"][s["rule"]]["score"]) if tuned else "",
                     number_text(scores["epochs"][s["rule"]]["score"]) if tuned else ""])
    return csv_text(header, rows)


def summary_sections(definition, targets, stats, scores, trials):
    """The report's content as (title, [header], [[cells]], note) tables."""
    sections = []
    for problem in definition["problems"]:
        rows = []
        for s in stats:
            if s["problem"] != problem:
                continue
            interval = f"{short(s['interval'][0])} - {short(s['interval'][1])}" if s["interval"] else ""
            rows.append([f"rule {s['rule']}", s["kind"],
                         "(no trial succeeded)" if s["tuned_missing"] else params_text(s["params"]),
                         f"{s['ok']}/{s['runs']}", short(s["median"]), f"{short(s['q1'])} - {short(s['q3'])}",
                         "" if s["ratio"] is None else short(s["ratio"], 3), interval,
                         epochs_text(s["epochs_median"]), f"{s['reach_share']:.0%}"])
        sections.append((f"Problem {problem} (target loss {short(targets[problem])})",
                         ["rule", "kind", "settings", "runs ok", "median best loss", "Q1 - Q3",
                          "ratio to best tuned", "95% interval", "median epochs to target", "reach target"],
                         rows, ""))
    rows = [[f"rule {rule}", f"{scores['loss'][rule]['score']:.3f}", f"{scores['epochs'][rule]['score']:.3f}"]
            + [f"{short(a, 3)} / {short(b, 3)}" for a, b in zip(scores["loss"][rule]["ratios"],
                                                                scores["epochs"][rule]["ratios"])]
            for rule in definition["rules"]]
    sections.append(("Performance profiles (tuned rules)",
                     ["rule", "score, final loss", "score, epochs to target"]
                     + [f"ratio on {p} (loss / epochs)" for p in definition["problems"]], rows,
                     "A rule's ratio on a problem is its median over the best rule's median; the profile "
                     "is the share of problems with ratio at most tau, for tau from 1 to 4; the score is "
                     "the area under it over 3 (1: best on every problem). Never reaching the target is "
                     "ratio infinity."))
    counts = {}
    states = ["ok", "diverged", "failed"] + (["pruned"] if any("rung" in t for t in trials) else []) + ["pending"]
    for t in trials:
        key = (t["problem"], t["rule"])
        counts.setdefault(key, dict.fromkeys(states, 0))[t["status"]] += 1
    rows = [[p, f"rule {r}"] + [c[k] for k in states] for (p, r), c in counts.items()]
    sections.append(("Trials", ["problem", "rule"] + states, rows, ""))
    return sections


def markdown(definition, sections, out):
    """summary.md: every text from the definition or the folder's name as plain text (report.cell)."""
    lines = [f"# Study {cell(os.path.basename(os.path.normpath(out)))}", "",
             f"Definition: {cell(describe_definition(definition))}.", ""]
    for title, header, rows, note in sections:
        lines += [f"## {cell(title)}", "", "| " + " | ".join(header) + " |",
                  "|" + " --- |" * len(header)]
        lines += ["| " + " | ".join(cell(c) for c in row) + " |" for row in rows]
        lines += ["", note, ""] if note else [""]
    lines.append("Final runs: the best trial's settings (tuned) and the rule's defaults with the fixed "
                 "settings (default) on every final seed. Target: twice the lowest median final best loss "
                 "of any tuned rule on the problem; epochs to target: the epochs of the first stage whose "
                 "best loss so far is at or below it. The 95% interval is the sweep's percentile bootstrap "
                 "of the ratio of medians.")
    return "\n".join(lines) + "\n"


def write_plots(out, definition, trials, stats, scores):
    """The plots in OUT/plots (OUT a safefs.Folder); a link at plots is refused, not followed."""
    if shutil.which("gnuplot") is None:
        print(f"{PROGRAM_NAME}: gnuplot not found: no plots (Debian: apt-get install gnuplot-nox)", file=sys.stderr)
        return []
    try:
        plots_dir = out.sub("plots", create=True)
    except safefs.UnsafePath as e:
        print(f"{PROGRAM_NAME}: {e}: no plots", file=sys.stderr)
        return []
    with plots_dir:
        return draw_plots(plots_dir, definition, trials, stats, scores)


def draw_plots(plots_dir, definition, trials, stats, scores):
    def draw(name, body):
        complaint = render(plots_dir, name, body)
        if complaint is not None:
            print(f"{PROGRAM_NAME}: gnuplot failed for {name}: {complaint}", file=sys.stderr)
        return complaint is None
    names = []
    rules = definition["rules"]
    for key, label in MEASURES:
        blocks = []
        for rule in rules:
            curve = profiles.profile_curve(scores[key][rule]["ratios"])
            blocks.append("\n".join(f"{t!r} {s!r}" for t, s in curve))
        plots_dir.publish(f"profile_{key}.dat", "\n\n\n".join(blocks) + "\n")
        series = []
        for i, rule in enumerate(rules):
            title = f"rule {rule} (score {scores[key][rule]['score']:.3f})"
            series.append(f"'profile_{key}.dat' index {i} using 1:2 with lines lw 2 title {q(title)}")
        if draw(f"profile_{key}", "\n".join([
                "set title " + q(f"Performance profile: {label}, tuned rules"),
                "set xrange [1:4]", "set yrange [-0.05:1.05]", "set grid", "set key bottom right",
                "set xlabel 'tau (ratio to the best rule on a problem)'",
                "set ylabel 'share of problems with ratio <= tau'", "plot " + ", ".join(series)])):
            names.append(f"profile_{key}")
    for p_index, problem in enumerate(definition["problems"]):
        blocks, series = [], []
        for rule in rules:
            best, lines = math.inf, []
            for t in trials:
                if (t["problem"], t["rule"]) != (problem, rule):
                    continue
                if t["status"] == "ok":
                    best = min(best, t["value"])
                if math.isfinite(best):
                    lines.append(f"{t['trial'].number + 1} {best!r}")
            blocks.append("\n".join(lines) or "NaN NaN")
            series.append(f"'budget_{p_index}.dat' index {len(blocks) - 1} using 1:2 with linespoints lw 2 "
                          f"title {q(f'rule {rule}')}")
        plots_dir.publish(f"budget_{p_index}.dat", "\n\n\n".join(blocks) + "\n")
        if draw(f"budget_{p_index}", "\n".join([
                "set title " + q(f"Budget curve, {problem}: best objective so far"),
                "set logscale y", "set format y '%g'", "set grid", "set key top right",
                f"set xrange [0.5:{definition['trials'] + 0.5}]",
                "set xlabel 'trials'", "set ylabel 'median best loss over the tuning seeds'",
                "plot " + ", ".join(series)])):
            names.append(f"budget_{p_index}")
        points, tics = [], []
        for i, s in enumerate(x for x in stats if x["problem"] == problem):
            label = f"rule {s['rule']} {s['kind']}"
            tics.append(f"{q(label)} {i}")
            for j, v in enumerate(s["losses"]):
                if math.isfinite(v) and v > 0:
                    points.append(f"{i + (j + 0.5) / len(s['losses']) * 0.4 - 0.2!r} {v!r}")
        plots_dir.publish(f"final_{p_index}.dat", "\n".join(points or ["NaN NaN"]) + "\n")
        if draw(f"final_{p_index}", "\n".join([
                "set title " + q(f"Final best losses, {problem} (one point a final seed)"),
                "set logscale y", "set format y '%g'", "set grid ytics", f"set xtics ({', '.join(tics)}) rotate by -30",
                f"set xrange [-0.6:{len(tics) - 0.4}]", "set ylabel 'best loss'",
                f"plot 'final_{p_index}.dat' using 1:2 with points pt 7 ps 0.8 notitle"])):
            names.append(f"final_{p_index}")
    return names


def inline_svg(out, name):
    """The svg element of OUT/plots/NAME.svg (OUT a safefs.Folder), read without following a link."""
    try:
        with out.sub("plots") as plots_dir:
            text = plots_dir.read(name + ".svg").decode("utf-8", "replace")
    except OSError:
        return ""
    start = text.find("<svg")
    return text[start:] if start >= 0 else ""


def page(definition, sections, plots, out, folder):
    e = html.escape
    parts = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
             f"<title>Study {e(os.path.basename(os.path.normpath(out)))}</title>",
             "<style>body{font-family:sans-serif;margin:2em;max-width:80em}table{border-collapse:collapse;"
             "margin:1em 0}td,th{border:1px solid #aaa;padding:0.2em 0.5em;text-align:right}"
             "td:first-child,th{text-align:left}figure{margin:1em 0}svg{max-width:100%;height:auto}</style>",
             "</head><body>", f"<h1>Study {e(os.path.basename(os.path.normpath(out)))}</h1>",
             f"<p>{e(describe_definition(definition))}</p>"]
    for title, header, rows, note in sections:
        parts.append(f"<h2>{e(title)}</h2>")
        parts.append("<table><thead><tr>" + "".join(f"<th>{e(str(h))}</th>" for h in header) + "</tr></thead><tbody>")
        for row in rows:
            parts.append("<tr>" + "".join(f"<td>{e(str(c))}</td>" for c in row) + "</tr>")
        parts.append("</tbody></table>")
        if note:
            parts.append(f"<p>{e(note)}</p>")
    parts.append("<h2>Plots</h2>")
    for name in plots:
        svg = inline_svg(folder, name)
        parts.append(f"<figure id=\"{e(name)}\">{svg}<figcaption>{e(name)}</figcaption></figure>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def report(out, definition, trials, finals):
    """Writes every table, plot and the page from TRIALS and FINALS (see
    rounds.collect); returns the number of failed runs."""
    targets, stats, scores = analyse(definition, finals)
    with safefs.Folder.open(out) as folder:
        folder.publish("trials.csv", trials_table(definition, trials))
        folder.publish("final.csv", final_table(finals))
        folder.publish("summary.csv", summary_table(stats, scores))
        sections = summary_sections(definition, targets, stats, scores, trials)
        folder.publish("summary.md", markdown(definition, sections, out))
        plots = write_plots(folder, definition, trials, stats, scores)
        folder.publish("report.html", page(definition, sections, plots, out, folder))
    failed = sum(1 for t in trials for r in t["results"] if r is not None and r[0] == "failed")
    return failed + sum(1 for f in finals if f["result"] is not None and f["result"][0] == "failed")
