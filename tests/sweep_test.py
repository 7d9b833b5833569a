#!/usr/bin/env python3
"""Tests of tools/sweep: its statistics on fixed samples, and small sweeps of
the real program (or of tests/fake_ffnn.py where a failure is staged).

  sweep_test.py SWEEP PROGRAM STUB WORK_DIR [unittest arguments, e.g. a class name]
"""
import csv
import fcntl
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

import folder_moves

SWEEP, PROGRAM, STUB, WORK = map(os.path.abspath, sys.argv[1:5])
# The fake program takes the real one's settings (its --list-settings).
os.environ["FAKE_FFNN_PROGRAM"] = PROGRAM
# The real program, at a few epochs per stage with a small loss sample: a run takes milliseconds.
SHORT = ["--set", "delta-iterations=5", "--set", "mean-n=100"]


def load_sweep():
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    loader = importlib.machinery.SourceFileLoader("sweep", SWEEP)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("sweep", loader))
    loader.exec_module(module)
    return module


sweep = load_sweep()
sys.path.insert(0, os.path.dirname(os.path.realpath(SWEEP)))
from ffnnlab import gnuplot, stats  # noqa: E402
from ffnnlab import definition as sweep_definition, plots as sweep_plots  # noqa: E402


def sweep_env(extra):
    # Without the caller's PYTHONDONTWRITEBYTECODE: the tool itself writes no bytecode.
    env = dict(os.environ, **(extra or {}))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def run_sweep(*args, env=None):
    return subprocess.run([sys.executable, SWEEP, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=sweep_env(env), timeout=120)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def fresh(name):
    path = os.path.join(WORK, name)
    if os.path.islink(path):
        os.remove(path)
    shutil.rmtree(path, ignore_errors=True)
    return path


def processes_mentioning(text):
    """Pids of the processes whose command line contains TEXT or whose working
    folder's path does (a run's program works in its run's folder)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                mentions = text.encode() in f.read()
            if not mentions:
                mentions = os.readlink(f"/proc/{pid}/cwd").startswith(text)
        except OSError:
            continue
        if mentions:
            pids.append(int(pid))
    return pids


class Statistics(unittest.TestCase):
    SAMPLES = [[3.0], [2.0, 1.0], [5.0, 1.0, 4.0, 2.0, 3.0], [0.5, 8.0, 1.5, 2.5, 9.0, 3.5, 7.0, 4.0]]

    def test_median_and_quartiles_match_the_statistics_module(self):
        for values in self.SAMPLES:
            with self.subTest(values=values):
                d = sweep.describe(values)
                self.assertEqual(d["median"], statistics.median(values))
                self.assertEqual((d["min"], d["max"]), (min(values), max(values)))
                if len(values) > 1:
                    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
                    self.assertAlmostEqual(d["q1"], q1, places=12)
                    self.assertAlmostEqual(d["q3"], q3, places=12)
                else:
                    self.assertEqual((d["q1"], d["q3"]), (3.0, 3.0))

    def test_quantiles_by_hand(self):
        # h = (n - 1) p between the ranks of 1, 2, 3, 4: 0.75, 1.5, 2.25.
        self.assertEqual([sweep.quantile([4, 1, 3, 2], p) for p in (0, 0.25, 0.5, 0.75, 1)],
                         [1, 1.75, 2.5, 3.25, 4])
        self.assertIsNone(sweep.describe([])["median"])

    def test_bootstrap_interval(self):
        # Resampled medians of [1, 3] are 1, 2 or 3 (chance 1/4, 1/2, 1/4), of [1] always 1,
        # so the ratios' 2.5% and 97.5% quantiles are 1 and 3.
        self.assertEqual(sweep.bootstrap_ratio_interval([1.0, 3.0], [1.0]), (1.0, 3.0))
        # No spread: the interval is the ratio itself.
        self.assertEqual(sweep.bootstrap_ratio_interval([2.0, 2.0, 2.0], [4.0, 4.0]), (0.5, 0.5))
        # The same interval on every call (a fixed seed), and it brackets the ratio of the medians.
        a, b = [5.0, 7.0, 6.0, 9.0, 4.0, 8.0], [10.0, 12.0, 9.0, 11.0, 14.0]
        low, high = sweep.bootstrap_ratio_interval(a, b)
        self.assertEqual((low, high), sweep.bootstrap_ratio_interval(a, b))
        self.assertLess(low, statistics.median(a) / statistics.median(b))
        self.assertGreater(high, statistics.median(a) / statistics.median(b))
        self.assertLess(high, 1.0)
        self.assertIsNone(sweep.bootstrap_ratio_interval([], b))


class PairedStatistics(unittest.TestCase):
    """Configurations compared seed by seed (ffnnlab.stats, the study's too)."""

    def test_by_hand(self):
        # Seed 4 failed on one side, seed 5 is missing on the other: both left out.
        values = {1: 2.0, 2: 3.0, 3: 1.0, 4: None}
        reference = {1: 1.0, 2: 4.0, 3: 2.0, 5: 1.0}
        # Ratios 2, 0.75, 0.5; a resample of three has the median 0.5 with chance 7/27
        # and 2 with chance 7/27, so those are the interval's ends.
        self.assertEqual(stats.paired_comparison(values, reference),
                         {"ratio_median": 0.75, "ratio_low": 0.5, "ratio_high": 2.0, "better_share": 2 / 3,
                          "pairs": 3, "left_out": 2})
        # No spread of the ratios: the interval is the ratio.
        same = stats.paired_comparison({1: 1.0, 2: 2.0, 3: 4.0}, {1: 2.0, 2: 4.0, 3: 8.0})
        self.assertEqual((same["ratio_median"], same["ratio_low"], same["ratio_high"], same["better_share"]),
                         (0.5, 0.5, 0.5, 1.0))
        # Nothing pairs up; a sample against itself; a zero or non-finite loss leaves the seed out.
        self.assertEqual(stats.paired_comparison({1: None}, {1: 1.0}),
                         {"ratio_median": None, "ratio_low": None, "ratio_high": None, "better_share": None,
                          "pairs": 0, "left_out": 1})
        self.assertEqual(stats.paired_comparison(reference, reference)["ratio_median"], 1.0)
        self.assertEqual(stats.paired_ratios({1: 1.0, 2: 1.0, 3: float("nan")}, {1: 0.0, 2: 2.0, 3: 1.0}), ([0.5], 2))

    def test_against_the_statistics_module(self):
        table = {"a": {1: 0.30, 2: 0.20, 3: 0.45, 4: 0.50, 5: 0.26, 6: 0.33, 7: 0.41},
                 "b": {1: 0.28, 2: 0.25, 3: 0.40, 4: None, 5: 0.20, 6: 0.31, 7: 0.44},
                 "c": {1: 0.35, 2: 0.19, 3: 0.52, 5: 0.27, 6: 0.30, 7: 0.40}}
        samples = list(table.values())
        for paired, (name, sample) in zip(stats.paired_against(samples, 0), table.items()):
            with self.subTest(name):
                self.check(paired, sample, table["a"])
        self.assertEqual([(i, j) for i, j, _ in stats.paired_pairs(samples)], [(0, 1), (0, 2), (1, 2)])
        for i, j, paired in stats.paired_pairs(samples):
            with self.subTest(pair=(i, j)):
                self.check(paired, samples[i], samples[j])

    def check(self, paired, values, reference):
        seeds = [s for s in sorted(set(values) | set(reference))
                 if values.get(s) is not None and reference.get(s) is not None]
        ratios = [values[s] / reference[s] for s in seeds]
        self.assertEqual((paired["pairs"], paired["left_out"]), (len(seeds), len(set(values) | set(reference)) - len(seeds)))
        if values is reference:
            self.assertEqual(paired["ratio_median"], 1.0)
            return
        self.assertEqual(paired["ratio_median"], statistics.median(ratios))
        self.assertEqual(paired["better_share"], sum(values[s] < reference[s] for s in seeds) / len(seeds))
        rng = random.Random(stats.BOOTSTRAP_SEED)
        medians = [statistics.median(rng.choices(ratios, k=len(ratios))) for _ in range(stats.BOOTSTRAP_RESAMPLES)]
        cuts = statistics.quantiles(medians, n=40, method="inclusive")
        self.assertAlmostEqual(paired["ratio_low"], cuts[0], places=12)
        self.assertAlmostEqual(paired["ratio_high"], cuts[-1], places=12)

    def test_sweep_tables_pair_the_runs_by_seed(self):
        out = fresh("paired")
        done = run_sweep("run", out, "--grid", "rule=0,1,2", "--seeds", "1-5", "--program", STUB,
                         env={"FAKE_FFNN_DIVERGE_SEED": "2"})
        self.assertEqual(done.returncode, 0, done.stderr)
        # Seed 3 of rule=1 without its result: failed on that side only (results.csv,
        # which counted it complete, goes too: a report does not write less than it had).
        os.remove(os.path.join(out, "runs", "rule=1", "seed-3", "run.json"))
        os.remove(os.path.join(out, "results.csv"))
        done = run_sweep("report", out, "--baseline", "rule=2")
        self.assertEqual(done.returncode, 1, done.stderr)
        losses = {}
        for row in read_csv(os.path.join(out, "results.csv")):
            losses.setdefault(row["configuration"], {})[int(row["seed"])] = \
                float(row["best_loss"]) if row["status"] == "ok" else None
        names = list(losses)
        self.assertEqual(names, ["rule=0", "rule=1", "rule=2"])

        def expect(a, b):
            p = stats.paired_comparison(losses[a], losses[b])
            return [p["ratio_median"], p["ratio_low"], p["ratio_high"], p["better_share"],
                    float(p["pairs"]), float(p["left_out"])]

        def cells(row):
            return [float(row[k]) if row[k] else None for k in
                    ("paired_ratio_median", "paired_ratio_low", "paired_ratio_high", "better_share",
                     "paired_seeds", "paired_left_out")]
        summary = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([cells(row) for row in summary[:2]], [expect("rule=0", "rule=2"), expect("rule=1", "rule=2")])
        self.assertEqual(cells(summary[2]), [1.0, None, None, None, 4.0, 1.0])
        self.assertEqual(expect("rule=1", "rule=2")[4:], [3.0, 2.0])
        pairwise = read_csv(os.path.join(out, "pairwise.csv"))
        self.assertEqual([(r["config_a"], r["config_b"]) for r in pairwise],
                         [("rule=0", "rule=1"), ("rule=0", "rule=2"), ("rule=1", "rule=2")])
        for row in pairwise:
            self.assertEqual(cells(row), expect(row["config_a"], row["config_b"]))
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertIn("| paired ratio to rule=2 | 95% interval | better on |", markdown)
        self.assertIn("| (baseline) |", markdown)
        self.assertIn("(2 left out) |", markdown)
        self.assertIn("## Every pair", markdown)


class LocalSweep(unittest.TestCase):
    """Two rules x two seeds of the real program."""

    def test_tables_plots_and_resume(self):
        out = fresh("local")
        args = ["run", out, "--grid", "rule=0,2", "--seeds", "3-4", "--jobs", "2",
                "--program", PROGRAM, *SHORT]
        done = run_sweep(*args)
        self.assertEqual(done.returncode, 0, done.stderr)

        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([(r["configuration"], r["seed"]) for r in rows],
                         [("rule=0", "3"), ("rule=0", "4"), ("rule=2", "3"), ("rule=2", "4")])
        for row in rows:
            with open(os.path.join(out, "runs", row["configuration"], f"seed-{row['seed']}", "summary.json")) as f:
                summary = json.load(f)
            self.assertEqual(row["status"], "ok")
            self.assertEqual(row["error"], "")
            for key in ("best_loss", "table_loss", "wall_seconds"):
                self.assertEqual(float(row[key]), summary[key], key)
            for key, value in summary["settings"].items():
                self.assertEqual(row[key], repr(value) if isinstance(value, float) else str(value), key)
            self.assertEqual(row["delta_iterations"], "5")
            self.assertEqual(row["rule"], row["configuration"][-1])
            self.assertEqual((row["diverged"], float(row["last_stage_loss"])), ("false", summary["last_stage_losses"][0]))
            if "stage_best_losses" in summary:
                self.assertEqual(float(row["first_stage_loss"]), summary["stage_best_losses"][0])
        self.check_stages(out, rows)

        configs = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([c["configuration"] for c in configs], ["rule=0", "rule=2"])
        for config in configs:
            best = [float(r["best_loss"]) for r in rows if r["configuration"] == config["configuration"]]
            self.assertEqual((config["runs"], config["failures"]), ("2", "0"))
            self.assertEqual(float(config["best_loss_median"]), statistics.median(best))
            self.assertEqual(float(config["best_loss_min"]), min(best))
        self.assertEqual(configs[0]["ratio_to_first"], "1.0")
        ratio = float(configs[1]["best_loss_median"]) / float(configs[0]["best_loss_median"])
        self.assertEqual(float(configs[1]["ratio_to_first"]), ratio)
        self.assertLessEqual(float(configs[1]["ratio_low"]), float(configs[1]["ratio_high"]))
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertIn("| rule=2 | 2 | 0 |", markdown)

        for name in ("best_loss", "epoch_loss"):
            with open(os.path.join(out, "plots", name + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)
            root = ElementTree.parse(os.path.join(out, "plots", name + ".svg")).getroot()
            self.assertTrue(root.tag.endswith("svg"), name)
        with open(os.path.join(out, "plots", "epoch_loss.svg")) as f:
            svg = f.read()
        self.assertIn("C2 (median of 2)", svg)
        self.assertIn("C2: rule=2", svg)
        # The title names what every run shares (not the grid's rule), and the seeds.
        for name in ("epoch_loss", "best_loss"):
            with open(os.path.join(out, "plots", name + ".svg")) as f:
                texts = [t.strip() for t in re.findall(r">([^<>]*)</text>", f.read())]
            fixed = " ".join(texts[texts.index(next(t for t in texts if t.startswith("Fixed:"))):][:3])
            self.assertIn("Fixed: delta_iterations=5, batch_size=100, eta=0.01,", fixed, name)
            self.assertIn("mean_n=100,", fixed, name)
            self.assertIn("seeds 3-4", fixed, name)
            self.assertNotIn("rule=", fixed, name)
        # Each configuration its own dash type and marker, so curves drawn over each other stay apart.
        with open(os.path.join(out, "plots", "epoch_loss.gp")) as f:
            keys = re.findall(r"keyentry with linespoints lc \d+ dt (\d+) pt (\d+)", f.read())
        self.assertEqual(len(set(keys)), 2, keys)
        self.assertEqual(len({dt for dt, _ in keys}), 2, keys)
        # A saved script draws itself again where gnuplot has no window.
        plots = os.path.join(out, "plots")
        os.remove(os.path.join(plots, "epoch_loss.png"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "GNUTERM")}
        redraw = subprocess.run(["gnuplot", "-p", "epoch_loss.gp"], cwd=plots, capture_output=True, text=True,
                                env=env, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual((redraw.returncode, redraw.stderr), (0, ""))
        with open(os.path.join(plots, "epoch_loss.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # Again: nothing runs, nothing changes but the report.
        stamps = self.run_stamps(out)
        again = run_sweep(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("4 complete already, 0 to run", again.stderr)
        self.assertEqual(self.run_stamps(out), stamps)
        self.assertEqual(read_csv(os.path.join(out, "results.csv")), rows)

        # Another definition for the same folder is refused and changes nothing.
        with open(os.path.join(out, "sweep.json")) as f:
            definition = f.read()
        other = run_sweep("run", out, "--grid", "rule=0,1", "--seeds", "3-4", "--program", PROGRAM, *SHORT)
        self.assertEqual(other.returncode, 2)
        self.assertIn("holds another sweep", other.stderr)
        self.assertIn("rule=0,2", other.stderr)
        with open(os.path.join(out, "sweep.json")) as f:
            self.assertEqual(f.read(), definition)
        self.assertEqual(self.run_stamps(out), stamps)
        # Neither the command nor its package leaves bytecode in the source tree.
        self.assertEqual(files_named(os.path.dirname(SWEEP), "__pycache__") +
                         [d for d, dirs, _ in os.walk(os.path.dirname(SWEEP)) if "__pycache__" in dirs], [])

    def test_values_the_program_refuses_are_refused_before_anything_is_written(self):
        # The program's own --dry-run checks every configuration; a run that
        # fails later is failed in every table (StagedFailures).
        cases = [(["--grid", "rule=1,7"], "configuration rule=7: the program refuses it: ffnn: --rule"),
                 (["--grid", "eta=0.01,abc"], "configuration eta=abc: the program refuses it: ffnn: --eta"),
                 (["--grid", "rule=0,1", "--set", "foo=1"], "configuration rule=0: the program refuses it: "),
                 (["--grid", "structure=1-10-1,1-x-1"], "configuration structure=1-x-1: the program refuses it")]
        for extra, words in cases:
            with self.subTest(args=extra):
                out = fresh("invalid")
                done = run_sweep("run", out, *extra, "--seeds", "1-1", "--program", PROGRAM, *SHORT)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(out))

    def check_stages(self, out, rows):
        """stages.csv against the runs' epoch loss logs, read here on their own."""
        expected = []
        for row in rows:
            folder = os.path.join(out, "runs", row["configuration"], f"seed-{row['seed']}", "output")
            [name] = [n for n in os.listdir(folder) if n.endswith("_epoch.txt")]
            with open(os.path.join(folder, name), "rb") as f:
                lines = [line.split() for line in f if not line.startswith(b"#")]
            self.assertEqual(len(lines), 101)
            for stage, (epochs, *losses) in enumerate(lines):
                self.assertEqual(int(epochs), stage * int(row["delta_iterations"]))
                expected += [[row["configuration"], row["seed"], str(stage), epochs.decode(), str(rank), loss]
                             for rank, loss in enumerate(losses)]
            # The log's six digits; the summary's stage losses where it has them.
            self.assertAlmostEqual(float(row["first_stage_loss"]) / float(lines[0][1]), 1, places=5)
        with open(os.path.join(out, "stages.csv"), newline="") as f:
            table = list(csv.reader(f))
        self.assertEqual(table[0], ["configuration", "seed", "stage", "epochs", "rank", "loss"])
        self.assertEqual(len(table) - 1, len(expected))
        for got, want in zip(table[1:], expected):
            self.assertEqual(got[:5], want[:5])
            self.assertEqual(float(got[5]), float(want[5]))

    def test_a_run_of_the_program_that_diverges(self):
        out = fresh("blowup")
        done = run_sweep("run", out, "--grid", "weight-factor=1,1e200", "--seeds", "1-2", "--program", PROGRAM, *SHORT)
        with open(os.path.join(out, "runs", "weight-factor=1e200", "seed-1", "summary.json")) as f:
            if "diverged" not in json.load(f):
                self.skipTest("this program's summaries do not say whether a run diverged")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "ok", "diverged", "diverged"])
        configs = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(c["failures"], c["diverged"]) for c in configs], [("0", "0"), ("0", "2")])
        self.assertEqual(configs[1]["best_loss_median"], "")

    @staticmethod
    def run_stamps(out):
        stamps = {}
        for folder, _, files in os.walk(os.path.join(out, "runs")):
            for name in files:
                path = os.path.join(folder, name)
                stamps[path] = os.stat(path).st_mtime_ns
        return stamps


class StageLosses(unittest.TestCase):
    """results.csv's first and last stage losses against the runs' stage logs."""

    def test_the_last_stage_loss_is_the_last_stages_own_where_the_loss_rises_at_the_end(self):
        # At eta 1 the loss jumps about from stage to stage: seeds 1, 3 and 4
        # end above their best stage, seed 2 ends on it.
        out = fresh("stage_losses")
        done = run_sweep("run", out, "--grid", "rule=0", "--seeds", "1-4", "--jobs", "2", "--program", PROGRAM,
                         *SHORT, "--set", "eta=1", "--set", "stages=10", "--set", "events=events.jsonl")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        stages = read_csv(os.path.join(out, "stages.csv"))
        risen = 0
        for row in rows:
            with self.subTest(seed=row["seed"]):
                with open(os.path.join(out, "runs", "rule=0", f"seed-{row['seed']}", "events.jsonl")) as f:
                    events = [json.loads(line) for line in f]
                self.assertEqual(len(events), 11)
                first, last = float(row["first_stage_loss"]), float(row["last_stage_loss"])
                self.assertEqual((first, last), (events[0]["losses"][0], events[-1]["losses"][0]))
                # stages.csv holds the epoch log's six digits.
                mine = {int(s["stage"]): float(s["loss"]) for s in stages
                        if s["seed"] == row["seed"] and s["rank"] == "0"}
                self.assertEqual(float(f"{last:.6g}"), mine[10])
                self.assertEqual(float(f"{first:.6g}"), mine[0])
                self.assertGreaterEqual(last, float(row["best_loss"]))
                risen += last > float(row["best_loss"])
        self.assertEqual(risen, 3)


class StagedFailures(unittest.TestCase):
    """Failures the real program does not give on demand, staged with the fake program."""

    def test_killed_and_broken_runs_are_failed_in_every_table_and_rerun(self):
        out = fresh("staged")
        args = ["run", out, "--grid", "rule=0,1", "--seeds", "1-3", "--jobs", "3", "--program", STUB]
        done = run_sweep(*args, env={"FAKE_FFNN_KILL_SEED": "2", "FAKE_FFNN_BAD_SUMMARY_SEED": "3"})
        self.assertEqual(done.returncode, 1, done.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual(len(rows), 6)
        for row in rows:
            expected = {"1": "", "2": "killed by signal SIGKILL", "3": "summary not readable as JSON"}[row["seed"]]
            self.assertEqual(row["status"], "ok" if row["seed"] == "1" else "failed")
            self.assertTrue(row["error"].startswith(expected), row["error"])
            self.assertEqual(row["best_loss"] == "", row["seed"] != "1")
        configs = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(c["runs"], c["failures"]) for c in configs], [("3", "2"), ("3", "2")])
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertIn("## Failed runs", markdown)
        self.assertEqual(markdown.count("killed by signal SIGKILL"), 2)
        self.assertIn("FAILED", done.stderr)

        # Run again without the faults: only the failed runs run, and the sweep is complete.
        stamps = LocalSweep.run_stamps(out)
        again = run_sweep(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("2 complete already, 4 to run", again.stderr)
        self.assertEqual({r["status"] for r in read_csv(os.path.join(out, "results.csv"))}, {"ok"})
        for path, stamp in stamps.items():
            if "seed-1" in path:
                self.assertEqual(os.stat(path).st_mtime_ns, stamp, path)

    def test_interrupt_then_complete(self):
        out = fresh("interrupted")
        hold = fresh("interrupted_hold")
        os.makedirs(hold)
        args = [SWEEP, "run", out, "--grid", "rule=0,1,2", "--seeds", "1-4", "--jobs", "2", "--program", STUB]
        # The runs of seeds 3 and 4 hold until the end: once both job slots hold one, nothing more completes.
        sweep_process = subprocess.Popen([sys.executable, *args], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                         env=dict(os.environ, FAKE_FFNN_HOLD=f"3,4:{hold}"))
        wait_for(lambda: len(os.listdir(hold)) == 2, 60)
        complete = self.complete(out)
        sweep_process.send_signal(signal.SIGINT)
        stderr = sweep_process.communicate(timeout=30)[1]
        self.assertEqual(sweep_process.returncode, 130, stderr)
        self.assertIn("interrupted", stderr)
        self.assertEqual(self.complete(out), complete, "the held runs did not complete")
        self.assertGreaterEqual(complete, 2)
        self.assertLess(complete, 12)
        self.assertEqual(processes_mentioning(out), [], "programs left running")
        self.assertFalse(os.path.exists(os.path.join(out, "results.csv")))

        again = run_sweep(*args[1:])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"{complete} complete already, {12 - complete} to run", again.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual(len(rows), 12)
        self.assertEqual({r["status"] for r in rows}, {"ok"})

    def test_programs_end_with_a_killed_sweep(self):
        # The parent-death signal: a sweep killed outright takes its programs with it.
        out = fresh("killed")
        sweep_process = subprocess.Popen([sys.executable, SWEEP, "run", out, "--grid", "rule=0,1", "--seeds", "1-2",
                                          "--jobs", "2", "--program", STUB],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=dict(os.environ, FAKE_FFNN_SLEEP="60"))
        programs = lambda: [p for p in processes_mentioning(out) if p != sweep_process.pid]
        deadline = time.monotonic() + 60
        while len(programs()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(programs()), 2, "two programs running")
        sweep_process.kill()
        sweep_process.wait()
        deadline = time.monotonic() + 30
        while processes_mentioning(out) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_mentioning(out), [], "programs left running")

    @staticmethod
    def complete(out):
        count = 0
        for folder, _, files in os.walk(os.path.join(out, "runs")):
            if "run.json" in files:
                count += 1
        return count


CONFIGS = {name: os.path.join(WORK, f"configs-{name}.txt") for name in
           ("empty", "malformed", "reserved", "twice", "plain", "bad-value")}
CONFIG_TEXTS = {"empty": "# nothing\n\n", "malformed": "rule=1\nrule=2,eta\n", "reserved": "seed=3\n",
                "twice": "rule=1,rule=2\n", "plain": "rule=1,eta=0.01\n", "bad-value": "rule=1,eta=abc\n"}


def write_configs():
    os.makedirs(WORK, exist_ok=True)
    for name, path in CONFIGS.items():
        with open(path, "w") as f:
            f.write(CONFIG_TEXTS[name])


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class Problems(unittest.TestCase):
    """--problems: a formula and a data file beside a built-in target, through
    the real program; resumed, grown, and refused when the data file changes."""

    def test_a_sweep_on_a_formula_and_a_data_file(self):
        top = fresh("problems")
        os.makedirs(top)
        data = os.path.join(top, "points.txt")
        with open(data, "w") as f:
            f.write("".join(f"{i / 39!r},{abs(i / 39 - 0.3)!r}\n" for i in range(40)))
        out = os.path.join(top, "sweep")
        problems = f"parabola,kink=formula:max(x, 1 - x) - min(x, 0.5),pts=data:{data}"
        base = ["run", out, "--problems", problems, "--grid", "rule=0,1", *SHORT, "--set", "stages=3",
                "--program", PROGRAM, "--jobs", "3"]
        done = run_sweep(*base, "--seeds", "1-2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("12 runs, 0 complete already, 12 to run", done.stderr)
        folders = sorted(os.listdir(os.path.join(out, "runs")))
        self.assertEqual(folders, [f"target={p},rule={r}" for p in ("kink", "parabola", "pts") for r in (0, 1)])
        with open(os.path.join(out, "sweep.json")) as f:
            kept = json.load(f)
        self.assertEqual([p["label"] for p in kept["problems"]], ["parabola", "kink", "pts"])
        self.assertEqual(kept["problems"][2]["target"], "data:" + data)
        with open(data, "rb") as f:
            self.assertEqual(kept["problems"][2]["sha256"], hashlib.sha256(f.read()).hexdigest())
        with open(os.path.join(out, "runs", "target=kink,rule=1", "seed-2", "summary.json")) as f:
            self.assertEqual(json.load(f)["settings"]["target"], "formula:max(x, 1 - x) - min(x, 0.5)")
        rows = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([r["configuration"] for r in rows],
                         [f"target={p},rule={r}" for p in ("parabola", "kink", "pts") for r in (0, 1)])
        again = run_sweep(*base, "--seeds", "1-2")
        self.assertIn("12 runs, 12 complete already, 0 to run", again.stderr)
        grown = run_sweep(*base, "--seeds", "1-3")
        self.assertEqual(grown.returncode, 0, grown.stderr)
        self.assertIn("the sweep grows: 18 runs, 12 complete already, 6 to run", grown.stderr)
        with open(data, "a") as f:
            f.write("2 2\n")
        changed = run_sweep(*base, "--seeds", "1-3")
        self.assertEqual(changed.returncode, 2)
        self.assertIn("holds another sweep", changed.stderr)

    def test_bad_problems_are_refused_before_anything_is_made(self):
        top = fresh("problems-bad")
        os.makedirs(top)
        for problems, says in (("parabola,../up=formula:x", "is not a folder name"),
                               ("circle", "not a built-in target of the program"),
                               ("a=formula:x,b=formula:x", "the target formula:x is given twice"),
                               ("a=formula:exp(", "the program refuses it"),
                               ("a=data:" + os.path.join(top, "missing.txt"), "No such file")):
            out = os.path.join(top, "sweep")
            done = run_sweep("run", out, "--problems", problems, "--seeds", "1", *SHORT, "--program", PROGRAM)
            self.assertEqual(done.returncode, 2, problems)
            self.assertIn(says, done.stderr)
            self.assertFalse(os.path.exists(out))
        done = run_sweep("run", os.path.join(top, "sweep"), "--problems", "sine", "--grid", "target=abs",
                         "--seeds", "1", "--program", PROGRAM)
        self.assertIn("--target cannot be in --grid", done.stderr)


class Growth(unittest.TestCase):
    """Sweeps that grow, and explicit configurations (--configs)."""

    TABLES = ["sweep.json", "results.csv", "stages.csv", "summary.csv", "pairwise.csv", "summary.md"]

    def test_a_grown_sweep_runs_only_the_new_runs_and_equals_the_sweep_run_in_one_go(self):
        top = fresh("grow")
        os.makedirs(top)
        grown, whole = os.path.join(top, "a", "sweep"), os.path.join(top, "b", "sweep")
        configs = write_file(os.path.join(top, "configs.txt"), "rule=2,mu=0.9\n")
        more = write_file(os.path.join(top, "more.txt"), "rule=2,mu=0.9\neta=0.05,rule=1\n")
        steps = [(["--grid", "rule=0,1", "--seeds", "2-3"], "4 runs, 0 complete already, 4 to run"),
                 (["--grid", "rule=0,1", "--seeds", "1-4"], "the sweep grows: 8 runs, 4 complete already, 4 to run"),
                 (["--grid", "rule=0,3,1", "--seeds", "1-4", "--configs", configs],
                  "the sweep grows: 16 runs, 8 complete already, 8 to run"),
                 (["--grid", "rule=0,3,1", "--seeds", "1-4", "--configs", more],
                  "the sweep grows: 20 runs, 16 complete already, 4 to run")]
        for args, said in steps:
            with self.subTest(args=args):
                stamps = LocalSweep.run_stamps(grown)
                done = run_sweep("run", grown, *args, "--set", "delta-iterations=7", "--program", STUB)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(said, done.stderr)
                for path, stamp in stamps.items():
                    self.assertEqual(os.stat(path).st_mtime_ns, stamp, path)
        done = run_sweep("run", whole, *steps[-1][0], "--set", "delta-iterations=7", "--program", STUB)
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in self.TABLES:
            with self.subTest(name), open(os.path.join(grown, name), "rb") as a, open(os.path.join(whole, name), "rb") as b:
                self.assertEqual(a.read(), b.read())
        self.assertEqual([c["configuration"] for c in read_csv(os.path.join(whole, "summary.csv"))],
                         ["rule=0", "rule=3", "rule=1", "rule=2,mu=0.9", "eta=0.05,rule=1"])

        # What is not growth is refused and changes nothing.
        with open(os.path.join(grown, "sweep.json"), "rb") as f:
            kept = f.read()
        for what, args in [("a --configs line less", ["--grid", "rule=0,3,1", "--seeds", "1-4", "--configs", configs]),
                           ("no --configs", ["--grid", "rule=0,3,1", "--seeds", "1-4"]),
                           ("another --set", ["--grid", "rule=0,3,1", "--seeds", "1-4", "--configs", more,
                                              "--set", "batch-size=50"])]:
            with self.subTest(what):
                again = run_sweep("run", grown, *args, "--set", "delta-iterations=7", "--program", STUB)
                self.assertEqual(again.returncode, 2, again.stderr)
                self.assertIn("holds another sweep", again.stderr)
                self.assertIn("may only grow", again.stderr)
                with open(os.path.join(grown, "sweep.json"), "rb") as f:
                    self.assertEqual(f.read(), kept)

    def test_a_task_list_of_before_the_growth_still_names_its_runs(self):
        # A Slurm task still queued from before the sweep grew runs the run its
        # list named, not the one that now has that index.
        out = fresh("grow-tasks")
        first = run_sweep("run", out, "--grid", "rule=0,1", "--seeds", "2-3", "--set", "delta-iterations=7",
                          "--program", STUB, "--jobs", "1")
        self.assertEqual(first.returncode, 0, first.stderr)
        tasks = write_file(os.path.join(WORK, "grow-tasks.txt"), "rule=0/seed-2\nrule=1/seed-3\n")
        grown = run_sweep("run", out, "--grid", "rule=0,1", "--seeds", "1-3", "--set", "delta-iterations=7",
                          "--program", STUB, "--jobs", "1")
        self.assertEqual(grown.returncode, 0, grown.stderr)
        target = os.path.join(out, "runs", "rule=1", "seed-3", "run.json")
        os.remove(target)
        done = run_sweep("run-one", out, "1", "--tasks", tasks)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("rule=1 seed 3", done.stderr)
        self.assertTrue(os.path.exists(target))
        unknown = write_file(os.path.join(WORK, "grow-unknown.txt"), "rule=7/seed-1\n")
        refused = run_sweep("run-one", out, "0", "--tasks", unknown)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("no run 'rule=7/seed-1'", refused.stderr)

    def test_configs_alone_and_beside_a_grid(self):
        configs = write_file(os.path.join(WORK, "configs.txt"),
                             "# rule 1 at its best learning rate, rule 2 with more momentum\n"
                             "rule=1, eta=0.02\n\nrule=2,mu=0.9\n")
        cases = [([], ["rule=1,eta=0.02", "rule=2,mu=0.9"]),
                 (["--grid", "rule=0,1", "--grid", "eta=0.01"],
                  ["rule=0,eta=0.01", "rule=1,eta=0.01", "rule=1,eta=0.02", "rule=2,mu=0.9"])]
        for grid, names in cases:
            with self.subTest(grid=grid):
                out = fresh("configs")
                done = run_sweep("run", out, *grid, "--configs", configs, "--seeds", "1-2", "--program", STUB,
                                 "--baseline", "mu=0.9")
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = read_csv(os.path.join(out, "results.csv"))
                self.assertEqual([(r["configuration"], r["seed"]) for r in rows],
                                 [(n, s) for n in names for s in ("1", "2")])
                for row in rows:
                    # The run's own settings: the configuration's values, the program's defaults else.
                    given = dict(pair.split("=") for pair in row["configuration"].split(","))
                    self.assertEqual((row["rule"], row["eta"], row["mu"]),
                                     (given["rule"], given.get("eta", "0.01"), given.get("mu", "0.5")))
                summary = read_csv(os.path.join(out, "summary.csv"))
                self.assertEqual([(c["configuration"], c["rule"], c["eta"], c["mu"]) for c in summary],
                                 [(n, dict(p.split("=") for p in n.split(","))["rule"],
                                   dict(p.split("=") for p in n.split(",")).get("eta", ""),
                                   dict(p.split("=") for p in n.split(",")).get("mu", "")) for n in names])
                self.assertEqual(summary[-1]["paired_ratio_median"], "1.0")
                with open(os.path.join(out, "summary.md")) as f:
                    self.assertIn("paired ratio to rule=2,mu=0.9", f.read())


def svg_texts(path):
    with open(path) as f:
        root = ElementTree.parse(f).getroot()
    return ["".join(t.itertext()).strip() for t in root.iter() if t.tag.endswith("text")]


class Labels(unittest.TestCase):
    """The plots show each configuration by its --configs label, else as C1, C2,
    ..., with a key to the whole names; the tables keep the whole names."""
    LABEL = "it's `touch owned`"
    LONG = "rule=1,eta=0.012345678901234567,mu=0.51234567890123456,batch-size=50"

    def test_parsing_the_lines(self):
        cases = [("fast: rule=1,eta=0.5", "fast", [("rule", "1"), ("eta", "0.5")]),
                 ("  it's a, b :rule=1", "it's a, b", [("rule", "1")]),
                 # A colon after the first '=' is a value's.
                 ("rule=1,post-filename=_a:b", None, [("rule", "1"), ("post-filename", "_a:b")]),
                 ("C2: rule=1", "C2", [("rule", "1")])]
        for line, label, pairs in cases:
            with self.subTest(line=line):
                path = write_file(os.path.join(WORK, "labels.txt"), line + "\n")
                configs, labels = sweep_definition.parse_configs(path)
                self.assertEqual(([[(p["name"], p["value"]) for p in c] for c in configs], labels),
                                 ([pairs], [label]))

    def test_refused_labels(self):
        cases = [(": rule=1\n", "line 1: the label '' is empty"),
                 ("a\x1bb: rule=1\n", "line 1: the label 'a\x1bb' has a control character"),
                 ("fast: rule=1\nfast: rule=2\n", "two configurations are labelled fast"),
                 # The second line's own number is free; the first's is not.
                 ("rule=1\nC1: rule=2\n", "two configurations are labelled C1"),
                 ("fast:\n", "line 1: expected NAME=VALUE")]
        for text, words in cases:
            with self.subTest(text=text):
                out = fresh("labels-refused")
                path = write_file(os.path.join(WORK, "labels.txt"), text)
                done = run_sweep("run", out, "--configs", path, "--seeds", "1-1", "--program", STUB)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(out))
        write_file(os.path.join(WORK, "labels.txt"), "C2: rule=1\nrule=2\n")
        self.assertEqual(run_sweep("run", fresh("labels-own"), "--configs", os.path.join(WORK, "labels.txt"),
                                   "--seeds", "1-1", "--program", STUB).returncode, 2)

    def test_labels_and_numbered_keys_in_the_plots(self):
        out = fresh("labels")
        configs = write_file(os.path.join(WORK, "labels.txt"), f"{self.LABEL}: rule=2\n{self.LONG}\n")
        args = ["run", out, "--grid", "rule=0", "--configs", configs, "--seeds", "1-2", "--program", STUB]
        done = run_sweep(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        names = ["rule=0", "rule=2", self.LONG]
        # The tables name each configuration whole.
        self.assertEqual([r["configuration"] for r in read_csv(os.path.join(out, "summary.csv"))], names)
        self.assertEqual(sorted({r["configuration"] for r in read_csv(os.path.join(out, "results.csv"))}),
                         sorted(names))
        plots = os.path.join(out, "plots")
        labels = ["C1", self.LABEL, "C3"]
        key = [f"{label}: {name}" for label, name in zip(labels, names)]
        best = svg_texts(os.path.join(plots, "best_loss.svg"))
        self.assertEqual([t for t in best if t in labels], labels)
        self.assertEqual([t for t in best if t in key], key)
        self.assertFalse([t for t in best if self.LONG in t and t not in key], "a whole name beside the key")
        epoch = svg_texts(os.path.join(plots, "epoch_loss.svg"))
        self.assertEqual([t for t in epoch if t.endswith("(median of 2)")],
                         [f"{label} (median of 2)" for label in labels])
        self.assertEqual([t for t in epoch if t in key], key)
        self.assertIn("over C1, seed by seed", epoch)
        # Every label went in as one single-quoted string: no command ran.
        with open(os.path.join(plots, "best_loss.gp")) as f:
            self.assertIn("set xtics ('C1' 0, 'it''s `touch owned`' 1, 'C3' 2)", f.read())
        self.assertEqual(files_named(out, "owned"), [])

        # The report draws the same from sweep.json; new labels for the same
        # lines run nothing and are drawn.
        def scripts():
            texts = []
            for name in ("best_loss", "epoch_loss"):
                with open(os.path.join(plots, name + ".gp")) as f:
                    texts.append(f.read())
            return texts
        drawn = scripts()
        self.assertEqual(run_sweep("report", out).returncode, 0)
        self.assertEqual(scripts(), drawn)
        write_file(configs, f"rule=2\nlong one: {self.LONG}\n")
        again = run_sweep(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("sweep: new labels: 6 runs, 6 complete already, 0 to run", again.stderr)
        self.assertIn("C2: rule=2", svg_texts(os.path.join(plots, "epoch_loss.svg")))
        self.assertIn("long one: " + self.LONG, svg_texts(os.path.join(plots, "best_loss.svg")))
        with open(os.path.join(out, "sweep.json")) as f:
            self.assertEqual(json.load(f)["labels"], [None, "long one"])

    def test_a_long_name_is_wrapped_whole_in_the_key(self):
        name = ",".join(f"setting-{i}=0.{i}23456789012345678" for i in range(9))
        [lines] = sweep_plots.key_entries([{"label": "C1", "configuration": name}])
        self.assertGreater(len(lines), 1)
        self.assertTrue(all(len(line) <= sweep_plots.TITLE_WIDTH for line in lines), lines)
        self.assertEqual(lines[0] + "".join(line.strip() for line in lines[1:]), "C1: " + name)


class Usage(unittest.TestCase):
    def test_bad_command_lines_exit_2_and_create_nothing(self):
        cases = [
            (["--grid", "rule=0,1"], "--seeds"),
            (["--grid", "rule", "--seeds", "1-2"], "NAME=V1,V2"),
            (["--grid", "rule=0,,1", "--seeds", "1-2"], "empty value"),
            (["--grid", "rule=0,0", "--seeds", "1-2"], "twice"),
            (["--grid", "seed=1,2", "--seeds", "1-2"], "set by the sweep"),
            (["--grid", "Rule!=1", "--seeds", "1-2"], "not an option name"),
            (["--grid", "rule=0,1", "--seeds", "5-2"], "A <= B"),
            (["--grid", "rule=0,1", "--seeds", "x"], "--seeds x"),
            (["--grid", "rule=0,1", "--set", "rule=2", "--seeds", "1-2"], "more than once"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--jobs", "0"], "--jobs"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--slurm-option=--partition=x"], "needs --slurm"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--program", "/nonexistent/ffnn"], "not an executable"),
            # Checked by the program itself (--dry-run) before anything is written.
            (["--grid", "eta=0.1,abc", "--seeds", "1-2"], "configuration eta=abc: the program refuses it"),
            (["--grid", "rule=0,1", "--set", "foo=1", "--seeds", "1-2"], "refuses it: fake_ffnn: unrecognized"),
            (["--grid", "rule=0,1", "--seeds", "0-4294967295"], "at most 1000000"),
            (["--grid", "post-filename=_" + "x" * 300, "--seeds", "1-2"], "more than 255"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--program", "/bin/true"], "does not list its settings"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--baseline", "rule=3"], "--baseline rule=3: no configuration"),
            (["--grid", "rule=0,1", "--grid", "eta=0.1,0.2", "--seeds", "1-2", "--baseline", "rule=1"],
             "2 configurations have these values"),
            (["--grid", "rule=0,1", "--seeds", "1-2", "--baseline", "rule"], "expected NAME=VALUE"),
            (["--configs", "/nonexistent/configs.txt", "--seeds", "1-2"], "cannot read it"),
            (["--configs", CONFIGS["empty"], "--seeds", "1-2"], "no configuration in it"),
            (["--configs", CONFIGS["malformed"], "--seeds", "1-2"], "line 2: expected NAME=VALUE"),
            (["--configs", CONFIGS["reserved"], "--seeds", "1-2"], "line 1: --seed is set by the sweep"),
            (["--configs", CONFIGS["twice"], "--seeds", "1-2"], "line 1: a name given twice"),
            (["--configs", CONFIGS["plain"], "--set", "eta=0.1", "--seeds", "1-2"], "both in --set and in --configs"),
            (["--configs", CONFIGS["plain"], "--grid", "eta=0.01", "--grid", "rule=1", "--seeds", "1-2"],
             "configuration rule=1,eta=0.01 is given twice"),
            (["--configs", CONFIGS["bad-value"], "--seeds", "1-2"], "configuration rule=1,eta=abc: the program refuses"),
        ]
        for extra, words in cases:
            with self.subTest(args=extra):
                out = fresh("usage")
                args = ["run", out] + extra
                if "--program" not in extra:
                    args += ["--program", STUB]
                done = run_sweep(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(out))
        done = run_sweep("report", fresh("usage"))
        self.assertEqual(done.returncode, 2)
        self.assertIn("no sweep.json", done.stderr)

    def test_a_sweep_json_of_the_wrong_shape_is_a_usage_error(self):
        good = {"format": 1, "program": STUB, "grid": [{"name": "rule", "values": ["0"]}], "set": [],
                "seeds": [1, 2]}
        shapes = [[], {"format": 1}, dict(good, grid={"rule": ["0"]}), dict(good, grid=[{"name": "rule"}]),
                  dict(good, seeds=[2, 1]), dict(good, seeds="1-2"), dict(good, set=[{"name": "seed", "value": "1"}]),
                  dict(good, extra=1), dict(good, seeds=[0, 4294967294])]
        for shape in shapes:
            with self.subTest(shape=shape):
                out = fresh("shape")
                os.makedirs(out)
                with open(os.path.join(out, "sweep.json"), "w") as f:
                    json.dump(shape, f)
                for args in (["report", out], ["run", out, "--grid", "rule=0", "--seeds", "1-2", "--program", STUB]):
                    done = run_sweep(*args)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn("not a sweep definition", done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)


class Definition(unittest.TestCase):
    """The definition a folder holds: the same sweep is resumed, any other refused."""

    BASE = ["--grid", "rule=0,1", "--seeds", "1-2", "--set", "eta=0.02", "--set", "mu=0.4"]

    def test_every_part_of_the_definition_is_compared_on_resume(self):
        out = fresh("definition")
        done = run_sweep("run", out, *self.BASE, "--program", STUB)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "sweep.json"), "rb") as f:
            kept = f.read()
        other_program = os.path.join(WORK, "other_ffnn.py")
        shutil.copy(STUB, other_program)
        changes = [
            ("another --set value", ["--grid", "rule=0,1", "--seeds", "1-2", "--set", "eta=0.03", "--set", "mu=0.4"]),
            ("a --set more", self.BASE + ["--set", "rho=0.5"]),
            ("a --set less", ["--grid", "rule=0,1", "--seeds", "1-2", "--set", "eta=0.02"]),
            ("other seeds", ["--grid", "rule=0,1", "--seeds", "2-3", "--set", "eta=0.02", "--set", "mu=0.4"]),
            ("fewer seeds", ["--grid", "rule=0,1", "--seeds", "1-1", "--set", "eta=0.02", "--set", "mu=0.4"]),
            ("fewer grid values", ["--grid", "rule=0", "--seeds", "1-2", "--set", "eta=0.02", "--set", "mu=0.4"]),
            ("other grid values", ["--grid", "rule=0,2", "--seeds", "1-2", "--set", "eta=0.02", "--set", "mu=0.4"]),
            ("a grid more", self.BASE + ["--grid", "batch-size=10,20"]),
            ("the grid's values in another order",
             ["--grid", "rule=1,0", "--seeds", "1-2", "--set", "eta=0.02", "--set", "mu=0.4"]),
            ("a --set made a grid", ["--grid", "rule=0,1", "--grid", "eta=0.02", "--seeds", "1-2", "--set", "mu=0.4"]),
        ]
        for what, args in changes:
            with self.subTest(what):
                again = run_sweep("run", out, *args, "--program", STUB)
                self.assertEqual(again.returncode, 2, again.stderr)
                self.assertIn("holds another sweep", again.stderr)
                with open(os.path.join(out, "sweep.json"), "rb") as f:
                    self.assertEqual(f.read(), kept)
        with self.subTest("another program"):
            again = run_sweep("run", out, *self.BASE, "--program", other_program)
            self.assertEqual(again.returncode, 2, again.stderr)
            self.assertIn("holds another sweep", again.stderr)
        # The same settings in another order, with _ for -, are the same sweep.
        same = run_sweep("run", out, "--set", "mu = 0.4", "--grid", "rule=0,1", "--set", "eta=0.02",
                         "--seeds", "1-2", "--program", STUB)
        self.assertEqual(same.returncode, 0, same.stderr)
        self.assertIn("4 complete already, 0 to run", same.stderr)
        with open(os.path.join(out, "sweep.json"), "rb") as f:
            self.assertEqual(f.read(), kept)

    def test_definition_file_round_trip(self):
        """run --definition FILE (a --configs given inline, an option of the
        command line winning), definition OUT, run --definition again: the same
        sweep; run OUT alone goes on with it."""
        first, second = fresh("definition-file-first"), fresh("definition-file-second")
        path = os.path.join(WORK, "sweep.toml")
        with open(path, "w") as f:
            f.write(f'program = "{STUB}"\nseeds = "1-3"\ngrid = ["rule=0,1"]\nset = ["mu=0.4", "eta=0.02"]\n'
                    f'configs = ["fast: rule=1,rho=0.5", "rule=0,mean-n=100"]\n')
        done = run_sweep("run", first, "--definition", path, "--seeds", "1-2")
        self.assertEqual(done.returncode, 0, done.stderr)
        written = run_sweep("definition", first)
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertIn('seeds = "1-2"\nset = ', written.stdout.replace('grid = ["rule=0,1"]\n', "")
                      .replace('configs = ["fast: rule=1,rho=0.5", "rule=0,mean-n=100"]\n', ""))
        again = os.path.join(WORK, "sweep-again.toml")
        with open(again, "w") as f:
            f.write(written.stdout)
        done = run_sweep("run", second, "--definition", again)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(first, "sweep.json"), "rb") as a, open(os.path.join(second, "sweep.json"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(run_sweep("definition", second).stdout, written.stdout)
        self.assertEqual(read_csv(os.path.join(first, "summary.csv")), read_csv(os.path.join(second, "summary.csv")))
        done = run_sweep("run", second, "--jobs", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("8 runs, 8 complete already, 0 to run", done.stderr)
        for text, message in (('seeds = 3\n', "seeds: expected a string, not the integer 3"),
                              ('seeds = "1"\ngrids = ["rule=0"]\n', "'grids' is not an option of run"),
                              ('grid = ["rule=0"]\n', "required: --seeds")):
            with self.subTest(text):
                with open(path, "w") as f:
                    f.write(text)
                out = fresh("definition-file-refused")
                done = run_sweep("run", out, "--definition", path, "--program", STUB)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.lexists(out))


    def test_relative_files_in_a_definition_file_are_the_files_folder(self):
        """A data file and a rule program named relatively in a definition file
        are found from its folder, whatever the working folder."""
        top = fresh("definition-file-relative")
        files = os.path.join(top, "files")
        os.makedirs(files)
        write_file(os.path.join(files, "points.txt"), "".join(f"{i / 9!r} {i % 3}\n" for i in range(10)))
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules", "lion.rule")
        shutil.copy(source, os.path.join(files, "lion.rule"))
        path = write_file(os.path.join(files, "sweep.toml"),
                          'seeds = "1"\nproblems = "pts=data:points.txt"\ngrid = ["rule=0, file:lion.rule"]\n'
                          'configs = ["slow: rule=file:lion.rule,eta=0.001"]\n'
                          'set = ["stages=2", "delta-iterations=5", "mean-n=100"]\n')
        out = os.path.join(top, "out")
        # From another folder (the test's own), by a relative path to the file.
        done = subprocess.run([sys.executable, SWEEP, "run", out, "--definition", os.path.relpath(path, WORK),
                               "--program", PROGRAM], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=sweep_env(None), timeout=120, cwd=WORK)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "sweep.json")) as f:
            kept = json.load(f)
        lion = "file:" + os.path.realpath(os.path.join(files, "lion.rule"))
        self.assertEqual(kept["problems"][0]["target"], "data:" + os.path.join(files, "points.txt"))
        self.assertEqual(kept["grid"][0]["values"], ["0", lion])
        self.assertEqual(kept["configs"][0][0], {"name": "rule", "value": lion})
        self.assertEqual(sorted(os.listdir(os.path.join(out, "runs"))),
                         ["target=pts,rule=0", "target=pts,rule=lion", "target=pts,rule=lion,eta=0.001"])


