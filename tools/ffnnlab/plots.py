"""The sweep's plots, drawn with gnuplot into OUT/plots/: every run's best loss
per configuration, and each configuration's loss per stage over its seeds.
Every string and number goes into the scripts through gnuplot.quote and
gnuplot.number; the data files hold numbers only."""
import math
import os
import shutil
import sys

from .definition import write_whole
from .gnuplot import number as n, quote as q, render
from .stats import median, quantile

PROGRAM_NAME = "sweep"


def warn(text):
    print(f"{PROGRAM_NAME}: {text}", file=sys.stderr)


def draw(plots_dir, name, body, **size):
    complaint = render(plots_dir, name, body, **size)
    if complaint is not None:
        warn(f"gnuplot failed for {name}: {complaint}")
        return False
    return True


def read_epoch_curve(run, summary):
    """[(epochs, rank-0 loss)] of the run's epoch loss log, or None."""
    paths = [p for p in summary.get("files", []) if isinstance(p, str) and p.endswith("_epoch.txt")]
    if not paths:
        return None
    path = paths[0] if os.path.isabs(paths[0]) else os.path.join(run.dir, paths[0])
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return None
    curve = []
    for line in lines:
        fields = line.split()
        if not fields or fields[0].startswith(b"#") or len(fields) < 2:
            continue
        try:
            epochs, loss = float(fields[0]), float(fields[1])
        except ValueError:
            return None
        if not (math.isfinite(epochs) and math.isfinite(loss)):
            return None
        curve.append((epochs, loss))
    return curve or None


def data_line(values):
    """A line of a data file: the numbers as gnuplot.number writes them, NaN for a gap."""
    return " ".join("NaN" if v is None else n(v) for v in values)


def log_tics(low, high):
    """Labelled tics for a logarithmic axis over [low, high] (0 < low < high): the
    coarsest of 1, 1-2-5, 1-9 and 1-9.5 by halves per decade giving four or more."""
    for mantissas in ([1], [1, 2, 5], range(1, 10), [m / 2 for m in range(2, 20)]):
        tics = []
        for decade in range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1):
            for m in mantissas:
                value = float(f"{m}e{decade}")
                if low <= value <= high:
                    tics.append(value)
        if len(tics) >= 4:
            break
    return "set ytics (" + ", ".join(f"{q(format(t, 'g'))} {n(t)}" for t in tics) + ")" if tics else ""


def log_range(values, margin=0.08):
    """A y range around positive VALUES on a logarithmic axis, with its tics."""
    values = [v for v in values if v > 0]
    if not values:
        return []
    low, high = min(values), max(values)
    factor = max((high / low) ** margin, 1.03)
    low, high = low / factor, high * factor
    return [f"set yrange [{n(low)}:{n(high)}]", log_tics(low, high)]


def xtics(stats):
    labels = []
    for c, s in enumerate(stats):
        notes = [f"{s[k]} {word}" for k, word in (("failures", "failed"), ("diverged", "diverged")) if s[k]]
        label = s["configuration"] + (f" ({', '.join(notes)})" if notes else "")
        labels.append(f"{q(label, True)} {c}")
    return f"set xtics ({', '.join(labels)})" + (" rotate by -25" if len(stats) > 4 else "")


def write_plots(out, stats, results):
    if shutil.which("gnuplot") is None:
        warn("gnuplot not found: no plots (Debian: apt-get install gnuplot-nox)")
        return
    plots_dir = os.path.join(out, "plots")
    os.makedirs(plots_dir, exist_ok=True)
    if not any(s["best"] for s in stats):
        warn("no successful run: no plots")
        return
    write_best_loss_plot(plots_dir, stats, results)
    write_epoch_loss_plot(plots_dir, stats, results)


def ok_runs(results, c):
    return [r for r in results if r["run"].config_index == c and r["status"] == "ok"]


