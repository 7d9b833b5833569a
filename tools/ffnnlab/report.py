"""The sweep's tables: results.csv (one row per run), stages.csv (one row per
stage and rank of every run), summary.csv and summary.md (one row per
configuration), pairwise.csv (one row per pair of configurations); report()
writes them and the plots."""
import csv
import io
import math
import os
import re

from . import plots, safefs
from .definition import (UsageError, all_runs, configuration_labels, configurations, describe_definition,
                         option_name, program_settings, summary_settings, sweep_running)
from .stats import (BOOTSTRAP_RESAMPLES, BOOTSTRAP_SEED, describe, paired_against, paired_pairs,
                    ratio_to_reference)
from .runs import read_epoch_log, run_folder, run_record


def number_text(value):
    """A cell of a CSV table: floats as repr (they read back exactly), None as empty."""
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def short(value):
    return "" if value is None else f"{value:.4g}"


def collect_results(out, definition, running=False):
    """One dict per run, in run order: the run, its record, summary (or None),
    status, error and epoch loss log (runs.read_epoch_log, None without a summary).

    With RUNNING (a sweep holds OUT now), a run without a result of this
    sweep is "running"; else it is "failed"."""
    results = []
    started = None
    if running:
        try:
            started = os.lstat(os.path.join(out, ".sweep.lock")).st_mtime_ns
        except OSError:
            pass
    for run in all_runs(definition, out):
        record, summary = run_record(run)
        if summary is not None:
            status, error = record["status"], ""
        elif running and (record is None or started is None or record_time(run) < started):
            status, error = "running", ""
        elif record is not None:
            status, error = "failed", record.get("error") or "failed"
        else:
            status, error = "failed", "no result: the run has not finished (run the sweep again)"
        log = read_epoch_log(run, summary) if summary is not None else None
        results.append({"run": run, "record": record, "summary": summary, "status": status,
                        "error": error, "log": log})
    return results


def record_time(run):
    try:
        with run_folder(run) as folder:
            info = folder.lstat("run.json")
    except OSError:
        return -1
    return info.st_mtime_ns if info is not None else -1


def setting_columns(definition, results, settings=None):
    """The settings' columns of results.csv: the program's summary settings in
    its order (from --list-settings, else from the first summary), then any
    other option of the grid or --set."""
    if settings is not None:
        columns = summary_settings(settings)
    else:
        columns = next((list(r["summary"]["settings"]) for r in results if r["summary"]), [])
    extra = []
    for name in [s["name"] for s in definition["set"]] + varied_names(definition):
        column = name.replace("-", "_")
        if column not in columns and column not in extra:
            extra.append(column)
    return columns + extra


def varied_names(definition):
    """The option names of the configurations (the grid's, then the explicit
    configurations'), each once, in their order."""
    names = []
    for _, pairs in configurations(definition):
        names += [n for n, _ in pairs if n not in names]
    return names


# A cell that reads as a number: a decimal (sign, digits, point, exponent) or inf/nan as Python writes them.
NUMBER_CELL = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:inf|nan)")
# What a spreadsheet may read as the start of a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def inert_cell(value):
    """VALUE as a CSV cell a spreadsheet shows as it is: a text cell (one
    that is not a number, NUMBER_CELL) beginning with = + - @, a tab or a
    carriage return gets a ' before it, the usual defence against formulas
    in CSV; numbers (-0.5, -inf) and every other cell are left as they are."""
    text = value if isinstance(value, str) else number_text(value) if value is not None else ""
    if text.startswith(FORMULA_STARTS) and not NUMBER_CELL.fullmatch(text):
        return "'" + text
    return value


