"""The sweep's tables: results.csv (one row per run), summary.csv and
summary.md (one row per configuration); report() writes them and the plots."""
import csv
import io
import os

from . import plots
from .definition import (all_runs, configurations, describe_definition, program_settings,
                         summary_settings, sweep_running, write_whole)
from .stats import BOOTSTRAP_RESAMPLES, BOOTSTRAP_SEED, describe, ratio_to_reference
from .runs import run_record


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
    """One dict per run, in run order: the run, its record, summary (or None), status and error.

    With RUNNING (a sweep holds OUT now), a run without a result of this
    sweep is "running"; else it is "failed"."""
    results = []
    started = None
    if running:
        try:
            started = os.stat(os.path.join(out, ".sweep.lock")).st_mtime_ns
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
        results.append({"run": run, "record": record, "summary": summary, "status": status,
                        "error": error})
    return results


def record_time(run):
    try:
        return os.stat(os.path.join(run.dir, "run.json")).st_mtime_ns
    except OSError:
        return -1


def setting_columns(definition, results, settings=None):
    """The settings' columns of results.csv: the program's summary settings in
    its order (from --list-settings, else from the first summary), then any
    other option of the grid or --set."""
    if settings is not None:
        columns = summary_settings(settings)
    else:
        columns = next((list(r["summary"]["settings"]) for r in results if r["summary"]), [])
    extra = []
    for name in [s["name"] for s in definition["set"]] + [g["name"] for g in definition["grid"]]:
        column = name.replace("-", "_")
        if column not in columns and column not in extra:
            extra.append(column)
    return columns + extra


def csv_text(header, rows):
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    return buffer.getvalue()


def results_table(definition, results, settings=None):
    columns = setting_columns(definition, results, settings)
    header = ["configuration"] + columns + ["seed", "best_loss", "table_loss", "wall_seconds", "status", "error"]
    rows = []
    for r in results:
        run, summary = r["run"], r["summary"]
        given = {name.replace("-", "_"): value for name, value in run.options}
        values = summary["settings"] if summary else {}
        cells = [run.config]
        for column in columns:
            cells.append(number_text(values[column]) if column in values else given.get(column, ""))
        cells.append(str(run.seed))
        for key in ("best_loss", "table_loss", "wall_seconds"):
            cells.append(number_text(summary[key]) if summary else "")
        if not summary and r["record"] is not None and r["status"] != "running":
            cells[-1] = number_text(r["record"].get("seconds"))
        cells += [r["status"], r["error"]]
        rows.append(cells)
    return csv_text(header, rows)


def configuration_stats(definition, results):
    """One dict per configuration: its grid values, counts and statistics of its ok runs."""
    stats = []
    for c, (name, pairs) in enumerate(configurations(definition)):
        mine = [r for r in results if r["run"].config_index == c]
        ok = [r["summary"] for r in mine if r["status"] == "ok"]
        stats.append({"configuration": name, "grid": pairs, "runs": len(mine),
                      "failures": sum(1 for r in mine if r["status"] == "failed"),
                      "diverged": sum(1 for r in mine if r["status"] == "diverged"),
                      "running": sum(1 for r in mine if r["status"] == "running"),
                      "best": [s["best_loss"] for s in ok], "table": [s["table_loss"] for s in ok],
                      "failed": [r for r in mine if r["status"] == "failed"]})
    reference = stats[0]["best"]
    for s in stats:
        s["best_stats"] = describe(s["best"])
        s["table_stats"] = describe(s["table"])
        s["ratio"], s["interval"] = ratio_to_reference(s["best"], reference)
    return stats


def summary_table(definition, stats):
    grid_names = [g["name"] for g in definition["grid"]]
    header = ["configuration"] + [n.replace("-", "_") for n in grid_names] + ["runs", "failures", "diverged"]
    for key in ("best_loss", "table_loss"):
        header += [f"{key}_{q}" for q in ("median", "q1", "q3", "min", "max")]
    header += ["ratio_to_first", "ratio_low", "ratio_high"]
    rows = []
    for s in stats:
        cells = [s["configuration"]] + [v for _, v in s["grid"]] + [s["runs"], s["failures"], s["diverged"]]
        for key in ("best_stats", "table_stats"):
            cells += [number_text(s[key][q]) for q in ("median", "q1", "q3", "min", "max")]
        low, high = s["interval"] if s["interval"] else (None, None)
        cells += [number_text(s["ratio"]), number_text(low), number_text(high)]
        rows.append(cells)
    return csv_text(header, rows)


