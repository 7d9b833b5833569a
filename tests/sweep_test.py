#!/usr/bin/env python3
"""Tests of tools/sweep: its statistics on fixed samples, and small sweeps of
the real program (or of tests/fake_ffnn.py where a failure is staged).

  sweep_test.py SWEEP PROGRAM STUB WORK_DIR [unittest arguments, e.g. a class name]
"""
import csv
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

SWEEP, PROGRAM, STUB, WORK = sys.argv[1:5]
# The real program, at a few epochs per stage with a small loss sample: a run takes milliseconds.
SHORT = ["--set", "delta-iterations=5", "--set", "mean-n=100"]


def load_sweep():
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    loader = importlib.machinery.SourceFileLoader("sweep", SWEEP)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("sweep", loader))
    loader.exec_module(module)
    return module


sweep = load_sweep()


def run_sweep(*args, env=None):
    return subprocess.run([sys.executable, SWEEP, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})), timeout=120)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def fresh(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    return path


def processes_mentioning(text):
    """Pids of the processes whose command line contains TEXT."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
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
            self.assertIn("rule=2 (median of 2)", f.read())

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

    def test_invalid_value_fails_in_every_table(self):
        out = fresh("invalid")
        done = run_sweep("run", out, "--grid", "rule=1,7", "--seeds", "1-1", "--program", PROGRAM, *SHORT)
        self.assertEqual(done.returncode, 1, done.stderr)
        rows = read_csv(os.path.join(out, "results.csv"))
        self.assertEqual([r["status"] for r in rows], ["ok", "failed"])
        self.assertTrue(rows[1]["error"].startswith("exit status 2: "), rows[1]["error"])
        self.assertIn("--rule", rows[1]["error"])
        self.assertEqual(rows[1]["rule"], "7")
        configs = read_csv(os.path.join(out, "summary.csv"))
        self.assertEqual([(c["runs"], c["failures"]) for c in configs], [("1", "0"), ("1", "1")])
        self.assertEqual(configs[1]["best_loss_median"], "")
        with open(os.path.join(out, "summary.md")) as f:
            self.assertIn("| rule=7 | 1 | exit status 2: ", f.read())

    @staticmethod
    def run_stamps(out):
        stamps = {}
        for folder, _, files in os.walk(os.path.join(out, "runs")):
            for name in files:
                path = os.path.join(folder, name)
                stamps[path] = os.stat(path).st_mtime_ns
        return stamps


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
        args = [SWEEP, "run", out, "--grid", "rule=0,1,2", "--seeds", "1-4", "--jobs", "2", "--program", STUB]
        sweep_process = subprocess.Popen([sys.executable, *args], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                         env=dict(os.environ, FAKE_FFNN_SLEEP="0.4"))
        deadline = time.monotonic() + 60
        while self.complete(out) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        sweep_process.send_signal(signal.SIGINT)
        stderr = sweep_process.communicate(timeout=30)[1]
        self.assertEqual(sweep_process.returncode, 130, stderr)
        self.assertIn("interrupted", stderr)
        complete = self.complete(out)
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

    @staticmethod
    def complete(out):
        count = 0
        for folder, _, files in os.walk(os.path.join(out, "runs")):
            if "run.json" in files:
                count += 1
        return count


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


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