def csv_text(header, rows):
    """A CSV table, every cell made inert (inert_cell)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow([inert_cell(c) for c in header])
    writer.writerows([inert_cell(c) for c in row] for row in rows)
    return buffer.getvalue()


def stage_losses(result):
    """[first_stage_loss, last_stage_loss] cells: the rank-0 mean loss of stage 0
    and the last stage's own rank-0 mean loss (not the best so far), from the
    summary where it holds them to the last digit (stage_best_losses[0], which
    stage 0 alone makes, and last_stage_losses[0]), else from the epoch loss
    log; empty when not finite or not known."""
    summary, log = result["summary"], result["log"] or []
    if summary is None:
        return ["", ""]
    stages, last = summary.get("stage_best_losses"), summary.get("last_stage_losses")
    first = stages[0] if isinstance(stages, list) and stages else (log[0][1][0] if log else None)
    last = last[0] if isinstance(last, list) and last else (log[-1][1][0] if log else None)
    return [number_text(v) if isinstance(v, (int, float)) and math.isfinite(v) else "" for v in (first, last)]


def results_table(definition, results, settings=None):
    columns = setting_columns(definition, results, settings)
    header = ["configuration"] + columns + ["seed", "best_loss", "table_loss", "first_stage_loss", "last_stage_loss",
                                            "wall_seconds", "diverged", "status", "error"]
    rows = []
    for r in results:
        run, summary = r["run"], r["summary"]
        given = {name.replace("-", "_"): value for name, value in run.options}
        values = summary["settings"] if summary else {}
        cells = [run.config]
        for column in columns:
            cells.append(number_text(values[column]) if column in values else given.get(column, ""))
        cells.append(str(run.seed))
        for key in ("best_loss", "table_loss"):
            cells.append(number_text(summary[key]) if summary else "")
        cells += stage_losses(r)
        if summary:
            cells.append(number_text(summary["wall_seconds"]))
        elif r["record"] is not None and r["status"] != "running":
            cells.append(number_text(r["record"].get("seconds")))
        else:
            cells.append("")
        cells.append("" if not summary else ("true" if r["status"] == "diverged" else "false"))
        cells += [r["status"], r["error"]]
        rows.append(cells)
    return csv_text(header, rows)


def parse_baseline(text):
    """--baseline NAME=VALUE,...: [(option name, value)]; UsageError when malformed."""
    pairs = []
    for part in text.split(","):
        name, sep, value = part.partition("=")
        if not sep or not value.strip():
            raise UsageError(f"--baseline {text}: expected NAME=VALUE,... (a configuration's grid values)")
        pairs.append((option_name(name), value.strip()))
    return pairs


def baseline_index(definition, baseline):
    """The index of the configuration BASELINE ([(name, value)] or None: the first) names:
    the one configuration whose values include every pair; UsageError when none or several do."""
    if baseline is None:
        return 0
    configs = configurations(definition)
    matches = [c for c, (_, pairs) in enumerate(configs) if all(p in pairs for p in baseline)]
    given = ",".join(f"{n}={v}" for n, v in baseline)
    if not matches:
        raise UsageError(f"--baseline {given}: no configuration of the sweep has these values "
                         f"(configurations: {', '.join(name for name, _ in configs[:10])}"
                         f"{', ...' if len(configs) > 10 else ''})")
    if len(matches) > 1:
        raise UsageError(f"--baseline {given}: {len(matches)} configurations have these values "
                         f"({', '.join(configs[c][0] for c in matches[:4])}{', ...' if len(matches) > 4 else ''}); "
                         f"give more of their values")
    return matches[0]


def seed_losses(mine):
    """{seed: best loss} of a configuration's runs, None for a run that is not ok."""
    return {r["run"].seed: (r["summary"]["best_loss"] if r["status"] == "ok" else None) for r in mine}


def stages_table(results):
    """Every stage of every complete run, long: configuration, seed, stage, epochs, rank, loss."""
    rows = []
    for r in results:
        if r["summary"] is None or r["status"] == "running" or not r["log"]:
            continue
        run = r["run"]
        for stage, (epochs, losses) in enumerate(r["log"]):
            for rank, loss in enumerate(losses):
                rows.append([run.config, run.seed, stage, epochs, rank, number_text(loss)])
    return csv_text(["configuration", "seed", "stage", "epochs", "rank", "loss"], rows)


