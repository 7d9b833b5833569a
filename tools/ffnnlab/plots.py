"""The sweep's plots, drawn with gnuplot into OUT/plots/: every run's best loss
per configuration, and each configuration's loss per stage over its seeds.
Every string and number goes into the scripts through gnuplot.quote and
gnuplot.number; the data files hold numbers only."""
import math
import re
import shutil
import sys

from . import safefs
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


def epoch_curve(result):
    """[(epochs, rank-0 loss)] of a run's epoch loss log, or None when it has none or a loss is not finite."""
    log = result.get("log")
    if not log or any(losses[0] is None for _, losses in log):
        return None
    return [(float(epochs), losses[0]) for epochs, losses in log]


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


def tic_labels(stats):
    """Each configuration's label on the best-loss plot's x axis, with its failed and diverged runs."""
    labels = []
    for s in stats:
        notes = [f"{s[k]} {word}" for k, word in (("failures", "failed"), ("diverged", "diverged")) if s[k]]
        labels.append(s["label"] + (f" ({', '.join(notes)})" if notes else ""))
    return labels


def tics_rotated(labels):
    """Whether the x tics' labels are turned so that they do not run into each other."""
    return max(len(label) for label in labels) * len(labels) > TICS_WIDTH


def xtics(stats):
    labels = tic_labels(stats)
    tics = ", ".join(f"{q(label, True)} {c}" for c, label in enumerate(labels))
    return f"set xtics ({tics})" + (" rotate by 25 right" if tics_rotated(labels) else "")


TITLE_WIDTH = 120          # characters a line of a plot's title holds
TICS_WIDTH = 90            # characters the x tics' labels take side by side before they are turned
LINE = 1.3                 # the height of a line of text in the labels, in characters
LINE_PIXELS = 17           # the height of such a line on the canvas, at the plots' font size
POINT_TYPES = [6, 4, 8, 12, 10, 2, 1, 3, 14]
DASH_TYPES = 5


def setting_text(value):
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    return "null" if value is None else str(value)


def fixed_settings(definition, results):
    """"name=value" of every setting all complete runs share (their summaries'
    settings in the program's order, then any --set option the summaries do
    not name), and the seeds."""
    complete = [r["summary"]["settings"] for r in results
                if r["summary"] is not None and isinstance(r["summary"].get("settings"), dict)]
    fixed = []
    if complete:
        for name, value in complete[0].items():
            if all(name in other and other[name] == value for other in complete[1:]):
                fixed.append(f"{name}={setting_text(value)}")
    named = set(complete[0]) if complete else set()
    fixed += [f"{s['name']}={s['value']}" for s in definition["set"] if s["name"].replace("-", "_") not in named]
    first, last = definition["seeds"]
    return fixed + [f"seeds {first}-{last}" if first != last else f"seed {first}"]


def title_lines(title, fixed):
    """gnuplot lines that draw TITLE and, below it, the fixed settings, wrapped,
    as labels at the top of the canvas, with the top margin to hold them."""
    lines, line = [title], "Fixed:"
    for part in fixed:
        if len(line) + len(part) + 2 > TITLE_WIDTH and line != "Fixed:":
            lines.append(line + ",")
            line = "   "
        line += ("" if line.endswith(":") or line == "   " else ",") + " " + part
    lines.append(line)
    commands = [f"set label {i + 1} {q(text, True)} at screen 0.5, screen 1 offset 0, {n(-1.3 * (i + 1))} center"
                for i, text in enumerate(lines)]
    return commands + [f"set tmargin {n(1.3 * len(lines) + 1.5)}"]


def key_entries(stats):
    """The key of the configurations' labels: one entry a configuration, its
    label and its whole name as a --configs line writes them ("C1: rule=0,eta=0.01"),
    as lines of at most TITLE_WIDTH characters, broken after a comma."""
    entries = []
    for s in stats:
        head = f"{s['label']}: "
        indent = " " * min(len(head), 8)
        lines, line, filled = [], head, False
        for part in re.findall(r"[^,]*,|[^,]+$", s["configuration"]):
            if filled and len(line) + len(part) > TITLE_WIDTH:
                lines.append(line)
                line, filled = indent, False
            while len(line) + len(part) > TITLE_WIDTH:  # a part longer than a line
                room = max(TITLE_WIDTH - len(line), 1)
                lines.append(line + part[:room])
                line, part = indent, part[room:]
            line, filled = line + part, True
        entries.append(lines + [line])
    return entries