class RulePrograms(unittest.TestCase):
    """rule=file:PATH in a grid: folders and tables name the program by its
    stem, sweep.json keeps its path, hash and text; a grown grid adds a
    program, a changed file is refused on resume."""

    def test_a_program_swept_beside_a_built_in_rule_grown_and_changed(self):
        out = fresh("rule-programs")
        folder = fresh("rule-programs-files")
        os.makedirs(folder)
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules")
        for name in ("lion.rule", "adam.rule"):
            shutil.copy(os.path.join(source, name), os.path.join(folder, name))
        lion = os.path.join(folder, "lion.rule")
        base = ["--seeds", "1-2", "--set", "stages=2", "--program", PROGRAM] + SHORT

        def sweep_in_folder(*args):
            return subprocess.run([sys.executable, SWEEP, "run", out, *args, *base], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, env=sweep_env(None), timeout=120, cwd=folder)

        done = sweep_in_folder("--grid", "rule=4,file:lion.rule")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "runs"))), ["rule=4", "rule=lion"])
        with open(os.path.join(out, "sweep.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["grid"][0]["values"], ["4", "file:" + os.path.realpath(lion)])
        with open(lion, "rb") as f:
            data = f.read()
        self.assertEqual(kept["rule_programs"], [{"path": os.path.realpath(lion),
                                                  "sha256": hashlib.sha256(data).hexdigest(),
                                                  "text": data.decode()}])
        with open(os.path.join(out, "runs", "rule=lion", "seed-1", "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["rule_program"]["sha256"], hashlib.sha256(data).hexdigest())
        rows = {r["configuration"]: r for r in read_csv(os.path.join(out, "summary.csv"))}
        self.assertEqual(sorted(rows), ["rule=4", "rule=lion"])
        # Grown by another program: only its runs run.
        grown = sweep_in_folder("--grid", "rule=4,file:lion.rule,file:adam.rule")
        self.assertEqual(grown.returncode, 0, grown.stderr)
        self.assertIn("4 complete already, 2 to run", grown.stderr)
        # The file changed: another definition, refused, sweep.json as it was.
        with open(os.path.join(out, "sweep.json"), "rb") as f:
            before = f.read()
        with open(lion, "a") as f:
            f.write("# changed\n")
        changed = sweep_in_folder("--grid", "rule=4,file:lion.rule,file:adam.rule")
        self.assertEqual(changed.returncode, 2, changed.stderr)
        self.assertIn("the file has changed since", changed.stderr)
        with open(os.path.join(out, "sweep.json"), "rb") as f:
            self.assertEqual(f.read(), before)
        # A program the program refuses is refused before anything is written.
        bad = fresh("rule-programs-bad")
        with open(os.path.join(folder, "bad.rule"), "w") as f:
            f.write("w = w - eta * gg\n")
        refused = subprocess.run([sys.executable, SWEEP, "run", bad, "--grid", "rule=0,file:bad.rule", *base],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL, env=sweep_env(None),
                                 timeout=120, cwd=folder)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("bad.rule:1:15: unknown name 'gg'", refused.stderr)
        self.assertFalse(os.path.exists(bad))


class TaskInputs(unittest.TestCase):
    """A Slurm task (run-one) rechecks the data file and the rule program its
    run reads against the hashes sweep.json keeps: a changed one fails the
    run, not started, with a run.json that says why."""

    def test_a_task_refuses_a_changed_data_file_or_rule_program(self):
        top = fresh("task-inputs")
        os.makedirs(top)
        data = write_file(os.path.join(top, "points.txt"), "".join(f"{i / 9!r} {i % 3}\n" for i in range(10)))
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules", "lion.rule")
        rule = shutil.copy(source, os.path.join(top, "lion.rule"))
        for name, path, args, folder in (("data", data, ["--problems", f"pts=data:{data}"], "target=pts"),
                                         ("rule", rule, ["--grid", f"rule=file:{rule}"], "rule=lion")):
            with self.subTest(name):
                out = os.path.join(top, name)
                done = run_sweep("run", out, *args, "--seeds", "1", *SHORT, "--program", PROGRAM)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(path, "rb") as f:
                    kept = f.read()
                with open(path, "ab") as f:
                    f.write(b"# changed\n")
                run_dir = os.path.join(out, "runs", folder, "seed-1")
                before = os.stat(os.path.join(run_dir, "summary.json")).st_mtime_ns
                os.remove(os.path.join(run_dir, "run.json"))
                task = run_sweep("run-one", out, "0")
                self.assertEqual(task.returncode, 2, task.stderr)
                self.assertIn(f"{path} has changed since the definition was made", task.stderr)
                with open(os.path.join(run_dir, "run.json")) as f:
                    record = json.load(f)
                self.assertEqual(record["status"], "failed")
                self.assertTrue(record["error"].startswith("not started: "), record["error"])
                self.assertEqual(os.stat(os.path.join(run_dir, "summary.json")).st_mtime_ns, before)
                # The old content back: the task runs.
                with open(path, "wb") as f:
                    f.write(kept)
                task = run_sweep("run-one", out, "0")
                self.assertEqual(task.returncode, 0, task.stderr)
                self.assertIn(": ok", task.stderr)


def files_named(top, name):
    return [os.path.join(d, name) for d, _, files in os.walk(top) if name in files]


class Plots(unittest.TestCase):
    HOSTILE = ["x'; system('touch owned'); print '", "eta's sweep", "n`touch owned`", "a\\'b @x $HOME"]

    def test_quoting(self):
        for text, quoted in [("plain", "'plain'"), ("eta's", "'eta''s'"), ("''", "''''''"),
                             ("`touch owned`", "'`touch owned`'"), ('say "\\n"', "'say \"\\n\"'"),
                             ("損失値", "'損失値'"), ("", "''")]:
            with self.subTest(text=text):
                self.assertEqual(gnuplot.quote(text), quoted)
        for text in ["line\nend", "tab\there", "\x1b[31m", "del\x7f", "c1\x85"]:
            with self.subTest(text=text):
                with self.assertRaises(gnuplot.Refused):
                    gnuplot.quote(text)
                self.assertNotRegex(gnuplot.quote(text, replace=True), "[\x00-\x1f\x7f-\x9f]")
        self.assertEqual([gnuplot.number(v) for v in (1, 0.5, "2.5e-3", " -7 ")], ["1.0", "0.5", "0.0025", "-7.0"])
        for value in ["1; system('x')", "0x10", "nan", "inf", float("inf"), True, "1e999", ""]:
            with self.subTest(value=value):
                with self.assertRaises(gnuplot.Refused):
                    gnuplot.number(value)

    def test_hostile_folder_names_get_their_plots_and_run_nothing(self):
        for name in self.HOSTILE:
            with self.subTest(name=name):
                top = fresh("hostile")
                os.makedirs(top)
                out = os.path.join(top, name)
                done = subprocess.run([sys.executable, SWEEP, "run", out, "--grid", "rule=0,1", "--seeds", "1-2",
                                       "--program", STUB], capture_output=True, text=True, cwd=top,
                                      stdin=subprocess.DEVNULL, timeout=120,
                                      env=dict(os.environ, FAKE_FFNN_EPOCH_HEADER="#x:`touch owned`\n"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("gnuplot", done.stderr)
                for plot in ("best_loss", "epoch_loss"):
                    with open(os.path.join(out, "plots", plot + ".png"), "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", plot)
                    ElementTree.parse(os.path.join(out, "plots", plot + ".svg"))
                self.assertEqual(files_named(top, "owned"), [])


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {seconds} s in vain")
        time.sleep(0.05)


def start_sweep(*args, env=None):
    return subprocess.Popen([sys.executable, SWEEP, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, env=sweep_env(env))


class Outcomes(unittest.TestCase):
    """Runs that diverge, lose their folder or outlive their sweep."""

    def test_diverged_runs_are_counted_apart_and_left_out_of_the_statistics(self):
        out = fresh("diverged")
        args = ["run", out, "--grid", "rule=0,1", "--seeds", "1-3", "--program", STUB]
        done = run_sweep(*args, env={"FAKE_FFNN_DIVERGE_SEED": "2"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 of 6 runs ok, 0 failed, 2 diverged", done.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "diverged", "ok"] * 2)
        self.assertEqual({r["best_loss"] for r in rows if r["seed"] == "2"}, {""})
        self.assertEqual({(r["seed"] == "2", r["diverged"], r["last_stage_loss"] == "") for r in rows},
                         {(True, "true", True), (False, "false", False)})
        # A diverged run's stages are there, its losses empty (not finite).
        with open(os.path.join(out, "stages.csv"), newline="") as f:
            stages = list(csv.DictReader(f))
        self.assertEqual(len(stages), 6 * 101 * 5)
        self.assertEqual({r["loss"] == "" for r in stages if r["seed"] == "2"}, {True})
        for config in read_csv(os.path.join(out, "summary.csv")):
            best = [float(r["best_loss"]) for r in rows
                    if r["configuration"] == config["configuration"] and r["status"] == "ok"]
            self.assertEqual((config["runs"], config["failures"], config["diverged"]), ("3", "0", "1"))
            self.assertEqual(float(config["best_loss_median"]), statistics.median(best))
            self.assertEqual(float(config["best_loss_max"]), max(best))
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertIn("| rule=0 | 3 | 0 | 1 |", markdown)
        self.assertIn("## Diverged runs", markdown)
        self.assertNotIn("## Failed runs", markdown)
        # A diverged run is a result: the same sweep again runs nothing.
        again = run_sweep(*args)
        self.assertIn("6 complete already, 0 to run", again.stderr)

    def test_a_run_whose_folder_is_removed_fails_and_the_sweep_reports(self):
        out = fresh("removed")
        hold = fresh("removed_hold")
        os.makedirs(hold)
        sweep_process = start_sweep("run", out, "--grid", "rule=0,1", "--seeds", "1-1", "--jobs", "2",
                                    "--program", STUB, env={"FAKE_FFNN_HOLD": f"1:{hold}"})
        victim = os.path.join(out, "runs", "rule=1", "seed-1")
        wait_for(lambda: len(os.listdir(hold)) == 2)  # both runs hold their folders, nothing written yet
        shutil.rmtree(victim)
        open(os.path.join(hold, "release"), "w").close()
        stderr = sweep_process.communicate(timeout=60)[1]
        self.assertEqual(sweep_process.returncode, 1, stderr)
        self.assertNotIn("Traceback", stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "failed"])
        self.assertIn("folder was removed while the run was going", rows[1]["error"])
        self.assertTrue(os.path.exists(os.path.join(out, "summary.md")))

    def test_killed_sweep_takes_its_programs_along_and_a_held_folder_is_left_alone(self):
        out = fresh("killed")
        args = ["run", out, "--grid", "rule=0,1", "--seeds", "1-2", "--jobs", "4", "--program", STUB]
        sweep_process = start_sweep(*args, env={"FAKE_FFNN_SLEEP": "60"})
        wait_for(lambda: len(processes_mentioning(os.path.join(out, "runs"))) == 4)
        sweep_process.kill()
        sweep_process.communicate()
        wait_for(lambda: processes_mentioning(out) == [], 10)

        # A program that still holds its output folder (here: the test) keeps it.
        held = os.path.join(out, "runs", "rule=1", "seed-2")
        os.makedirs(os.path.join(held, "output"), exist_ok=True)
        with open(os.path.join(held, "console.txt"), "w") as f:
            f.write("the other program's\n")
        lock = os.open(os.path.join(held, "output"), os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            again = run_sweep(*args)
        finally:
            os.close(lock)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("0 complete already, 4 to run", again.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "ok", "ok", "failed"])
        self.assertIn("another program still holds", rows[3]["error"])
        with open(os.path.join(held, "console.txt")) as f:
            self.assertEqual(f.read(), "the other program's\n")
        last = run_sweep(*args)
        self.assertEqual(last.returncode, 0, last.stderr)
        self.assertIn("3 complete already, 1 to run", last.stderr)

    def test_report_while_the_sweep_runs_shows_its_unfinished_runs_as_running(self):
        out = fresh("running")
        args = ["run", out, "--grid", "rule=0,1", "--seeds", "1-2", "--jobs", "1", "--program", STUB]
        # An earlier failure of a run this sweep runs again is not shown as failed either.
        first = run_sweep(*args, env={"FAKE_FFNN_KILL_SEED": "2"})
        self.assertEqual(first.returncode, 1, first.stderr)
        hold = fresh("running_hold")
        os.makedirs(hold)
        sweep_process = start_sweep(*args, env={"FAKE_FFNN_HOLD": f"2:{hold}"})
        wait_for(lambda: len(os.listdir(hold)) == 1)  # the first of the two runs again holds
        done = run_sweep("report", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("still running", done.stderr)
        statuses = {(r["configuration"], r["seed"]): r["status"] for r in read_csv(os.path.join(out, "results.csv"))}
        self.assertEqual(statuses[("rule=0", "1")], "ok")
        self.assertEqual(statuses[("rule=1", "2")], "running")
        self.assertNotIn("failed", statuses.values())
        open(os.path.join(hold, "release"), "w").close()
        sweep_process.communicate(timeout=60)
        self.assertEqual(sweep_process.returncode, 0)
        self.assertEqual({r["status"] for r in read_csv(os.path.join(out, "results.csv"))}, {"ok"})


FAKE_SBATCH = """#!/usr/bin/env python3
# sbatch --wait --parsable --array=0-N[%M] [OPTION...] SCRIPT TASKS: reads SCRIPT as it
# submits it, prints a job id, then runs the tasks one after the other, as Slurm would
# run them. With FAKE_SBATCH_LOG, appends the SCRIPT argument to that file.
import os, subprocess, sys
args = sys.argv[1:]
last = int(next(a for a in args if a.startswith("--array=")).split("=")[1].split("-")[1].split("%")[0])
script, tasks = args[-2:]
if os.environ.get("FAKE_SBATCH_LOG"):
    with open(os.environ["FAKE_SBATCH_LOG"], "a") as f:
        f.write(script + "\\n")
with open(script, "rb") as f:
    text = f.read()
print("4242", flush=True)
for task in range(last + 1):
    subprocess.run(["bash", "-s", tasks], input=text, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, SLURM_ARRAY_JOB_ID="4242", SLURM_ARRAY_TASK_ID=str(task)))
"""
FAKE_SQUEUE = """#!/bin/sh
# squeue: no job left, or a controller that does not answer.
if [ -n "$FAKE_SQUEUE_DOWN" ]; then
  echo "squeue: error: Unable to contact slurm controller (connect failure)" >&2
  exit 1
fi
"""


class Hostile(unittest.TestCase):
    """A sweep's folder that holds links and files someone else put there, and
    inputs that are not regular files: nothing outside OUT changes, every case
    ends in one line with its status, and no input hangs the tool."""

    ARGS = ["--grid", "rule=0", "--seeds", "1-1", "--program", PROGRAM, *SHORT]

    @staticmethod
    def tree(path):
        """Every name below PATH with its kind and content (a link's target)."""
        found = {}
        for folder, dirs, files in os.walk(path):
            for name in dirs + files:
                full = os.path.join(folder, name)
                if os.path.islink(full):
                    found[full] = "-> " + os.readlink(full)
                elif os.path.isfile(full):
                    with open(full, "rb") as f:
                        found[full] = f.read()
                else:
                    found[full] = "folder"
        return found

    def test_links_in_the_folder_are_refused_or_replaced_never_followed(self):
        def link(target, *name):
            return lambda out: (os.makedirs(os.path.join(out, *name[:-1]), exist_ok=True),
                                os.symlink(target, os.path.join(out, *name)))

        victim_file = os.path.join(WORK, "victim", "file")
        victim_dir = os.path.join(WORK, "victim", "dir")
        # (name, what OUT holds first, exit status, part of standard error)
        cases = [
            ("lock", link(victim_file, ".sweep.lock"), 2, ".sweep.lock: a symbolic link"),
            ("configuration folder", link(victim_dir, "runs", "rule=0"), 1, "a symbolic link, not a folder"),
            ("run folder", link(os.path.join(victim_dir, "seed-1"), "runs", "rule=0", "seed-1"), 0, ""),
            ("plots folder", link(victim_dir, "plots"), 0, "plots: a symbolic link, not a folder"),
            ("a table", link(victim_file, "summary.md"), 0, ""),
            ("a plot", link(victim_file, "plots", "best_loss.png"), 0, ""),
            ("a temporary of gnuplot's", link(victim_file, "plots", "best_loss.png.tmp"), 0, ""),
            ("sweep.json", link(victim_file, "sweep.json"), 2, "sweep.json: cannot read it"),
            ("OUT itself", lambda out: os.symlink(victim_dir, out), 1,
             "hostile: a symbolic link, not a folder; refused, not followed"),
        ]
        for name, prepare, status, message in cases:
            with self.subTest(name):
                out = fresh("hostile")
                shutil.rmtree(os.path.join(WORK, "victim"), ignore_errors=True)
                os.makedirs(os.path.join(victim_dir, "seed-1"))
                with open(victim_file, "w") as f:
                    f.write("victim\n")
                with open(os.path.join(victim_dir, "seed-1", "keep"), "w") as f:
                    f.write("keep\n")
                before = self.tree(os.path.join(WORK, "victim"))
                prepare(out)
                done = run_sweep("run", out, *self.ARGS)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(self.tree(os.path.join(WORK, "victim")), before, "a file outside OUT changed")

    def test_inputs_that_are_not_regular_files_or_repeat_a_key_are_refused(self):
        out = fresh("inputs")
        fifo = os.path.join(WORK, "inputs.fifo")
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        for name, path in (("FIFO", fifo), ("device", "/dev/zero")):
            with self.subTest(f"--configs {name}"):
                done = run_sweep("run", out, "--configs", path, "--seeds", "1-1", "--program", PROGRAM)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("not a regular file", done.stderr)
        self.assertEqual(run_sweep("run", out, *self.ARGS).returncode, 0)
        with self.subTest("--tasks"):
            for path in (fifo, "/dev/zero"):
                done = run_sweep("run-one", out, "0", "--tasks", path)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("not a regular file", done.stderr)
        definition = os.path.join(out, "sweep.json")
        with open(definition) as f:
            text = f.read()
        with self.subTest("sweep.json a FIFO"):
            os.rename(definition, definition + ".kept")
            os.mkfifo(definition)
            done = run_sweep("report", out)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("not a regular file", done.stderr)
            os.remove(definition)
        with self.subTest("a key given twice"):
            with open(definition, "w") as f:
                f.write(text.replace('"format": 1,', '"format": 1, "format": 1,', 1))
            done = run_sweep("report", out)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("'format' is given twice", done.stderr)

    def test_summary_md_escapes_markup_of_names_and_values(self):
        out = fresh("<b>bold<b>")
        done = run_sweep("run", out, "--grid", "rule=0", "--seeds", "1-1", "--program", STUB,
                         "--set", "post-filename=_<img src=x onerror=alert(1)>*x*")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertNotIn("<", markdown)
        self.assertIn("# Sweep &lt;b&gt;bold&lt;b&gt;", markdown)
        self.assertIn("post-filename=\\_&lt;img src=x onerror=alert(1)&gt;\\*x\\*", markdown)

    def test_a_full_disk_is_one_line_and_a_resume_completes(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private tmpfs")
        disk = fresh("disk")
        os.makedirs(disk)
        out = os.path.join(disk, "out")
        errors = os.path.join(WORK, "disk.err")
        script = f"""
            set -u
            mount -t tmpfs -o size=4m tmpfs {disk} || exit 77
            dd if=/dev/zero of={disk}/filler bs=4k 2>/dev/null
            {sys.executable} {SWEEP} run {out} {' '.join(self.ARGS)} 2>{errors}
            echo "full $?"
            cat {errors}
            rm {disk}/filler
            {sys.executable} {SWEEP} run {out} {' '.join(self.ARGS)} 2>&1 >/dev/null | tail -n 1
            echo "room $?"
        """
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        if done.returncode == 77:
            self.skipTest("cannot mount a tmpfs here")
        self.assertIn("full 1", done.stdout, done.stdout + done.stderr)
        self.assertIn("No space left on device", done.stdout)
        self.assertNotIn("Traceback", done.stdout)
        self.assertIn("1 of 1 runs ok, 0 failed", done.stdout)


class Travel(unittest.TestCase):
    """A sweep's folder works wherever it is (moved, copied, packed and
    unpacked, or of before the relative paths): report, resume and growth as
    in place; a report that could no longer read runs the tables counted
    refuses; report runs no program the folder names; and a link swapped in
    above a run's folder after the sweep's check sends nothing outside."""

    TABLES = Growth.TABLES + ["plots/epoch_loss.dat", "plots/best_loss_runs.dat"]
    ARGS = ["--grid", "rule=0,1", "--set", "delta-iterations=7", "--program", STUB]

    @staticmethod
    def tables(out):
        found = {}
        for name in Travel.TABLES:
            with open(os.path.join(out, name), "rb") as f:
                found[name] = f.read()
        return found

    def test_a_moved_copied_or_unpacked_sweep_reports_resumes_and_grows_as_in_place(self):
        top = fresh("travel")
        place = os.path.join(top, "in-place", "sweep")
        self.assertEqual(run_sweep("run", place, "--seeds", "1-2", *self.ARGS).returncode, 0)
        before = self.tables(place)
        self.assertTrue(before["plots/epoch_loss.dat"].strip())  # the epoch-loss plot has its data
        self.assertEqual(run_sweep("run", place, "--seeds", "1-3", *self.ARGS).returncode, 0)
        grown = self.tables(place)
        for mode in folder_moves.MODES:
            with self.subTest(mode):
                src, dst = (os.path.join(top, mode, side, "sweep") for side in ("a", "b"))
                self.assertEqual(run_sweep("run", src, "--seeds", "1-2", *self.ARGS).returncode, 0)
                os.makedirs(os.path.dirname(dst))
                folder_moves.relocate(mode, src, dst)
                done = run_sweep("report", dst)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.tables(dst), before)
                done = run_sweep("run", dst, "--seeds", "1-2", *self.ARGS)
                self.assertIn("4 runs, 4 complete already, 0 to run", done.stderr)
                self.assertEqual(self.tables(dst), before)
                done = run_sweep("run", dst, "--seeds", "1-3", *self.ARGS)
                self.assertIn("the sweep grows: 6 runs, 4 complete already, 2 to run", done.stderr)
                self.assertEqual(self.tables(dst), grown)

    def test_a_report_that_cannot_read_runs_its_tables_counted_refuses(self):
        out = fresh("travel_gone")
        self.assertEqual(run_sweep("run", out, "--seeds", "1-2", *self.ARGS).returncode, 0)
        before = self.tables(out)
        shutil.rmtree(os.path.join(out, "runs", "rule=1"))
        os.remove(os.path.join(out, "runs", "rule=0", "seed-2", "run.json"))
        done = run_sweep("report", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("3 runs that results.csv counts complete have no readable result now (runs/rule=0/seed-2, "
                      "runs/rule=1/seed-1, runs/rule=1/seed-2); the tables are left as they were", done.stderr)
        self.assertEqual(self.tables(out), before)
        # The sweep runs them again, and then the report has them all.
        self.assertEqual(run_sweep("run", out, "--seeds", "1-2", *self.ARGS).returncode, 0)
        self.assertEqual(self.tables(out), before)

    def test_report_runs_no_program_the_folder_names(self):
        out = fresh("travel_program")
        self.assertEqual(run_sweep("run", out, "--seeds", "1-1", *self.ARGS).returncode, 0)
        before = self.tables(out)
        marker = os.path.join(out, "ran")
        script = write_file(os.path.join(out, "lister"), f"#!/bin/sh\ntouch {marker}\nexec {STUB} \"$@\"\n")
        os.chmod(script, 0o755)
        with open(os.path.join(out, "sweep.json")) as f:
            definition = json.load(f)
        definition["program"] = script
        with open(os.path.join(out, "sweep.json"), "w") as f:
            json.dump(definition, f)
        for given in ([], ["--program", PROGRAM]):
            with self.subTest(given=given):
                done = run_sweep("report", out, *given)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.exists(marker))
                # The same tables (summary.md names the program sweep.json names).
                self.assertEqual({k: v for k, v in self.tables(out).items() if k not in ("sweep.json", "summary.md")},
                                 {k: v for k, v in before.items() if k not in ("sweep.json", "summary.md")})

    def test_a_link_swapped_in_above_a_run_after_the_check_sends_nothing_outside(self):
        top = fresh("travel_swap")
        out, outside = os.path.join(top, "out"), os.path.join(top, "outside")
        os.makedirs(outside)
        wrapper = folder_moves.write_swap_wrapper(os.path.join(top, "wrapper"))
        done = run_sweep("run", out, "--grid", "rule=0", "--seeds", "1-1", "--jobs", "1", "--program", wrapper,
                         *SHORT, env={"SWAP_OUT": out, "SWAP_OUTSIDE": outside, "SWAP_PROGRAM": PROGRAM})
        self.assertTrue(os.path.islink(os.path.join(out, "runs", "rule=0")), done.stderr)
        self.assertEqual(folder_moves.files_below(outside), [])
        # The program wrote where the sweep had checked: in the run's folder, moved aside with its parent.
        self.assertTrue(os.path.isfile(os.path.join(out, "runs", "rule=0.moved", "seed-1", "summary.json")))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("a symbolic link, not a folder; refused, not followed", done.stderr)


class SlurmStubs(unittest.TestCase):
    """The Slurm runner against an sbatch and a squeue of the test's own."""

    def setUp(self):
        self.bin = fresh("slurm_bin")
        os.makedirs(self.bin)
        for name, text in (("sbatch", FAKE_SBATCH), ("squeue", FAKE_SQUEUE), ("scancel", "#!/bin/sh\n")):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.env = {"PATH": self.bin + os.pathsep + os.environ["PATH"]}

    def test_a_resume_shows_no_stale_failures(self):
        out = fresh("slurm_resume")
        args = ["run", out, "--grid", "rule=0,1", "--seeds", "1-2", "--slurm", "--program", STUB]
        first = run_sweep(*args, env=dict(self.env, FAKE_FFNN_KILL_SEED="2"))
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertEqual(first.stderr.count("FAILED"), 2, first.stderr)
        # The tasks run one after the other: the second's old record is there while the first runs.
        again = run_sweep(*args, env=dict(self.env, FAKE_FFNN_SLEEP="1.5"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("2 complete already, 2 to run on Slurm", again.stderr)
        self.assertNotIn("FAILED", again.stderr)
        self.assertIn("[4/4]", again.stderr)

    def test_the_job_script_names_no_path_below_out_and_a_task_follows_no_link_there(self):
        top = fresh("slurm_paths")
        out, outside = os.path.join(top, "out"), os.path.join(top, "outside")
        log = os.path.join(top, "sbatch.log")
        done = run_sweep("run", out, "--grid", "rule=0", "--seeds", "1-2", "--slurm", "--program", STUB,
                         env=dict(self.env, FAKE_SBATCH_LOG=log))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "slurm", "array.sh")) as f:
            directives = [line for line in f if line.startswith("#SBATCH")]
        self.assertEqual([line for line in directives if out in line], [], directives)
        self.assertIn("#SBATCH --output=/dev/null\n", directives)
        self.assertTrue(os.path.isfile(os.path.join(out, "slurm", "4242_1.err")))
        # sbatch reads the script the sweep holds, not OUT/slurm/array.sh by its path.
        with open(log) as f:
            self.assertRegex(f.read(), r"^/proc/self/fd/\d+\n$")
        # A task runs the program it was submitted with, and refuses a sweep.json that names another by now.
        with open(os.path.join(out, "sweep.json")) as f:
            definition = json.load(f)
        os.remove(os.path.join(out, "runs", "rule=0", "seed-1", "run.json"))
        done = run_sweep("run-one", out, "0", "--program", PROGRAM)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(f"sweep.json names the program {definition['program']}, not {PROGRAM}, which the array "
                      f"was submitted to run; refused", done.stderr)
        # OUT/slurm swapped for a link before a task starts: the task writes nothing through it.
        os.rename(os.path.join(out, "slurm"), outside)
        os.symlink(outside, os.path.join(out, "slurm"))
        before = Hostile.tree(outside)
        for args in (["--tasks", os.path.join(out, "slurm", "tasks-1.txt")], ["--log", "4243_0"]):
            with self.subTest(args=args):
                done = run_sweep("run-one", out, "0", *args)
                self.assertIn("a symbolic link, not a folder; refused, not followed", done.stderr)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(Hostile.tree(outside), before)

    def test_a_silent_controller_is_reported_once_a_minute(self):
        out = fresh("slurm_silent")
        start = time.monotonic()
        done = run_sweep("run", out, "--grid", "rule=0,1", "--seeds", "1-1", "--slurm", "--program", STUB,
                         env=dict(self.env, FAKE_SQUEUE_DOWN="1", FAKE_FFNN_SLEEP="1.5",
                                  SWEEP_SILENT_CONTROLLER_SECONDS="1"))
        elapsed = time.monotonic() - start
        self.assertEqual(done.returncode, 0, done.stderr)
        said = done.stderr.count("the Slurm controller does not answer (squeue: squeue: error: Unable to contact")
        self.assertGreaterEqual(said, 1, done.stderr)
        self.assertLessEqual(said, elapsed, done.stderr)


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    write_configs()
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