def configuration_stats(definition, results, baseline=0):
    """One dict per configuration: its name, its plots' label, its grid values,
    counts and statistics of its ok runs, its paired comparison with the
    configuration at index BASELINE."""
    stats = []
    labels = configuration_labels(definition)
    for c, (name, pairs) in enumerate(configurations(definition)):
        mine = [r for r in results if r["run"].config_index == c]
        ok = [r["summary"] for r in mine if r["status"] == "ok"]
        stats.append({"configuration": name, "label": labels[c], "grid": pairs, "runs": len(mine),
                      "failures": sum(1 for r in mine if r["status"] == "failed"),
                      "diverged": sum(1 for r in mine if r["status"] == "diverged"),
                      "running": sum(1 for r in mine if r["status"] == "running"),
                      "best": [s["best_loss"] for s in ok], "table": [s["table_loss"] for s in ok],
                      "failed": [r for r in mine if r["status"] == "failed"],
                      "seed_losses": seed_losses(mine)})
    reference = stats[0]["best"]
    for s in stats:
        s["best_stats"] = describe(s["best"])
        s["table_stats"] = describe(s["table"])
        s["ratio"], s["interval"] = ratio_to_reference(s["best"], reference)
    for s, paired in zip(stats, paired_against([s["seed_losses"] for s in stats], baseline)):
        s["paired"] = paired
    return stats


PAIRED_COLUMNS = ["paired_ratio_median", "paired_ratio_low", "paired_ratio_high", "better_share",
                  "paired_seeds", "paired_left_out"]


def paired_cells(paired):
    return [number_text(paired[k]) for k in ("ratio_median", "ratio_low", "ratio_high", "better_share")] + \
        [str(paired["pairs"]), str(paired["left_out"])]


def pairwise_table(stats):
    header = ["config_a", "config_b"] + PAIRED_COLUMNS
    rows = [[stats[i]["configuration"], stats[j]["configuration"]] + paired_cells(paired)
            for i, j, paired in paired_pairs([s["seed_losses"] for s in stats])]
    return csv_text(header, rows)


def summary_table(definition, stats):
    names = varied_names(definition)
    header = ["configuration"] + [n.replace("-", "_") for n in names] + ["runs", "failures", "diverged"]
    for key in ("best_loss", "table_loss"):
        header += [f"{key}_{q}" for q in ("median", "q1", "q3", "min", "max")]
    header += ["ratio_to_first", "ratio_low", "ratio_high"] + PAIRED_COLUMNS
    rows = []
    for s in stats:
        values = dict(s["grid"])
        cells = [s["configuration"]] + [values.get(n, "") for n in names] + [s["runs"], s["failures"], s["diverged"]]
        for key in ("best_stats", "table_stats"):
            cells += [number_text(s[key][q]) for q in ("median", "q1", "q3", "min", "max")]
        low, high = s["interval"] if s["interval"] else (None, None)
        cells += [number_text(s["ratio"]), number_text(low), number_text(high)] + paired_cells(s["paired"])
        rows.append(cells)
    return csv_text(header, rows)


# What a Markdown viewer could take for markup in a folder name, a setting's
# value or an error: HTML (tags, entities), emphasis, code, links, strike-through,
# escapes and the table's own bars. Dots, commas and = stay as they are.
MARKDOWN_ESCAPES = {"<": "&lt;", ">": "&gt;", "&": "&amp;", "|": "\\|"}
MARKDOWN_SPECIAL = set("\\`*_[]~")