def cell(text):
    return text.replace("|", "/").replace("\n", " ")


def summary_markdown(out, definition, stats, results):
    counts = count_statuses(results)
    first = stats[0]["configuration"]
    state = f"{counts['failed']} failed, {counts['diverged']} diverged"
    if counts["running"]:
        state += f", {counts['running']} still running"
    lines = [f"# Sweep {os.path.basename(os.path.normpath(out))}", "",
             f"{len(results)} runs in {len(stats)} configurations, {state}. "
             f"Definition: {describe_definition(definition)}.", "",
             "| configuration | runs | failed | diverged | best loss median | best loss Q1 - Q3 "
             "| best loss min - max | table loss median | table loss Q1 - Q3 | ratio to first | 95% interval |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for s in stats:
        b, t = s["best_stats"], s["table_stats"]
        interval = (f"{s['interval'][0]:.3f} - {s['interval'][1]:.3f}" if s["interval"]
                    else ("(reference)" if s is stats[0] and s["ratio"] is not None else ""))
        lines.append(f"| {s['configuration']} | {s['runs']} | {s['failures']} | {s['diverged']} "
                     f"| {short(b['median'])} "
                     f"| {short(b['q1'])} - {short(b['q3'])} | {short(b['min'])} - {short(b['max'])} "
                     f"| {short(t['median'])} | {short(t['q1'])} - {short(t['q3'])} "
                     f"| {'' if s['ratio'] is None else format(s['ratio'], '.3f')} | {interval} |")
    lines += ["",
              f"Best loss: the lowest mean loss of a run over its stages. Ratio: a configuration's median "
              f"best loss over that of the first configuration ({first}); below 1 is better. The 95% "
              f"interval is a percentile bootstrap ({BOOTSTRAP_RESAMPLES} resamples of both "
              f"configurations' runs, seed {BOOTSTRAP_SEED}): when it lies wholly below (above) 1, "
              f"the configuration is better (worse) beyond what the seeds' spread explains. Quartiles "
              f"interpolate linearly between ranks. Diverged runs (training that blew up: no finite "
              f"loss at the last stage) are counted apart and left out of every statistic."]
    failed = [r for r in results if r["status"] == "failed"]
    if failed:
        lines += ["", "## Failed runs", "", "| configuration | seed | error |", "| --- | ---: | --- |"]
        for r in failed:
            lines.append(f"| {r['run'].config} | {r['run'].seed} | {cell(r['error'])} |")
    diverged = [r for r in results if r["status"] == "diverged"]
    if diverged:
        lines += ["", "## Diverged runs", "", "| configuration | seed | best loss |", "| --- | ---: | ---: |"]
        for r in diverged:
            best = r["summary"].get("best_loss")
            lines.append(f"| {r['run'].config} | {r['run'].seed} | {'none finite' if best is None else short(best)} |")
    return "\n".join(lines) + "\n"


def count_statuses(results):
    counts = {"ok": 0, "failed": 0, "diverged": 0, "running": 0}
    for r in results:
        counts[r["status"]] += 1
    return counts


def report(out, definition, running=None):
    """Writes the tables and plots; returns the count of runs of each status.

    RUNNING: whether a sweep is running in OUT (default: whether one holds its lock)."""
    if running is None:
        running = sweep_running(out)
    results = collect_results(out, definition, running)
    stats = configuration_stats(definition, results)
    settings = program_settings(definition["program"])
    write_whole(os.path.join(out, "results.csv"), results_table(definition, results, settings))
    write_whole(os.path.join(out, "summary.csv"), summary_table(definition, stats))
    write_whole(os.path.join(out, "summary.md"), summary_markdown(out, definition, stats, results))
    plots.write_plots(out, stats, results)
    return count_statuses(results)