def key_lines(stats):
    """gnuplot lines that print the key (key_entries) at the foot of the canvas,
    in columns when every entry is short, and the lines of text it takes."""
    entries = key_entries(stats)
    widest = max(len(line) for lines in entries for line in lines)
    columns = 1 if any(len(lines) > 1 for lines in entries) else max(1, min(4, TITLE_WIDTH // (widest + 4)))
    rows = -(-len(entries) // columns)
    placed = []  # (column, row, text)
    for column in range(columns):
        row = 0
        for lines in entries[column * rows:(column + 1) * rows]:
            placed += [(column, row + i, text) for i, text in enumerate(lines)]
            row += len(lines)
    height = max(row for _, row, _ in placed) + 1
    commands = [f"set label {q(text, True)} at screen {n(0.02 + 0.96 * column / columns)}, screen 0 "
                f"offset 0, {n(round(LINE * (height - row) - 0.4, 6))} left" for column, row, text in placed]
    return commands, height


def key_pixels(height):
    """The canvas height the key's HEIGHT lines of text take, a margin included."""
    return round(LINE_PIXELS * (LINE * height + 0.8))


def write_plots(out, stats, results, definition, baseline=0):
    """The plots in OUT/plots (OUT a safefs.Folder, or its path); a link at plots is refused."""
    if shutil.which("gnuplot") is None:
        warn("gnuplot not found: no plots (Debian: apt-get install gnuplot-nox)")
        return
    top = out if isinstance(out, safefs.Folder) else safefs.Folder.open(out)
    try:
        plots_dir = top.sub("plots", create=True)
    except safefs.UnsafePath as e:
        warn(f"{e}: no plots")
        return
    with plots_dir:
        if not any(s["best"] for s in stats):
            warn("no successful run: no plots")
            return
        fixed = fixed_settings(definition, results)
        write_best_loss_plot(plots_dir, stats, results, fixed)
        write_epoch_loss_plot(plots_dir, stats, results, fixed, baseline)


def ok_runs(results, c):
    return [r for r in results if r["run"].config_index == c and r["status"] == "ok"]


def write_best_loss_plot(plots_dir, stats, results, fixed):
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
    plots_dir.publish("best_loss_runs.dat", "\n".join(points) + "\n")
    plots_dir.publish("best_loss_boxes.dat", "\n".join(boxes) + "\n")
    key, height = key_lines(stats)
    # Below the axis: its tics (turned ones as tall as their longest label is
    # long, about), the axis label, then the key.
    labels = tic_labels(stats)
    tics = 0.25 * max(len(label) for label in labels) + 1 if tics_rotated(labels) else 1
    draw(plots_dir, "best_loss", "\n".join([
        *title_lines("Best loss of every run per configuration (box: quartiles and median, whiskers: min to max)",
                     fixed),
        "set logscale y", *log_range([v for s in stats for v in s["best"]]), "set grid ytics",
        "set key outside right top", f"set xrange [-0.6:{n(len(stats) - 0.4)}]", xtics(stats),
        "set xlabel 'configuration'", "set ylabel 'best loss (lowest mean loss over the stages)'",
        f"set bmargin {n(tics + 2.5 + LINE * height)}", *key,
        "set boxwidth 0.5 absolute",
        "plot 'best_loss_boxes.dat' using 1:2:3:4:5 with candlesticks whiskerbars lc rgb '#606060' "
        "fs empty title 'quartiles, min-max', "
        "'' using 1:6:6:6:6 with candlesticks lc rgb '#000000' lw 2 notitle, "
        "'best_loss_runs.dat' using 1:2 with points pt 7 ps 0.7 lc rgb '#1f77b4' title 'runs'"]),
         height=600 + key_pixels(height) + round(LINE_PIXELS * (tics - 1)))


def write_epoch_loss_plot(plots_dir, stats, results, fixed, baseline=0):
    """Above, the median rank-0 loss per stage of each configuration across its
    seeds, with the band from the first to the third quartile; below, the
    median over the seeds of the ratio to the baseline's loss on the same seed
    at that stage, with the quartiles of those ratios, where curves that lie on
    top of each other above come apart. Each configuration has its colour, dash
    type and marker; the markers of the configurations sit at different stages,
    so curves drawn over each other stay apart."""
    curves_of = []
    for c in range(len(stats)):
        curves = {r["run"].seed: epoch_curve(r) for r in ok_runs(results, c)}
        curves_of.append({seed: curve for seed, curve in curves.items() if curve})
    drawn = [c for c, curves in enumerate(curves_of) if curves]
    if not drawn:
        warn("no readable epoch loss log: no epoch loss plot")
        return
    base = baseline if baseline in drawn else drawn[0]
    reference = curves_of[base]

    def rows_of(c):
        curves = curves_of[c]
        rows = []
        for stage in range(max(len(curve) for curve in curves.values())):
            here = {seed: curve[stage] for seed, curve in curves.items() if stage < len(curve)}
            losses = [loss for _, loss in here.values()]
            epochs = next(iter(here.values()))[0]
            ratios = [loss / reference[seed][stage][1] for seed, (_, loss) in here.items()
                      if seed in reference and stage < len(reference[seed]) and reference[seed][stage][1] > 0]
            cells = [epochs, median(losses), quantile(losses, 0.25), quantile(losses, 0.75)]
            cells += [median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75)] if ratios else [None] * 3
            rows.append(cells)
        return rows

    blocks, bands, lines, keys, ratio_bands, ratio_lines, every, titles = [], [], [], [], [], [], [], []
    for block, c in enumerate(drawn):
        rows = rows_of(c)
        blocks.append("\n".join(data_line(cells) for cells in rows))
        every += [v for cells in rows for v in cells[5:7] if v is not None]
        spacing = max(1, len(rows) // 10)
        first = (block * spacing) // len(drawn)
        style = f"lc {c + 1} dt {c % DASH_TYPES + 1}"
        marker = f"pt {POINT_TYPES[c % len(POINT_TYPES)]} ps 1.2"
        mark = f"lc {c + 1} {marker}"
        data = f"'epoch_loss.dat' index {block}"
        name = stats[c]["label"]
        bands.append(f"{data} using 1:3:4 with filledcurves lc {c + 1} fs transparent solid 0.25 border lt {c + 1} "
                     f"notitle")
        lines += [f"{data} using 1:2 with lines {style} lw 2 notitle",
                  f"{data} using 1:2 every {spacing}::{first} with points {mark} notitle"]
        titles.append(f"{name} (median of {len(curves_of[c])})")
        keys.append(f"keyentry with linespoints {style} {marker} lw 2 title {q(titles[-1], True)}")
        ratio_bands.append(f"{data} using 1:6:7 with filledcurves lc {c + 1} fs transparent solid 0.25 "
                           f"border lt {c + 1} notitle")
        ratio_lines += [f"{data} using 1:5 with lines {style} lw 2 notitle",
                        f"{data} using 1:5 every {spacing}::{first} with points {mark} notitle"]
    plots_dir.publish("epoch_loss.dat", "\n\n\n".join(blocks) + "\n")
    low, high = (min(every), max(every)) if every else (0.9, 1.1)
    pad = max((high - low) * 0.08, 0.005)
    # The two panels as before, above the key at the foot of the canvas.
    key, key_height = key_lines([stats[c] for c in drawn])
    foot = key_pixels(key_height)
    panels, canvas = 760, 760 + foot
    # The curves' key right of the upper panel, off the curves; both panels
    # keep its margin, so that their epochs line up.
    right = max(len(t) for t in titles) + 10
    draw(plots_dir, "epoch_loss", "\n".join([
        "set multiplot",
        f"set origin 0, {n((foot + 0.36 * panels) / canvas)}", f"set size 1, {n(0.64 * panels / canvas)}",
        "set lmargin 12", f"set rmargin {right}",
        *title_lines("Best mean loss per stage: median over the seeds, band from the first to the third quartile",
                     fixed),
        "set logscale y", "set format y '%g'", "set grid", "set key outside right top",
        "set format x ''", "set ylabel 'rank-0 mean loss'", "plot " + ", ".join(bands + lines + keys),
        "unset label", "set tmargin 1",
        f"set origin 0, {n(foot / canvas)}", f"set size 1, {n(0.38 * panels / canvas)}", "unset logscale y",
        f"set yrange [{n(low - pad)}:{n(high + pad)}]", "set format x '%g'", "set xlabel 'epochs'",
        f"set ylabel {q('over ' + stats[base]['label'] + ', seed by seed', True)}", *key,
        "plot " + ", ".join(ratio_bands + ratio_lines),
        "unset multiplot"]), height=canvas)