def cell(text):
    """TEXT as plain text in a Markdown table cell or line: markup escaped,
    HTML as entities, line ends and other control characters as blanks."""
    out = []
    for ch in str(text):
        if ch in MARKDOWN_ESCAPES:
            out.append(MARKDOWN_ESCAPES[ch])
        elif ch in MARKDOWN_SPECIAL:
            out.append("\\" + ch)
        elif ord(ch) < 32 or ord(ch) == 127:
            out.append(" ")
        else:
            out.append(ch)
    return "".join(out)


MARKDOWN_PAIRS = 66  # every pair of up to 12 configurations


def ratio_text(value):
    """Four decimals (ratios near 1 differ there), four digits for a ratio far from 1."""
    if value is None:
        return ""
    return f"{value:.4f}" if 0.01 <= abs(value) < 1000 else f"{value:.4g}"


def interval_text(paired):
    if paired["ratio_low"] is None:
        return ""
    return f"{ratio_text(paired['ratio_low'])} - {ratio_text(paired['ratio_high'])}"


def better_text(paired):
    if paired["better_share"] is None:
        return ""
    better = round(paired["better_share"] * paired["pairs"])
    return f"{better} of {paired['pairs']}" + (f" ({paired['left_out']} left out)" if paired["left_out"] else "")