def write_best_loss_plot(plots_dir, stats, results):
    """The best loss of every run per configuration: the runs as points spread
    evenly across the box, the box from Q1 to Q3 with the median, whiskers from
    min to max."""
    points, boxes = [], []
    for c, s in enumerate(stats):
        ok = ok_runs(results, c)
        for i, r in enumerate(ok):
            offset = ((i + 0.5) / len(ok) - 0.5) * 0.4
            points.append(data_line([c + offset, r["summary"]["best_loss"]]))
        if s["best"]:
            b = s["best_stats"]
            boxes.append(data_line([c, b["q1"], b["min"], b["max"], b["q3"], b["median"]]))
    write_whole(os.path.join(plots_dir, "best_loss_runs.dat"), "\n".join(points) + "\n")
    write_whole(os.path.join(plots_dir, "best_loss_boxes.dat"), "\n".join(boxes) + "\n")
    draw(plots_dir, "best_loss", "\n".join([
        "set title 'Best loss of every run per configuration (box: quartiles and median, whiskers: min to max)'",
        "set logscale y", *log_range([v for s in stats for v in s["best"]]), "set grid ytics",
        "set key top right", f"set xrange [-0.6:{n(len(stats) - 0.4)}]", xtics(stats),
        "set xlabel 'configuration'", "set ylabel 'best loss (lowest mean loss over the stages)'",
        "set boxwidth 0.5 absolute",
        "plot 'best_loss_boxes.dat' using 1:2:3:4:5 with candlesticks whiskerbars lc rgb '#606060' "
        "fs empty title 'quartiles, min-max', "
        "'' using 1:6:6:6:6 with candlesticks lc rgb '#000000' lw 2 notitle, "
        "'best_loss_runs.dat' using 1:2 with points pt 7 ps 0.7 lc rgb '#1f77b4' title 'runs'"]))


def write_epoch_loss_plot(plots_dir, stats, results):
    """Above, the median rank-0 loss per stage of each configuration across its
    seeds, with the band from the first to the third quartile; below, the same
    divided by the first configuration's median at that stage, where curves
    that lie on top of each other above come apart."""
    curves_of = []
    for c in range(len(stats)):
        curves = [read_epoch_curve(r["run"], r["summary"]) for r in ok_runs(results, c)]
        curves_of.append([curve for curve in curves if curve])
    drawn = [c for c, curves in enumerate(curves_of) if curves]
    if not drawn:
        warn("no readable epoch loss log: no epoch loss plot")
        return

    def per_stage(curves):
        rows = []
        for stage in range(max(len(curve) for curve in curves)):
            losses = [curve[stage][1] for curve in curves if stage < len(curve)]
            epochs = next(curve[stage][0] for curve in curves if stage < len(curve))
            rows.append((epochs, median(losses), quantile(losses, 0.25), quantile(losses, 0.75)))
        return rows

    reference = per_stage(curves_of[drawn[0]])
    blocks, series, ratios, every = [], [], [], []
    for block, c in enumerate(drawn):
        lines = []
        for stage, (epochs, mid, q1, q3) in enumerate(per_stage(curves_of[c])):
            base = reference[stage][1] if stage < len(reference) and reference[stage][1] > 0 else None
            cells = [epochs, mid, q1, q3] + ([mid / base, q1 / base, q3 / base] if base else [None] * 3)
            lines.append(data_line(cells))
            if base:
                every += [q1 / base, q3 / base]
        blocks.append("\n".join(lines))
        name = stats[c]["configuration"]
        series.append(f"'epoch_loss.dat' index {block} using 1:3:4 with filledcurves lc {c + 1} "
                      f"fs transparent solid 0.2 noborder notitle")
        series.append(f"'epoch_loss.dat' index {block} using 1:2 with lines lc {c + 1} lw 2 "
                      f"title {q(f'{name} (median of {len(curves_of[c])})', True)}")
        ratios.append(f"'epoch_loss.dat' index {block} using 1:6:7 with filledcurves lc {c + 1} "
                      f"fs transparent solid 0.2 noborder notitle")
        ratios.append(f"'epoch_loss.dat' index {block} using 1:5 with lines lc {c + 1} lw 2 notitle")
    write_whole(os.path.join(plots_dir, "epoch_loss.dat"), "\n\n\n".join(blocks) + "\n")
    low, high = (min(every), max(every)) if every else (0.9, 1.1)
    pad = max((high - low) * 0.08, 0.005)
    draw(plots_dir, "epoch_loss", "\n".join([
        "set multiplot",
        "set origin 0, 0.36", "set size 1, 0.64", "set lmargin 12", "set rmargin 4",
        "set title 'Best mean loss per stage: median over the seeds, band from the first to the third quartile'",
        "set logscale y", "set format y '%g'", "set grid", "set key top right",
        "set format x ''", "set ylabel 'rank-0 mean loss'", "plot " + ", ".join(series),
        "set origin 0, 0", "set size 1, 0.38", "unset title", "unset logscale y",
        f"set yrange [{n(low - pad)}:{n(high + pad)}]", "set format x '%g'", "set xlabel 'epochs'",
        f"set ylabel {q('over ' + stats[drawn[0]]['configuration'], True)}", "plot " + ", ".join(ratios),
        "unset multiplot"]), height=700)