def summary_markdown(out, definition, stats, results, baseline=0):
    counts = count_statuses(results)
    base = stats[baseline]["configuration"]
    state = f"{counts['failed']} failed, {counts['diverged']} diverged"
    if counts["running"]:
        state += f", {counts['running']} still running"
    lines = [f"# Sweep {cell(os.path.basename(os.path.normpath(out)))}", "",
             f"{len(results)} runs in {len(stats)} configurations, {state}. "
             f"Definition: {cell(describe_definition(definition))}.", "",
             "| configuration | runs | failed | diverged | best loss median | best loss Q1 - Q3 "
             f"| best loss min - max | table loss median | table loss Q1 - Q3 | paired ratio to {cell(base)} "
             "| 95% interval | better on |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for c, s in enumerate(stats):
        b, t, paired = s["best_stats"], s["table_stats"], s["paired"]
        interval = "(baseline)" if c == baseline and paired["ratio_median"] is not None else interval_text(paired)
        lines.append(f"| {cell(s['configuration'])} | {s['runs']} | {s['failures']} | {s['diverged']} "
                     f"| {short(b['median'])} "
                     f"| {short(b['q1'])} - {short(b['q3'])} | {short(b['min'])} - {short(b['max'])} "
                     f"| {short(t['median'])} | {short(t['q1'])} - {short(t['q3'])} "
                     f"| {ratio_text(paired['ratio_median'])} | {interval} | {better_text(paired)} |")
    lines += ["",
              f"Best loss: the lowest mean loss of a run over its stages. A seed gives every configuration "
              f"the same initial networks and sample streams, so the configurations are compared seed by "
              f"seed: the paired ratio is the median over the seeds of a configuration's best loss divided "
              f"by that of the baseline ({cell(base)}) on the same seed; below 1 is better. The 95% interval is a "
              f"paired percentile bootstrap ({BOOTSTRAP_RESAMPLES} resamples of the seeds, seed "
              f"{BOOTSTRAP_SEED}): when it lies wholly below (above) 1, the configuration is better (worse) "
              f"beyond what the seeds' spread explains. Better on: the seeds on which the configuration's "
              f"best loss is lower than the baseline's. A seed whose run failed or diverged on either side "
              f"is left out of that comparison and counted. Quartiles interpolate linearly between ranks. "
              f"Diverged runs (training that blew up: no finite loss at the last stage) are counted apart "
              f"and left out of every statistic."]
    pairs = paired_pairs([s["seed_losses"] for s in stats])
    if pairs and len(pairs) <= MARKDOWN_PAIRS:
        lines += ["", "## Every pair", "",
                  "Configuration a against configuration b, seed by seed, as above (pairwise.csv holds "
                  "the same to the last digit).", "",
                  "| configuration a | configuration b | paired ratio a / b | 95% interval | a better on |",
                  "| --- | --- | ---: | ---: | ---: |"]
        for i, j, paired in pairs:
            lines.append(f"| {cell(stats[i]['configuration'])} | {cell(stats[j]['configuration'])} "
                         f"| {ratio_text(paired['ratio_median'])} | {interval_text(paired)} | {better_text(paired)} |")
    elif pairs:
        lines += ["", f"The {len(pairs)} pairs of configurations are compared in pairwise.csv."]
    failed = [r for r in results if r["status"] == "failed"]
    if failed:
        lines += ["", "## Failed runs", "", "| configuration | seed | error |", "| --- | ---: | --- |"]
        for r in failed:
            lines.append(f"| {cell(r['run'].config)} | {r['run'].seed} | {cell(r['error'])} |")
    diverged = [r for r in results if r["status"] == "diverged"]
    if diverged:
        lines += ["", "## Diverged runs", "", "| configuration | seed | best loss |", "| --- | ---: | ---: |"]
        for r in diverged:
            best = r["summary"].get("best_loss")
            lines.append(f"| {cell(r['run'].config)} | {r['run'].seed} | {'none finite' if best is None else short(best)} |")
    return "\n".join(lines) + "\n"


def refuse_fewer(out, results):
    """RuntimeError, before any table is written, when OUT/results.csv counts
    complete a run that OUT no longer holds a result of (its folder or its
    run.json gone or unreadable): a report never writes less than it had. A
    run that ran again and failed, or that a running sweep runs again now,
    is no loss."""
    try:
        with safefs.Folder.open(out) as folder:
            text = folder.read("results.csv").decode("utf-8")
        rows = list(csv.DictReader(io.StringIO(text)))
    except (OSError, ValueError, csv.Error):
        return
    now = {(r["run"].config, str(r["run"].seed)): r for r in results}
    missing = []
    for row in rows:
        if row.get("status") not in ("ok", "diverged"):
            continue
        result = now.get((row.get("configuration"), row.get("seed")))
        if result is None or (result["record"] is None and result["status"] != "running"):
            missing.append(f"runs/{row.get('configuration')}/seed-{row.get('seed')}")
    if missing:
        shown = ", ".join(missing[:3]) + (f" and {len(missing) - 3} more" if len(missing) > 3 else "")
        raise RuntimeError(f"{out}: {len(missing)} runs that results.csv counts complete have no readable "
                           f"result now ({shown}); the tables are left as they were (run the sweep to run them "
                           f"again)")


def count_statuses(results):
    counts = {"ok": 0, "failed": 0, "diverged": 0, "running": 0}
    for r in results:
        counts[r["status"]] += 1
    return counts


def report(out, definition, running=None, baseline=None, program=None):
    """Writes the tables and plots; returns the count of runs of each status.

    RUNNING: whether a sweep is running in OUT (default: whether one holds its lock).
    BASELINE: [(name, value)] naming the configuration the others are compared
    with (parse_baseline), None for the first. PROGRAM: the program whose
    --list-settings orders the settings' columns, the user's (never the one
    sweep.json names); None for the order of the summaries."""
    if running is None:
        running = sweep_running(out)
    base = baseline_index(definition, baseline)
    results = collect_results(out, definition, running)
    refuse_fewer(out, results)
    stats = configuration_stats(definition, results, base)
    settings = program_settings(program) if program else None
    with safefs.Folder.open(out) as folder:
        folder.publish("results.csv", results_table(definition, results, settings))
        folder.publish("stages.csv", stages_table(results))
        folder.publish("summary.csv", summary_table(definition, stats))
        folder.publish("pairwise.csv", pairwise_table(stats))
        folder.publish("summary.md", summary_markdown(out, definition, stats, results, base))
        plots.write_plots(folder, stats, results, definition, base)
    return count_statuses(results)
