#!/usr/bin/python3
"""Tests of tools/study: the profile and target arithmetic on hand values, a
tiny study (two problems, two rules, two studies each, four trials in two
rounds, two tuning and three final seeds) through the program, its
determinism, resumption and refusals, staged failures and divergences
(tests/fake_study_ffnn.py), the definition's options (objective, targets, a
study.json of the first format), and the page in headless Chromium.

  study_test.py STUDY PROGRAM FAKE WORK_DIR [unittest arguments, e.g. a class name]

PROGRAM is used for the tiny study when it has the study's options (--target,
--dry-run); otherwise the fake stands in for it. The rules and their search
spaces come from PROGRAM's --list-settings, which the fake lists too.
"""
import csv
import hashlib
import html
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import folder_moves

STUDY, PROGRAM, FAKE, WORK = sys.argv[1:5]
sys.dont_write_bytecode = True
try:
    import optuna
except ImportError:
    print("no Optuna for this python3 (Debian: apt-get install python3-optuna): skipped")
    sys.exit(77)
del optuna  # only its presence is checked here; the tests take the study's own (rounds.optuna_module)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(STUDY))))
from ffnnlab.study import profiles  # noqa: E402
from ffnnlab.study import runs as study_runs  # noqa: E402
from ffnnlab.study.definition import default_space, study_name  # noqa: E402

os.environ["FAKE_STUDY_PROGRAM"] = PROGRAM
SETTINGS = json.loads(subprocess.run([PROGRAM, "--list-settings"], capture_output=True, check=True,
                                     stdin=subprocess.DEVNULL).stdout)
RULES = [c["value"] for c in next(s for s in SETTINGS if s["name"] == "rule")["choices"]]


def ranges(rule):
    """The coefficients a rule searches by default, with their ranges, as the program lists them."""
    choice = next(c for c in next(s for s in SETTINGS if s["name"] == "rule")["choices"] if c["value"] == rule)
    return choice["coefficients"]


def coefficients(rule):
    """The names a rule searches by default."""
    return [c["name"] for c in ranges(rule)]

SHORT = ["--set", "delta-iterations=10", "--set", "stages=5", "--set", "mean-n=100"]


def program_has_study_options(program):
    done = subprocess.run([program, "--dry-run", "--target", "sine", "--rule", str(RULES[-1])],
                          capture_output=True,
                          stdin=subprocess.DEVNULL)
    return done.returncode == 0


TINY_PROGRAM = PROGRAM if program_has_study_options(PROGRAM) else FAKE
TINY = ["--problems", "parabola,sine", "--rules", "0,3", "--trials", "4", "--round", "2",
        "--tuning-seeds", "1-2", "--final-seeds", "11-13", "--studies", "2", *SHORT]
# The tiny study's runs: 8 studies x 4 trials x 2 seeds, 8 x 3 tuned, 4 x 3 default.
TINY_RUNS = 100


def run_study(*args, env=None, program=None):
    return subprocess.run([STUDY, *args, "--program", program or TINY_PROGRAM], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})), timeout=300)


def read_csv(path, drop=("wall_seconds",)):
    with open(path, newline="") as f:
        return [{k: v for k, v in row.items() if k not in drop} for row in csv.DictReader(f)]


def fresh(name):
    path = os.path.join(WORK, name)
    if os.path.islink(path):
        os.remove(path)
    shutil.rmtree(path, ignore_errors=True)
    return path


def defaults(rule):
    """{name: the program's default} of the settings a rule searches by default."""
    return {s["name"]: float(s["default"]) for s in SETTINGS if s["name"] in coefficients(rule)}


def points(trials, problem, rule, study):
    """The points of the trials of one study past trial 0, in order."""
    return [tuple(t[n] for n in coefficients(int(rule))) for t in trials
            if (t["problem"], t["rule"], t["study"]) == (problem, rule, study) and t["trial"] != "0"]


def wait_for(condition, what, seconds=120):
    """Waits until CONDITION() holds (a state of the study, not a time)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {seconds} s for {what}")
        time.sleep(0.02)


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def run_records(out):
    """{run folder: run.json's text} of every run of a study."""
    records = {}
    for root, _, files in os.walk(os.path.join(out, "runs")):
        if "run.json" in files:
            with open(os.path.join(root, "run.json")) as f:
                records[root] = f.read()
    return records


class Arithmetic(unittest.TestCase):
    def test_ratios_profiles_and_scores(self):
        measure = {"a": {0: 2.0, 1: 1.0}, "b": {0: 1.0, 1: math.inf}, "c": {0: 3.0, 1: 0.5}}
        result = profiles.profiles(measure)
        self.assertEqual(result[0]["ratios"], [2.0, 1.0, 6.0])
        self.assertEqual(result[1]["ratios"], [1.0, math.inf, 1.0])
        self.assertAlmostEqual(result[0]["score"], (2 / 3 + 1 + 0) / 3)
        self.assertAlmostEqual(result[1]["score"], 2 / 3)
        self.assertEqual(profiles.profile_share([2.0, 1.0, 6.0], 2.0), 2 / 3)
        self.assertEqual(profiles.profile_share([2.0, 1.0, 6.0], 1.99), 1 / 3)
        self.assertEqual(profiles.profile_curve([2.0, 1.0, 6.0]),
                         [(1.0, 1 / 3), (2.0, 1 / 3), (2.0, 2 / 3), (4.0, 2 / 3)])
        # A best of 0 (a target reached at stage 0), and no finite value at all.
        self.assertEqual(profiles.ratios_to_best({0: 0, 1: 10}), {0: 1.0, 1: math.inf})
        self.assertEqual(profiles.ratios_to_best({0: math.inf, 1: math.inf}), {0: math.inf, 1: math.inf})

    def test_targets_and_epochs_to_target(self):
        self.assertEqual(profiles.target_loss([0.004, None, math.inf, 0.002]), 0.004)
        self.assertIsNone(profiles.target_loss([None, math.inf]))
        cases = [([0.5, None, 0.3, 0.2, 0.1], 10, 0.2, 30),   # at the target counts
                 ([0.5, None, 0.3, 0.2, 0.1], 10, 0.05, None),  # never
                 ([0.1, 0.05], 7, 0.2, 0),                      # stage 0
                 ([0.5, 0.1, 0.3], 10, 0.15, 10),               # the best so far
                 ([None, None], 10, 0.2, None), ([0.1], 10, None, None)]
        for losses, delta, target, expected in cases:
            self.assertEqual(profiles.epochs_to_target(losses, delta, target), expected, (losses, target))

    def test_quantiles_with_never(self):
        self.assertEqual(profiles.median([1.0, 2.0, math.inf]), 2.0)
        self.assertEqual(profiles.median([1.0, 2.0, 3.0, math.inf]), 2.5)
        self.assertEqual(profiles.median([1.0, math.inf, math.inf]), math.inf)
        self.assertEqual(profiles.quantile([1.0, 2.0, 3.0, 4.0, 5.0], 0.25), 2.0)


class Asks(unittest.TestCase):
    """Trials a hard stop left half asked are completed from their own sampler."""

    def test_partial_and_queued_trials_are_completed(self):
        from ffnnlab.study import rounds
        optuna = rounds.optuna_module()
        rule = max(RULES, key=lambda r: len(coefficients(r)))
        name = f"sine-rule-{rule}"
        space = default_space(SETTINGS, rule)
        point = {s["name"]: float(s["default"]) for s in SETTINGS if s["name"] in coefficients(rule)}
        # A study of the first format (no default point), and one whose trial 0 is the default.
        for sampler, defaults in (("tpe", None), ("qmc", None), ("qmc", {str(rule): point})):
            definition = {"sampler": sampler, "study_seed": 5, "defaults": defaults}
            clean = optuna.create_study()
            rounds.ask_round(optuna, clean, definition, name, space, range(0, 2), rule)
            stopped = optuna.create_study()
            if sampler == "qmc":  # queued, never asked
                stopped.enqueue_trial(point if defaults else rounds.sobol_params(definition, name, space, 0))
            else:  # asked, stopped after its first setting
                rounds.use_sampler(optuna, stopped, definition, name, 0)
                first = space[0]
                stopped.ask().suggest_float(first["name"], first["low"], first["high"], log=first["log"])
            rounds.ask_round(optuna, stopped, definition, name, space, range(0, 2), rule)
            trials = stopped.get_trials()
            self.assertEqual([t.number for t in trials], [0, 1])
            self.assertEqual([sorted(t.params) for t in trials], [sorted(coefficients(rule))] * 2, sampler)
            self.assertEqual([t.state.name for t in trials], ["RUNNING"] * 2)
            # Trial 1 sees the same (no) told trials as in the study that was not stopped.
            self.assertEqual(trials[1].params, clean.get_trials()[1].params, sampler)
            if sampler == "qmc":
                self.assertEqual(trials[0].params, clean.get_trials()[0].params)
            self.assertEqual(clean.get_trials()[0].params == point, defaults is not None)


class TinyStudy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = fresh("tiny")
        cls.first = run_study("run", cls.out, *TINY, "--jobs", "1")

    def test_tables(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        self.assertRegex(self.first.stderr.splitlines()[0],
                         r"^study: 8 studies \(2 problems x 2 rules x 2 studies\), 4 trials each in 2 rounds "
                         r"of up to 2; 2 tuning seeds, 3 final seeds; 100 runs, 0 complete already; one run takes")
        trials = read_csv(os.path.join(self.out, "trials.csv"))
        searched = list(dict.fromkeys(coefficients(0) + coefficients(3)))
        self.assertEqual(list(trials[0]), ["problem", "rule", "study", "trial", "round", *searched, "objective",
                                           "status", "best_loss_seed_1", "best_loss_seed_2", "epochs"])
        # Each trial trained its two tuning seeds' 5 stages of 10 epochs.
        self.assertEqual({t["epochs"] for t in trials}, {"100"})
        keys = [(p, r, s) for p in ("parabola", "sine") for r in ("0", "3") for s in ("1", "2")]
        self.assertEqual([(t["problem"], t["rule"], t["study"], t["trial"], t["round"]) for t in trials],
                         [(*k, str(n), str(n // 2 + 1)) for k in keys for n in range(4)])
        # Trial 0 of every study is the rule's default point.
        for t in trials:
            if t["trial"] == "0":
                self.assertEqual({n: float(t[n]) for n in coefficients(int(t["rule"]))}, defaults(int(t["rule"])))
        # Every study draws its own points: not the same as another (problem, rule) or another study.
        for r in ("0", "3"):
            drawn = [points(trials, p, r, s) for p in ("parabola", "sine") for s in ("1", "2")]
            for i, a in enumerate(drawn):
                for b in drawn[i + 1:]:
                    self.assertTrue(set(a).isdisjoint(b), (r, drawn))
        for t in trials:
            self.assertTrue(1e-4 <= float(t["eta"]) <= 1, t)
            for n in searched:
                self.assertEqual(t[n] == "", n not in coefficients(int(t["rule"])), (n, t))
            if t["status"] == "ok":
                self.assertTrue(math.isclose(float(t["objective"]), (float(t["best_loss_seed_1"])
                                                                     + float(t["best_loss_seed_2"])) / 2,
                                             rel_tol=1e-12), t)
        final = read_csv(os.path.join(self.out, "final.csv"))
        self.assertEqual(list(final[0])[:11], ["problem", "rule", "study", "kind", "seed", "best_loss", "table_loss",
                                               "first_stage_loss", "last_stage_loss", "epochs_to_target", "status"])
        # Each study's tuned runs and the rule's defaults, listed under every study.
        self.assertEqual(len(final), 8 * 2 * 3)
        for k in keys:
            rows = {(f["kind"], f["seed"]): f for f in final if (f["problem"], f["rule"], f["study"]) == k}
            self.assertEqual(sorted(rows), [(kind, s) for kind in ("default", "tuned") for s in ("11", "12", "13")])
            if k[2] == "2":
                for s in ("11", "12", "13"):
                    twin = next(f for f in final if (f["problem"], f["rule"], f["study"], f["kind"], f["seed"])
                                == (*k[:2], "1", "default", s))
                    self.assertEqual(rows[("default", s)], dict(twin, study="2"))
        # The stage losses as a sweep's results.csv has them: the last stage's own loss, not the best so far.
        for f in final:
            folder = [f["kind"]] if f["kind"] == "default" or f["study"] == "1" else [f"study-{f['study']}", f["kind"]]
            with open(os.path.join(self.out, "runs", f["problem"], f"rule-{f['rule']}", *folder,
                                   f"seed-{f['seed']}", "summary.json")) as file:
                summary = json.load(file)
            self.assertEqual([float(f[k]) for k in ("table_loss", "first_stage_loss", "last_stage_loss")],
                             [summary["table_loss"], summary["stage_best_losses"][0],
                              summary["last_stage_losses"][0]], f)
        self.assertTrue(any(f["last_stage_loss"] != f["best_loss"] for f in final),
                        "no run whose loss rose at the end")
        summary = read_csv(os.path.join(self.out, "summary.csv"))
        self.assertEqual([(s["problem"], s["rule"], s["kind"]) for s in summary],
                         [(p, r, k) for p in ("parabola", "sine") for r in ("0", "3") for k in ("tuned", "default")])
        # The tuned settings are the best trial's; the target is twice the best tuned median.
        for p in ("parabola", "sine"):
            tuned = [s for s in summary if s["problem"] == p and s["kind"] == "tuned"]
            best = min(float(s["best_loss_median"]) for s in tuned)
            self.assertIn(1.0, [float(s["ratio_to_best_tuned"]) for s in tuned])
            for f in final:
                if f["problem"] == p and f["status"] == "ok" and f["epochs_to_target"]:
                    self.assertLessEqual(float(f["best_loss"]), 2 * best)
        for p, r, s in keys:
            ok = [t for t in trials if (t["problem"], t["rule"], t["study"], t["status"]) == (p, r, s, "ok")]
            chosen = min(ok, key=lambda t: (float(t["objective"]), int(t["trial"])))
            row = next(f for f in final if (f["problem"], f["rule"], f["study"], f["kind"]) == (p, r, s, "tuned"))
            self.assertEqual(float(row["eta"]), float(chosen["eta"]))
            # The default point was a trial, so the tuned objective is at most the default's.
            self.assertLessEqual(float(chosen["objective"]),
                                 float(next(t for t in ok if t["trial"] == "0")["objective"]))
        # The cost of a run: 5 stages of 10 epochs (per network; stage 0 trains none).
        with open(os.path.join(self.out, "runs", "sine", "rule-3", "study-2", "tuned", "seed-12",
                               "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(study_runs.run_epochs(dict(summary, settings=dict(summary["settings"], stages=7))), 7 * 10)
        self.assertEqual(study_runs.run_epochs(summary), 5 * 10)
        self.assertIsNone(study_runs.run_epochs(None))
        cost = read_csv(os.path.join(self.out, "cost.csv"), drop=())
        self.assertEqual([(c["problem"], c["rule"]) for c in cost],
                         [(p, r) for p in ("parabola", "sine") for r in ("0", "3")] + [("all", "all")])
        # 2 studies of 4 trials of 2 runs; each study's 3 tuned final runs and the 3 shared default
        # runs, counted once; the final runs' epochs from their own settings.
        for c in cost[:-1]:
            runs = [f for f in final if (f["problem"], f["rule"]) == (c["problem"], c["rule"])
                    and (f["kind"] == "tuned" or f["study"] == "1")]
            self.assertEqual(int(c["final_epochs"]), sum(int(f["stages"]) * int(f["delta_iterations"]) for f in runs))
            self.assertEqual((c["tuning_runs"], c["tuning_epochs"], c["final_runs"]), ("16", "800", "9"))
        self.assertEqual(int(cost[-1]["tuning_epochs"]), 4 * 800)
        self.assertEqual(int(cost[-1]["final_epochs"]), sum(int(c["final_epochs"]) for c in cost[:-1]))
        scores = read_csv(os.path.join(self.out, "scores.csv"))
        self.assertEqual([(s["rule"], s["measure"]) for s in scores],
                         [(r, m) for r in ("0", "3") for m in ("loss", "epochs")])
        for s in scores:
            self.assertTrue(float(s["score_low"]) <= float(s["score"]) <= float(s["score_high"]), s)
            self.assertTrue(float(s["score_study_low"]) <= float(s["score_study_median"])
                            <= float(s["score_study_high"]), s)
        improvement = read_csv(os.path.join(self.out, "improvement.csv"))
        self.assertEqual([(i["problem"], i["rule_a"], i["rule_b"]) for i in improvement],
                         [("parabola", "0", "3"), ("sine", "0", "3")])
        for name in ("summary.md", "report.html", "study.db", "study.json", "edges.csv"):
            self.assertTrue(os.path.exists(os.path.join(self.out, name)), name)
        for name in ("profile_loss", "profile_epochs", "budget_0", "budget_1", "budget_epochs_0", "final_0",
                     "final_1", "ecdf_0", "ecdf_1", "slice_parabola_rule-0", "slice_sine_rule-3"):
            for ext in ("png", "svg"):
                self.assertGreater(os.path.getsize(os.path.join(self.out, "plots", f"{name}.{ext}")), 0)

    def test_same_trials_at_other_jobs_and_again(self):
        other = fresh("tiny-jobs-all")
        done = run_study("run", other, *TINY, "--jobs", str(os.cpu_count() or 1))
        self.assertEqual(done.returncode, 0, done.stderr)
        for table in ("trials.csv", "final.csv"):
            self.assertEqual(read_csv(os.path.join(self.out, table)), read_csv(os.path.join(other, table)), table)
        before = run_records(self.out)
        again = run_study("run", self.out, *TINY, "--jobs", "3")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"{TINY_RUNS} runs, {TINY_RUNS} complete already", again.stderr)
        self.assertEqual(run_records(self.out), before)

    def test_changed_definition_is_refused(self):
        """Another definition that does not grow this one is refused, naming each field that differs
        with both values, and changes nothing."""
        with open(os.path.join(self.out, "study.json")) as f:
            kept = f.read()
        before = run_records(self.out)
        cases = [({"--round": "3"}, ["round 2 there, 3 here"]),
                 ({"--trials": "3"}, ["trials 4 there, 3 here"]),
                 ({"--final-seeds": "12-14"}, ["final_seeds 11-13 there, 12-14 here"]),
                 ({"--tuning-seeds": "2-3"}, ["tuning_seeds 1-2 there, 2-3 here"]),
                 ({"--round": "3", "--sampler": "random"}, ["round 2 there, 3 here",
                                                           'sampler "tpe" there, "random" here']),
                 ({"mean-n=100": "mean-n=50"}, ['"value":"100"}] there, ', '"value":"50"}] here'])]
        for change, messages in cases:
            args = list(TINY) + ["--sampler", "tpe"]
            for key, value in change.items():  # an option's value, or a token of its own
                args[args.index(key) + key.startswith("--")] = value
            done = run_study("run", self.out, *args)
            self.assertEqual(done.returncode, 2, (change, done.stderr))
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn("holds another study: study.json differs in ", done.stderr)
            for message in messages:
                self.assertIn(message, done.stderr, change)
        with open(os.path.join(self.out, "study.json")) as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(run_records(self.out), before)

    def test_page_in_chromium(self):
        if shutil.which("chromium") is None:
            self.skipTest("chromium not installed")
        page = os.path.join(self.out, "report.html")
        with open(page) as f:
            text = f.read()
        outside = re.findall(r"(?:src|href)\s*=\s*['\"](?!#)[^'\"]*", text)
        self.assertEqual(outside, [], "the page loads nothing from elsewhere")
        screenshot = os.path.join(WORK, "report.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        dom, stderr = chromium_page(page, screenshot)
        # Two problems (their figures, their spread), the profiles (scores, ratios), the resolution, the
        # probability of improvement, the edges, the cost, the trials.
        self.assertEqual(dom.count("<table"), 11, stderr[-2000:])
        # The answer first: the ranking by each score, then the claims and each problem's winner.
        self.assertLess(dom.index('id="answer"'), dom.index("<table"))
        self.assertRegex(dom, r"By final loss \(profile score, 95% interval\): rule \d 1\.000")
        self.assertIn("parabola: rule ", dom)
        # Profiles 2; per problem budget curves 2, final losses, ECDF, a slice plot per rule 2.
        self.assertEqual(dom.count("<svg"), 2 + 2 * 6)
        self.assertIn("Performance profiles", dom)
        self.assertRegex(dom, r"<td>rule 3</td><td>tuned</td><td>study 1: eta=")
        # A contents list whose every link leads to a heading of the page.
        links = re.findall(r'<li><a href="#([^"]+)">', dom)
        self.assertEqual(len(links), 11 + 1, links)  # the eleven tables' sections and the plots
        for target in links:
            self.assertIn(f'id="{target}"', dom)
        # Every plot captioned by what it shows and its problem, never by its file's name.
        captions = re.findall(r"<figcaption>([^<]*)</figcaption>", dom)
        self.assertEqual(len(captions), 2 + 2 * 6)
        for problem in ("parabola", "sine"):
            self.assertIn(f"Budget curves on {problem}: the best objective so far against the trials, per rule",
                          captions)
            self.assertIn(f"Final best losses on {problem}: one point a final run, per rule and kind", captions)
            self.assertIn(f"Slices on {problem}, rule 3: every trial's objective against each searched setting",
                          captions)
        self.assertFalse([c for c in captions if re.search(r"_\d", c)], captions)
        # The plots are shown at their own size on a page 1280 pixels wide, with text of 14 pixels or more.
        for width, size in re.findall(r'<svg[^>]*?width="(\d+)".*?font-size="([\d.]+)"', dom, re.S):
            self.assertLessEqual(int(width), 1280 - 2 * 32, "a plot is shrunk to fit the page")
            self.assertGreaterEqual(float(size), 14)
        self.assertEqual(png_size(screenshot), (1280, 2400))
        # Each problem's plots gathered in a section of its own, collapsed; the profiles open.
        self.assertEqual(re.findall(r'<details id="plots-([a-z]+)">', dom), ["parabola", "sine"])
        self.assertLess(dom.index('id="profile_loss"'), dom.index("<details"))
        # At 1280 pixels, every section open: no table wider than the window, no legend over a graph.
        measured = measure_page(page)
        self.assertEqual(measured["view"], 1280)
        self.assertEqual(measured["page"], 1280, "the page scrolls sideways")
        for table in measured["tables"]:
            self.assertLessEqual(table["right"], measured["view"], table)
            self.assertLessEqual(table["scroll"], table["client"], table)
        self.assertEqual(len(measured["plots"]), 2 + 2 * 6)
        for plot in measured["plots"]:
            self.assertTrue(plot["borders"], plot)
            self.assertEqual(plot["over"], 0, f"a legend entry lies on the graph of {plot['id']}")
        # The budget curves: one legend entry a line, a line a rule and study.
        budget = next(p for p in measured["plots"] if p["id"] == "budget_0")
        self.assertEqual(budget["keys"], 2 * 2)


class Resume(unittest.TestCase):
    def test_stopped_study_resumes_to_the_same_tables(self):
        """Stopped while round 2 goes on: the runs of trial 3 on seed 2 are held
        (with two jobs, the first two of them hold both), the study is stopped
        once both have started, and the resume starts no run that was complete."""
        reference = fresh("resume-reference")
        done = run_study("run", reference, *TINY, "--jobs", "2", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = fresh("resume")
        log, release = os.path.join(WORK, "resume-starts.log"), os.path.join(WORK, "resume-release")
        for path in (log, release):
            if os.path.exists(path):
                os.remove(path)
        proc = subprocess.Popen([STUDY, "run", out, *TINY, "--jobs", "2", "--program", FAKE],
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, FAKE_STUDY_LOG=log, FAKE_STUDY_HOLD=f"trial-3/seed-2:{release}"))

        def started():
            return read_lines(log) if os.path.exists(log) else []
        try:
            wait_for(lambda: sum("/trial-3/seed-2/" in line for line in started()) == 2, "both held runs")
            proc.send_signal(signal.SIGTERM)
            rest = proc.stderr.read()
        finally:
            proc.stderr.close()
            status = proc.wait()
            open(release, "w").close()
        self.assertEqual(status, 130, rest)
        self.assertIn("interrupted", rest)
        complete = set(run_records(out))
        # Round 1 (8 studies x 2 trials x 2 seeds) and, of round 2, the three runs
        # before the held one of each of the first two studies.
        self.assertEqual(len(complete), 32 + 2 * 3)
        os.remove(log)
        done = run_study("run", out, *TINY, "--jobs", "2", program=FAKE, env={"FAKE_STUDY_LOG": log})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"{TINY_RUNS} runs, {len(complete)} complete already", done.stderr)
        again = [os.path.dirname(p) for p in started() if p.startswith(out + os.sep)]
        self.assertEqual(len(again), TINY_RUNS - len(complete))
        self.assertEqual(set(again) & complete, set(), "complete runs started again")
        for table in ("trials.csv", "final.csv", "summary.csv"):
            drop = ("wall_seconds", "settings") if table == "summary.csv" else ("wall_seconds",)
            self.assertEqual(read_csv(os.path.join(out, table), drop),
                             read_csv(os.path.join(reference, table), drop), table)


class Kills(unittest.TestCase):
    """The study killed (SIGKILL: nothing of it runs after) in each phase:
    study.db is a whole database Optuna's own API opens, holding the trials
    asked and told up to the kill, and the same command again completes the
    study to the tables of one that was never stopped, leaving no file of the
    save in flight."""

    def test_killed_in_every_phase_resumes_to_the_same_tables(self):
        reference = fresh("kills-reference")
        done = run_study("run", reference, *TINY, "--jobs", "2", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        from ffnnlab.study import rounds
        optuna = rounds.optuna_module()
        # (phase, the run held when the study is killed, the states of a study's trials then)
        cases = [("round 1", "trial-1/seed-2", ["RUNNING"] * 2),
                 ("round 2", "trial-3/seed-2", ["COMPLETE"] * 2 + ["RUNNING"] * 2),
                 ("final runs", "tuned/seed-12", ["COMPLETE"] * 4)]
        for phase, held, states in cases:
            with self.subTest(phase):
                out = fresh("kills")
                log, release = os.path.join(WORK, "kills-starts.log"), os.path.join(WORK, "kills-never")
                if os.path.exists(log):
                    os.remove(log)
                proc = subprocess.Popen([STUDY, "run", out, *TINY, "--jobs", "2", "--program", FAKE],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, FAKE_STUDY_LOG=log, FAKE_STUDY_HOLD=f"{held}:{release}"))
                try:
                    wait_for(lambda: os.path.exists(log) and f"/{held}/" in read_text(log), "the held run")
                finally:
                    proc.kill()
                    proc.wait()
                storage = f"sqlite:///{os.path.join(out, 'study.db')}"
                names = [s.study_name for s in optuna.get_all_study_summaries(storage)]
                self.assertEqual(len(names), 8)
                with open(os.path.join(out, "study.json")) as f:
                    space = json.load(f)["space"]
                for name in names:
                    trials = optuna.load_study(study_name=name, storage=storage).get_trials()
                    self.assertEqual([t.state.name for t in trials], states, name)
                    searched = sorted(e["name"] for e in space[re.search(r"-rule-(\d+)", name).group(1)])
                    self.assertEqual([sorted(t.params) for t in trials], [searched] * len(trials), name)
                done = run_study("run", out, *TINY, "--jobs", "2", program=FAKE)
                self.assertEqual(done.returncode, 0, done.stderr)
                for table in ("trials.csv", "final.csv"):
                    self.assertEqual(read_csv(os.path.join(out, table)), read_csv(os.path.join(reference, table)),
                                     table)
                self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith(".study.db")), [])
                trials = optuna.load_study(study_name=names[0], storage=storage).get_trials()
                self.assertEqual([t.state.name for t in trials], ["COMPLETE"] * 4)


class Samplers(unittest.TestCase):
    def test_each_sampler_repeats_its_trials(self):
        small = ["--problems", "gauss", "--rules", str(RULES[-1]), "--trials", "4", "--round", "3",
                 "--tuning-seeds", "1",
                 "--final-seeds", "2", *SHORT]
        for sampler in ("random", "qmc"):
            tables = []
            for jobs in ("1", "3"):
                out = fresh(f"sampler-{sampler}-{jobs}")
                done = run_study("run", out, *small, "--sampler", sampler, "--jobs", jobs, program=FAKE)
                self.assertEqual(done.returncode, 0, done.stderr)
                tables.append(read_csv(os.path.join(out, "trials.csv")))
            self.assertEqual(tables[0], tables[1], sampler)
            space = ranges(RULES[-1])
            points = [tuple(float(t[c["name"]]) for c in space) for t in tables[0]]
            self.assertEqual(len(set(points)), 4, sampler)
            for point in points:
                for value, c in zip(point, space):
                    self.assertTrue(c["low"] <= value <= c["high"], (sampler, c["name"], points))


    def test_qmc_trials_after_the_default_are_the_sequence_from_its_first_point(self):
        """Trials 1 to 8 are Sobol points 0 to 7, which fall one in each eighth of every range."""
        rule = RULES[-1]
        out = fresh("sampler-qmc-first")
        done = run_study("run", out, "--problems", "gauss", "--rules", str(rule), "--trials", "9", "--round", "9",
                         "--tuning-seeds", "1", "--final-seeds", "2", *SHORT, "--sampler", "qmc", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual([float(trials[0][n]) for n in coefficients(rule)], list(defaults(rule).values()))
        for c in ranges(rule):
            scale = math.log if c["log"] else float
            low, high = scale(c["low"]), scale(c["high"])
            values = [float(t[c["name"]]) for t in trials[1:]]
            cells = sorted(math.floor(8 * (scale(v) - low) / (high - low)) for v in values)
            self.assertEqual(cells, list(range(8)), (c["name"], values))


class Outcomes(unittest.TestCase):
    def test_failed_and_diverged_trials(self):
        out = fresh("outcomes")
        space = os.path.join(WORK, "space.json")
        with open(space, "w") as f:
            json.dump({"0": {"eta": {"low": 1e-3, "high": 1e-1, "log": True}},
                       "3": {"eta": {"low": 0.1, "high": 1.0, "log": True}}}, f)
        done = run_study("run", out, *TINY, "--space", space, "--sampler", "random", program=FAKE,
                         env={"FAKE_STUDY_FAIL": "0:2"})
        self.assertEqual(done.returncode, 1, done.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual(list(trials[0])[5:7], ["eta", "objective"])
        for t in trials:
            if t["rule"] == "0":
                # Seed 2 fails in every trial of rule 0: failed, no objective, seed 1's loss kept.
                self.assertEqual((t["status"], t["objective"], t["best_loss_seed_2"]), ("failed", "", ""), t)
                self.assertNotEqual(t["best_loss_seed_1"], "")
            elif float(t["eta"]) > 0.3:  # the fake diverges there
                self.assertEqual((t["status"], t["objective"], t["best_loss_seed_1"]), ("diverged", "inf", "inf"))
            else:
                self.assertEqual(t["status"], "ok")
        statuses = {t["status"] for t in trials if t["rule"] == "3"}
        self.assertEqual(statuses, {"ok", "diverged"}, "the random sampler's draws should give both")
        final = read_csv(os.path.join(out, "final.csv"))
        rule0 = [f for f in final if f["rule"] == "0"]
        self.assertEqual({f["status"] for f in rule0 if f["kind"] == "tuned"}, {"no tuned settings"})
        self.assertEqual({f["status"] for f in rule0 if f["kind"] == "default"}, {"ok"})


    def test_a_failed_run_fails_its_trial_and_no_finite_trial_gives_no_tuned_settings(self):
        """Every eta of the space diverges (the fake: above 0.3), the default point
        (clipped into it) too; rule 3's seed 2 fails, next to seed 1's divergence."""
        out = fresh("outcomes-none-finite")
        space = os.path.join(WORK, "space-diverging.json")
        with open(space, "w") as f:
            json.dump({r: {"eta": {"low": 0.4, "high": 1.0, "log": True}} for r in ("0", "3")}, f)
        done = run_study("run", out, "--problems", "sine", "--rules", "0,3", "--trials", "2", "--tuning-seeds", "1-2",
                         "--final-seeds", "3", "--space", space, *SHORT, program=FAKE, env={"FAKE_STUDY_FAIL": "3:2"})
        self.assertEqual(done.returncode, 1, done.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual([(t["rule"], t["status"], t["objective"]) for t in trials],
                         [("0", "diverged", "inf")] * 2 + [("3", "failed", "")] * 2)
        final = read_csv(os.path.join(out, "final.csv"))
        self.assertEqual([(f["rule"], f["kind"], f["status"]) for f in final],
                         [(r, k, "ok" if k == "default" else "no tuned settings")
                          for r in ("0", "3") for k in ("tuned", "default")])
        # Finished all the same: its configurations and a comparison can be had.
        done = subprocess.run([STUDY, "configs", out], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([line.partition(":")[0] for line in done.stdout.splitlines()],
                         ["# sine-rule0-tuned", "sine-rule0-default", "# sine-rule3-tuned", "sine-rule3-default"])
        compared = fresh("outcomes-compared")
        done = subprocess.run([STUDY, "compare", out, out, "--out", compared], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([(r["rule"], r["kind"], r["settings_a"]) for r in
                          read_csv(os.path.join(compared, "compare.csv"))][::2],
                         [("0", "tuned", "(no trial succeeded)"), ("3", "tuned", "(no trial succeeded)")])


class Edges(unittest.TestCase):
    def test_a_space_narrowed_below_the_best_value_gives_an_edge(self):
        """The fake's rule 0 is best at eta = 0.05: in [1e-3, 1e-2] the search pushes against the top."""
        out = fresh("edges")
        space = os.path.join(WORK, "space-narrow.json")
        with open(space, "w") as f:
            json.dump({"0": {"eta": {"low": 1e-3, "high": 1e-2, "log": True}}}, f)
        done = run_study("run", out, "--problems", "sine", "--rules", "0", "--trials", "32", "--round", "32",
                         "--sampler", "qmc", "--tuning-seeds", "1", "--final-seeds", "2", "--space", space, *SHORT,
                         "--jobs", "4", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        edges = read_csv(os.path.join(out, "edges.csv"))
        self.assertEqual([(e["problem"], e["rule"], e["setting"], e["low"], e["high"]) for e in edges],
                         [("sine", "0", "eta", "0.001", "0.01")])
        self.assertGreaterEqual(float(edges[0]["position"]), 0.95)
        self.assertAlmostEqual(float(edges[0]["position"]), math.log(float(edges[0]["value"]) / 1e-3) / math.log(10))
        with open(os.path.join(out, "summary.md")) as f:
            self.assertRegex(f.read(), r"sine, rule 0: eta = 0\.0\d+ lies at the upper edge of \[0\.001, 0\.01\]: "
                                       r"widen the space")


class NewRule(unittest.TestCase):
    def test_a_rule_the_program_adds_is_tuned(self):
        """A rule one past the program's last (the fake's), reading eta and mu, with no change to the study."""
        new = str(RULES[-1] + 1)
        out = fresh("new-rule")
        done = run_study("run", out, "--problems", "sine", "--rules", f"0,{new}", "--trials", "2",
                         "--tuning-seeds", "1", "--final-seeds", "2", *SHORT, program=FAKE,
                         env={"FAKE_STUDY_NEW_RULE": "1"})
        self.assertEqual(done.returncode, 0, done.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual(list(trials[0])[5:8], ["eta", "mu", "objective"])
        self.assertEqual([(t["rule"], t["mu"] != "", t["status"]) for t in trials],
                         [("0", False, "ok")] * 2 + [(new, True, "ok")] * 2)
        final = read_csv(os.path.join(out, "final.csv"))
        self.assertEqual({(f["rule"], f["kind"], f["status"]) for f in final},
                         {(r, k, "ok") for r in ("0", new) for k in ("tuned", "default")})


class UserProblems(unittest.TestCase):
    """A study on a formula and a data file through the real program: the
    labels name the folders and rows, the targets reach the runs, the data
    file's hash is part of the definition, and the study resumes and grows."""

    def test_formula_and_data_problems(self):
        out = fresh("user-problems")
        os.makedirs(out + "-files", exist_ok=True)
        data = os.path.join(out + "-files", "points.txt")
        with open(data, "w") as f:
            f.write("# x y\n" + "".join(f"{i / 49!r} {(i / 49) ** 3!r}\n" for i in range(50)))
        with open(os.path.join(out + "-files", "targets.json"), "w") as f:
            json.dump({"cube": 0.05, "kink": 0.05}, f)
        problems = "cube=data:" + data + ",kink=formula:max(x, 1 - x)"
        args = ["run", out, "--problems", problems, "--rules", "0", "--tuning-seeds", "1-2",
                "--final-seeds", "11-12", *SHORT]
        done = run_study(*args, "--trials", "2", program=PROGRAM)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "runs"))), ["cube", "kink"])
        with open(os.path.join(out, "study.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["problems"], ["cube", "kink"])
        self.assertEqual(kept["problem_targets"]["kink"], {"target": "formula:max(x, 1 - x)"})
        self.assertEqual(len(kept["problem_targets"]["cube"]["sha256"]), 64)
        summary = os.path.join(out, "runs", "kink", "rule-0", "default", "seed-11", "summary.json")
        with open(summary) as f:
            self.assertEqual(json.load(f)["settings"]["target"], "formula:max(x, 1 - x)")
        self.assertEqual({r["problem"] for r in read_csv(os.path.join(out, "final.csv"))}, {"cube", "kink"})
        # The same command resumes with nothing to run; more trials grow it.
        again = run_study(*args, "--trials", "2", program=PROGRAM)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("complete already", again.stderr)
        grown = run_study(*args, "--trials", "3", program=PROGRAM)
        self.assertEqual(grown.returncode, 0, grown.stderr)
        self.assertIn("trials 2 -> 3", grown.stderr)
        # Fixed targets by label.
        targeted = run_study("run", fresh("user-problems-targets"), "--problems", problems, "--rules", "0",
                             "--tuning-seeds", "1", "--final-seeds", "11", "--trials", "1", *SHORT,
                             "--targets", os.path.join(out + "-files", "targets.json"), program=PROGRAM)
        self.assertEqual(targeted.returncode, 0, targeted.stderr)
        # A changed data file is another definition.
        with open(data, "a") as f:
            f.write("2 8\n")
        changed = run_study(*args, "--trials", "3", program=PROGRAM)
        self.assertEqual(changed.returncode, 2)
        self.assertIn("problem_targets.cube.sha256", changed.stderr)
        # A Slurm task of the study finds the changed file and fails, not started, rather than train on it.
        os.makedirs(os.path.join(out, "slurm"), exist_ok=True)
        with open(os.path.join(out, "slurm", "runs.json"), "w") as f:
            options = [["target", "data:" + data], ["rule", "0"]] + [[o["name"], o["value"]] for o in kept["set"]]
            json.dump({"t": {"problem": "cube", "rule": 0, "study": 1, "part": "default", "seed": 11,
                             "options": options}}, f)
        tasks = os.path.join(out + "-files", "tasks.txt")
        with open(tasks, "w") as f:
            f.write("t\n")
        summary = os.path.join(out, "runs", "cube", "rule-0", "default", "seed-11", "summary.json")
        before = os.stat(summary).st_mtime_ns
        task = subprocess.run([STUDY, "run-one", out, "0", "--tasks", tasks], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(task.returncode, 2, task.stderr)
        self.assertIn(f"{data} has changed since the definition was made", task.stderr)
        with open(os.path.join(os.path.dirname(summary), "run.json")) as f:
            record = json.load(f)
        self.assertEqual(record["status"], "failed")
        self.assertTrue(record["error"].startswith("not started: "), record["error"])
        self.assertEqual(os.stat(summary).st_mtime_ns, before)
        # study.json's problem_targets are checked as every key is.
        path = os.path.join(out, "study.json")
        with open(path) as f:
            kept = json.load(f)
        kept["problem_targets"]["nobody"] = {"target": "formula:x"}
        with open(path, "w") as f:
            json.dump(kept, f)
        tampered = subprocess.run([STUDY, "report", out], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  timeout=300)
        self.assertEqual(tampered.returncode, 2, tampered.stderr)
        self.assertIn("problem_targets: expected", tampered.stderr)

    def test_bad_problems_are_refused(self):
        for problems, says in (("parabola,bad/label=formula:x", "is not a folder name"),
                               ("parabolaa", "not a built-in target of the program (parabola, sine"),
                               ("a=formula:x,a=formula:x + 1", "the label a is given twice"),
                               ("a=data:/nonexistent/points.txt", "No such file"),
                               ("a=formula:sinn(x)", "unknown function 'sinn'")):
            out = fresh("user-problems-bad")
            done = run_study("run", out, "--problems", problems, "--rules", "0", "--trials", "1",
                             "--tuning-seeds", "1", "--final-seeds", "11", *SHORT, program=PROGRAM)
            self.assertEqual(done.returncode, 2, problems)
            self.assertIn(says, done.stderr)
            self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
            self.assertFalse(os.path.exists(out))


def pruned_args(pruner, *extra, problems="parabola,sine", stages="9"):
    """A tiny pruned study through the fake: stages 9, rungs 1, 3, 9 (F = 3),
    rules 0 and 3, two tuning seeds; no trial diverges."""
    args = ["--pruner", pruner, "--min-stages", "1"] if pruner != "none" else []
    return args + ["--problems", problems, "--rules", "0,3", "--tuning-seeds", "1-2", "--final-seeds", "11",
            "--set", "delta-iterations=10", "--set", f"stages={stages}", "--set", "mean-n=100",
            "--space", PRUNED_SPACE, "--sampler", "random", *extra]


def pruned_study(out, pruner, *extra, jobs="1", env=None, **options):
    return run_study("run", out, *pruned_args(pruner, *extra, **options), "--jobs", jobs, program=FAKE, env=env)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def read_text(path):
    with open(path) as f:
        return f.read()


PRUNED_SPACE = os.path.join(WORK, "pruned-space.json")


def rung_table(out):
    """[(problem, rule, trial, status, rung, pruned)] of a study's trials.csv."""
    return [(t["problem"], t["rule"], int(t["trial"]), t["status"], t.get("rung"), t.get("pruned"))
            for t in read_csv(os.path.join(out, "trials.csv"))]


def write_pruned_space():
    os.makedirs(WORK, exist_ok=True)
    with open(PRUNED_SPACE, "w") as f:
        json.dump({"0": {"eta": {"low": 1e-3, "high": 0.2, "log": True}},
                   "3": {"eta": {"low": 1e-4, "high": 0.2, "log": True}, "mu": {"low": 0, "high": 0.9},
                         "rho": {"low": 0, "high": 0.9}}}, f)


class RulePrograms(unittest.TestCase):
    """--rules with a rule program (file:PATH) beside a built-in rule, through
    the real program: its declared params are the space, trial 0 their
    defaults, a trial's values reach the runs by --param; study.json keeps the
    program's path, hash and text; resumed and grown as any study, a changed
    file refused as another study."""

    def test_a_program_studied_beside_a_built_in_rule(self):
        out = fresh("rule-programs")
        folder = fresh("rule-programs-files")
        os.makedirs(folder)
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules", "lion.rule")
        lion = os.path.join(folder, "lion.rule")
        shutil.copy(source, lion)

        def study(trials):
            return subprocess.run([STUDY, "run", out, "--problems", "parabola", "--rules", "0,file:lion.rule",
                                   "--trials", str(trials), "--round", "3", "--tuning-seeds", "1-2",
                                   "--final-seeds", "11-12", *SHORT, "--program", PROGRAM, "--jobs", "3"],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300, cwd=folder)

        done = study(3)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "study.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["rules"], [0, "lion"])
        with open(lion, "rb") as f:
            data = f.read()
        self.assertEqual(kept["rule_programs"]["lion"], {"path": os.path.realpath(lion),
                                                         "sha256": hashlib.sha256(data).hexdigest(),
                                                         "text": data.decode(), "params": ["lr", "b1", "b2", "wd"]})
        self.assertEqual([e["name"] for e in kept["space"]["lion"]], ["lr", "b1", "b2", "wd"])
        self.assertEqual(kept["defaults"]["lion"], {"lr": 0.001, "b1": 0.9, "b2": 0.99, "wd": 0.0})
        runs = os.path.join(out, "runs", "parabola", "rule-lion")

        def params(part):
            with open(os.path.join(runs, part, "seed-1", "summary.json")) as f:
                return json.load(f)["rule_program"]["params"]

        self.assertEqual(params("trial-0"), kept["defaults"]["lion"])
        self.assertNotEqual(params("trial-1"), params("trial-0"))
        with open(os.path.join(out, "summary.md")) as f:
            self.assertIn("| rule lion | tuned |", f.read())
        # Resumed as it is (given whole, and from study.json alone), then grown by trials.
        again = study(3)
        self.assertEqual(again.returncode, 0, again.stderr)
        alone = subprocess.run([STUDY, "run", out, "--jobs", "3"], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=300, cwd=folder)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        grown = study(4)
        self.assertEqual(grown.returncode, 0, grown.stderr)
        self.assertIn("the study grows", grown.stderr)
        self.assertTrue(os.path.isdir(os.path.join(runs, "trial-3")))
        # The file changed: another study, said by its hash.
        with open(lion, "a") as f:
            f.write("# changed\n")
        changed = study(4)
        self.assertEqual(changed.returncode, 2, changed.stderr)
        self.assertIn("rule_programs.lion.sha256", changed.stderr)
        self.assertNotIn("rule_programs.lion.text", changed.stderr)

    def test_a_program_that_reads_a_rules_settings_is_studied_as_that_rule(self):
        # rules/adam.rule reads eta, beta1, beta2 and epsilon and declares no
        # param: it is searched in rule 4's space from rule 4's defaults, the
        # settings given as options, and its trial 0 ends as rule 4's does.
        out = fresh("rule-program-as-rule")
        adam = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules", "adam.rule")
        done = subprocess.run([STUDY, "run", out, "--problems", "parabola", "--rules", "4,file:" + adam,
                               "--trials", "2", "--tuning-seeds", "1-2", "--final-seeds", "11-12", *SHORT,
                               "--program", PROGRAM, "--jobs", "3"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "study.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["space"]["adam"], kept["space"]["4"])
        self.assertEqual(kept["defaults"]["adam"], kept["defaults"]["4"])
        self.assertEqual(kept["rule_programs"]["adam"]["params"], [])
        runs = os.path.join(out, "runs", "parabola")

        def run(rule, part):
            with open(os.path.join(runs, rule, part, "seed-1", "run.json")) as f:
                command = json.load(f)["command"]
            with open(os.path.join(runs, rule, part, "seed-1", "summary.json")) as f:
                return command, json.load(f)["best_loss"]

        command = run("rule-adam", "trial-1")[0]
        self.assertNotIn("--param", command)
        for option in ("--eta", "--beta1", "--beta2", "--epsilon"):
            self.assertIn(option, command)
        self.assertEqual(run("rule-adam", "trial-0")[1], run("rule-4", "trial-0")[1])
        # --space names the settings it reads, not the others.
        for name, status in (("eta", 0), ("mu", 2)):
            spaced = fresh("rule-program-space-" + name)
            space = os.path.join(WORK, f"space-{name}.json")
            with open(space, "w") as f:
                json.dump({"adam": {name: {"low": 0.001, "high": 0.1}}}, f)
            given = subprocess.run([STUDY, "run", spaced, "--problems", "parabola", "--rules", "file:" + adam,
                                    "--space", space, "--trials", "1", "--tuning-seeds", "1",
                                    "--final-seeds", "11", *SHORT, "--program", PROGRAM, "--jobs", "1"],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
            self.assertEqual(given.returncode, status, given.stderr)
            if status:
                self.assertIn("rule adam does not read mu (it reads eta, beta1, beta2, epsilon)", given.stderr)
                self.assertFalse(os.path.exists(spaced))


class Pruned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        write_pruned_space()

    def test_the_plan_counts_the_rungs_stages(self):
        """The time left of a pruned study: its runs at the full stages, a run at K of S stages K/S of one."""
        from ffnnlab.study import pruned

        class Unasked:  # a study with no trial asked yet
            def get_trials(self, deepcopy=False):
                return []
        definition = {"program": FAKE, "problems": ["sine"], "rules": [0], "trials": 9, "round": 9,
                      "tuning_seeds": [1, 2], "final_seeds": [5, 5], "set": [], "space": {"0": []}, "studies": 1,
                      "pruner": "sha", "min_stages": 1, "reduction": 3, "rungs": [1, 3, 9]}
        studies = {("sine", 0, 1): Unasked()}
        # 9 trials at 1 stage, 3 at 3, 1 at 9 on each of 2 seeds: 2 x 27 / 9 = 6 full runs; 2 final runs.
        self.assertEqual(pruned.work_left(WORK, definition, studies), 8)
        self.assertEqual(pruned.run_counts(WORK, definition, studies), (2 * 13 + 2, 0))

    def test_decisions_are_successive_halving_of_the_full_curves(self):
        """One round of 9 asks the same trials pruned or not; the unpruned study's
        curves (median over the seeds of stage_best_losses) give, through
        pruning.successive_halving, the stages each pruned trial reached."""
        sys.path.insert(0, os.path.dirname(os.path.realpath(STUDY)))
        from ffnnlab import pruning
        full, cut = fresh("pruned-none"), fresh("pruned-sha")
        for out, pruner in ((full, "none"), (cut, "sha")):
            done = pruned_study(out, pruner, "--trials", "9", "--round", "9")
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("pruner", read_json(os.path.join(full, "study.json")))
        kept = read_json(os.path.join(cut, "study.json"))
        self.assertEqual({k: kept[k] for k in ("pruner", "min_stages", "reduction", "rungs")},
                         {"pruner": "sha", "min_stages": 1, "reduction": 3, "rungs": [1, 3, 9]})
        unpruned = read_csv(os.path.join(full, "trials.csv"))
        self.assertNotIn("rung", unpruned[0])
        rows = read_csv(os.path.join(cut, "trials.csv"))
        searched = ("eta", "mu", "rho")
        self.assertEqual([[t[n] for n in searched] for t in rows], [[t[n] for n in searched] for t in unpruned])
        for problem in ("parabola", "sine"):
            for rule in ("0", "3"):
                curves = {}
                for n in range(9):
                    summaries = [read_json(os.path.join(full, "runs", problem, f"rule-{rule}", f"trial-{n}",
                                                        f"seed-{s}", "summary.json")) for s in (1, 2)]
                    curves[n] = [profiles.median([s["stage_best_losses"][k] for s in summaries])
                                 for k in range(10)]
                reached = pruning.successive_halving(curves, (1, 3, 9))
                mine = [t for t in rows if (t["problem"], t["rule"]) == (problem, rule)]
                self.assertEqual([(int(t["rung"]), t["pruned"], t["status"]) for t in mine],
                                 [(reached[n], "true" if reached[n] < 9 else "false",
                                   "pruned" if reached[n] < 9 else "ok") for n in range(9)])
                # 9 trials at 1 stage, 3 at 3, 1 at 9 (pruning.plan); the pruned objective is the rung's.
                self.assertEqual(sorted(reached.values()), [1] * 6 + [3] * 2 + [9])
                for t in mine:
                    self.assertEqual(float(t["objective"]), curves[int(t["trial"])][int(t["rung"])], t)
                # A run below the full stages is a run of its own, with --stages set to its rung.
                low = next(int(t["trial"]) for t in mine if t["rung"] == "3")
                record = read_json(os.path.join(cut, "runs", problem, f"rule-{rule}", "rung-3",
                                                f"trial-{low}", "seed-1", "run.json"))
                self.assertEqual(record["command"][record["command"].index("--stages") + 1], "3")
                self.assertEqual(record["command"].count("--stages"), 1)
        # The cost counts the epochs every run trained, pruned or not: per trial the
        # sum over its rungs (pruning.trial_costs), per tuning seed, per network (the
        # final runs, all of 9 stages, give the epochs of a run of k stages).
        cost = {(c["problem"], c["rule"]): c for c in read_csv(os.path.join(cut, "cost.csv"))}
        per_stage = int(cost[("all", "all")]["final_epochs"]) / (int(cost[("all", "all")]["final_runs"]) * 9)
        for (problem, rule), c in cost.items():
            if problem == "all":
                continue
            mine = [t for t in rows if (t["problem"], t["rule"]) == (problem, rule)]
            costs = pruning.trial_costs({int(t["trial"]): int(t["rung"]) for t in mine}, (1, 3, 9), 10)
            self.assertEqual(int(c["tuning_epochs"]), sum(k.epochs for k in costs.values()) * 2 * per_stage / 10)
            self.assertEqual(int(c["tuning_runs"]), 2 * (9 + 3 + 1))
            self.assertEqual([int(t["epochs"]) for t in mine],
                             [costs[int(t["trial"])].epochs * 2 * per_stage / 10 for t in mine])
        # The tuned trial is the best complete one, and it reached the full stages.
        final = read_csv(os.path.join(cut, "final.csv"))
        for row in (f for f in final if f["kind"] == "tuned"):
            mine = [t for t in rows if (t["problem"], t["rule"]) == (row["problem"], row["rule"])]
            chosen = [t for t in mine if float(t["eta"]) == float(row["eta"])]
            self.assertEqual([(t["status"], t["rung"]) for t in chosen], [("ok", "9")])

    def test_a_pruned_trial_is_never_the_tuned_one(self):
        """Optuna gives a pruned trial its last reported value; the study's choice passes it by."""
        from ffnnlab.study import rounds
        optuna = rounds.optuna_module()
        study = optuna.create_study()
        for number, value in enumerate((0.5, 0.1, 0.3)):
            trial = study.ask({"eta": optuna.distributions.FloatDistribution(0.001, 1)})
            trial.report(value, step=3)
            study.tell(trial.number, value if number != 1 else None,
                       state=None if number != 1 else optuna.trial.TrialState.PRUNED)
        self.assertEqual(study.get_trials()[1].value, 0.1)
        views = [(t, [], [], *rounds.trial_view(t, [])) for t in study.get_trials()]
        self.assertEqual(rounds.best_trial(views).number, 2)



    def test_a_trial_diverging_below_the_full_stages_is_diverged_there(self):
        space = os.path.join(WORK, "pruned-diverging.json")
        with open(space, "w") as f:
            json.dump({r: {"eta": {"low": 0.4, "high": 1.0, "log": True}} for r in ("0", "3")}, f)
        out = fresh("pruned-diverging")
        done = pruned_study(out, "sha", "--trials", "3", "--round", "3", "--space", space, problems="sine")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([t[3:] for t in rung_table(out)], [("diverged", "1", "false")] * 6)

    def test_refused_before_anything_is_written(self):
        cases = [(["--min-stages", "3"], "none", "--min-stages needs --pruner sha or hyperband"),
                 (["--reduction", "2"], "none", "--reduction needs --pruner sha or hyperband"),
                 (["--reduction", "1"], "sha", "--reduction 1: expected an integer of at least 2"),
                 (["--min-stages", "9"], "sha", "--min-stages 9: expected 1 to 8 (the study's stages are 9)"),
                 ([], "hyperband", "the study has 1 stage; pruning needs at least 2"),
                 (["--pruner", "asha"], "none", "invalid choice")]
        for extra, pruner, message in cases:
            out = fresh("pruned-usage")
            done = pruned_study(out, pruner, "--trials", "2", *extra, stages="1" if not extra else "9")
            self.assertEqual(done.returncode, 2, (extra, done.stderr))
            self.assertIn(message, done.stderr, extra)
            self.assertFalse(os.path.exists(out), extra)
        # A pruned study is another study than the unpruned one of the same options.
        out = fresh("pruned-other")
        self.assertEqual(pruned_study(out, "none", "--trials", "1").returncode, 0)
        done = pruned_study(out, "sha", "--trials", "1")
        self.assertEqual(done.returncode, 2)
        self.assertIn("study.json differs in pruner", done.stderr)
        # A pruned study does not grow.
        out = fresh("pruned-grow")
        self.assertEqual(pruned_study(out, "sha", "--trials", "1").returncode, 0)
        done = pruned_study(out, "sha", "--trials", "2")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("a pruned study does not grow", done.stderr)


class Interleaving(unittest.TestCase):
    """One study's round held by its slowest run: the other studies go on
    through their rounds and final runs meanwhile (their next round is asked
    as soon as their own round is told), study.db holds each study at its own
    phase, and the study killed there resumes to the tables of the study run
    on one job, running again only what was not complete."""

    def test_other_studies_go_on_while_one_waits(self):
        reference = fresh("interleave-reference")
        done = run_study("run", reference, *TINY, "--jobs", "1", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = fresh("interleave")
        log, release = os.path.join(WORK, "interleave-starts.log"), os.path.join(WORK, "interleave-never")
        if os.path.exists(log):
            os.remove(log)
        # Round 1 of the first study waits for its trial 1 on seed 2; the last study's final runs show.
        held, last = "parabola/rule-0/trial-1/seed-2", "/sine/rule-3/study-2/tuned/seed-13/"
        proc = subprocess.Popen([STUDY, "run", out, *TINY, "--jobs", "3", "--program", FAKE],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, FAKE_STUDY_LOG=log, FAKE_STUDY_HOLD=f"{held}:{release}"))
        try:
            wait_for(lambda: os.path.exists(log) and last in read_text(log), "the last study's final runs")
            wait_for(lambda: os.path.exists(os.path.join(out, "runs", last.strip("/"), "run.json")), "their end")
        finally:
            proc.kill()
            proc.wait()
        started = read_lines(log)
        self.assertEqual([line for line in started if "/parabola/rule-0/trial-2/" in line], [],
                         "the held study's round 2 was asked before its round 1 was told")
        from ffnnlab.study import rounds
        optuna = rounds.optuna_module()
        storage = f"sqlite:///{os.path.join(out, 'study.db')}"
        states = {name: [t.state.name for t in optuna.load_study(study_name=name, storage=storage).get_trials()]
                  for name in (study_name(p, r, s) for p in ("parabola", "sine") for r in (0, 3) for s in (1, 2))}
        self.assertEqual(states.pop(study_name("parabola", 0, 1)), ["RUNNING"] * 2)
        self.assertEqual(states.pop(study_name("sine", 3, 2)), ["COMPLETE"] * 4)
        for name, found in states.items():
            self.assertIn(found, (["RUNNING"] * 2, ["COMPLETE"] * 2 + ["RUNNING"] * 2, ["COMPLETE"] * 4), name)
        complete = set(run_records(out))
        os.remove(log)
        done = run_study("run", out, *TINY, "--jobs", "3", program=FAKE, env={"FAKE_STUDY_LOG": log})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"{TINY_RUNS} runs, {len(complete)} complete already", done.stderr)
        again = {os.path.dirname(p) for p in read_lines(log) if p.startswith(out + os.sep)}
        self.assertEqual(len(again), TINY_RUNS - len(complete))
        self.assertEqual(again & complete, set(), "complete runs started again")
        for table in ("trials.csv", "final.csv"):
            self.assertEqual(read_csv(os.path.join(out, table)), read_csv(os.path.join(reference, table)), table)


class PrunedRepeats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        write_pruned_space()

    def test_same_at_any_jobs_and_after_a_kill(self):
        """Two rounds (the second's sampler sees the first's pruned trials), TPE:
        the same tables at --jobs 1 and 3; a study killed while its second
        round's runs at 3 stages go resumes to them too, without running again
        what it had."""
        tables = ("trials.csv", "final.csv", "summary.csv")
        for pruner in ("sha", "hyperband"):
            extra = ["--trials", "12", "--round", "6", "--sampler", "tpe"]
            outs = [fresh(f"pruned-{pruner}-{jobs}") for jobs in ("1", "3")]
            for out, jobs in zip(outs, ("1", "3")):
                done = pruned_study(out, pruner, *extra, jobs=jobs, problems="parabola")
                self.assertEqual(done.returncode, 0, done.stderr)
            drop = ("wall_seconds", "settings")
            for table in tables:
                self.assertEqual(read_csv(os.path.join(outs[0], table), drop),
                                 read_csv(os.path.join(outs[1], table), drop), (pruner, table))
            statuses = [t[3] for t in rung_table(outs[0])]
            self.assertIn("pruned", statuses)
            self.assertIn("ok", statuses)
        # Killed in round 1 while its runs at 3 stages go: its runs at 1 stage are
        # told already (4 pruned trials a study), two trials a study are running.
        out, reference = fresh("pruned-killed"), os.path.join(WORK, "pruned-sha-1")
        log, release = os.path.join(WORK, "pruned-log"), os.path.join(WORK, "pruned-never")
        if os.path.exists(log):
            os.remove(log)
        proc = subprocess.Popen([STUDY, "run", out, *pruned_args("sha", *extra, problems="parabola"), "--jobs", "3",
                                 "--program", FAKE],
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, FAKE_STUDY_LOG=log, FAKE_STUDY_HOLD=f"rung-3:{release}"))
        lines = []
        for line in proc.stderr:
            lines.append(line)
            if line.startswith("study: round 1/2 at 1 stage:"):
                break
        while not os.path.exists(log) or "/rung-3/" not in read_text(log):
            time.sleep(0.02)  # waits for a held run to have started
        proc.send_signal(signal.SIGTERM)
        rest = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.wait(), 130, "".join(lines) + rest)
        from ffnnlab.study import rounds
        optuna = rounds.optuna_module()
        stopped = optuna.load_study(study_name="parabola-rule-3", storage=f"sqlite:///{os.path.join(out, 'study.db')}")
        self.assertEqual(sorted(t.state.name for t in stopped.get_trials()), ["PRUNED"] * 4 + ["RUNNING"] * 2)
        before = run_records(out)
        os.remove(log)
        done = run_study("run", out, *pruned_args("sha", *extra, problems="parabola"), "--jobs", "2", program=FAKE,
                         env={"FAKE_STUDY_LOG": log})
        self.assertEqual(done.returncode, 0, done.stderr)
        again = [os.path.dirname(p) for p in read_text(log).split() if os.path.dirname(p) in before]
        self.assertEqual(again, [], "complete runs ran again")
        # Once more: every planned run is complete, none goes.
        os.remove(log)
        done = run_study("run", out, *pruned_args("sha", *extra, problems="parabola"), program=FAKE,
                         env={"FAKE_STUDY_LOG": log})
        self.assertEqual(done.returncode, 0, done.stderr)
        total = re.search(r"; (\d+) runs, (\d+) complete already", done.stderr).groups()
        self.assertEqual(total[0], total[1], done.stderr)
        self.assertFalse(os.path.exists(log), "a run went")
        for table in tables:
            self.assertEqual(read_csv(os.path.join(out, table), drop),
                             read_csv(os.path.join(reference, table), drop), table)

class Definitions(unittest.TestCase):
    SMALL = ["--problems", "sine", "--rules", "0,1", "--trials", "3", "--tuning-seeds", "1-3",
             "--final-seeds", "4", "--study-seed", "5"]

    def test_a_first_format_study_goes_on_as_it_began(self):
        """A study.json written before --studies and the default trial: accepted
        by the same command, and its trials are the points that version drew."""
        out = fresh("format-1")
        os.makedirs(out)
        space = {str(r): [{"name": c["name"], "low": float(c["low"]), "high": float(c["high"]), "log": bool(c["log"])}
                          for c in ranges(r)] for r in (0, 1)}
        kept = {"format": 1, "program": os.path.realpath(FAKE), "problems": ["sine"], "rules": [0, 1],
                "trials": 3, "round": 4, "tuning_seeds": [1, 3], "final_seeds": [4, 4], "set": [], "space": space,
                "sampler": "tpe", "study_seed": 5}
        with open(os.path.join(out, "study.json"), "w") as f:
            json.dump(kept, f)
        # Its database as that version made it: one Optuna study per (problem, rule), no trials yet.
        import optuna
        for rule in (0, 1):
            optuna.create_study(storage=f"sqlite:///{os.path.join(out, 'study.db')}",
                                study_name=study_name("sine", rule), direction="minimize")
        done = run_study("run", out, *self.SMALL, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Kept as it was, with the identity of its database recorded on its first run (and the
        # values a first-format study is read with written out beside it).
        with open(os.path.join(out, "study.json")) as f:
            recorded = json.load(f)
        self.assertEqual(recorded.pop("database")["studies"], [study_name("sine", r) for r in (0, 1)])
        self.assertEqual({k: recorded[k] for k in kept}, kept)
        self.assertEqual({k: recorded[k] for k in recorded if k not in kept},
                         {"studies": 1, "objective": "median", "targets": None, "defaults": None})
        trials = read_csv(os.path.join(out, "trials.csv"))
        if (coefficients(0), coefficients(1)) == (["eta"], ["eta", "mu"]):
            # As the study drew them before the default point became trial 0.
            self.assertEqual([(t["eta"], t["mu"]) for t in trials],
                             [("0.00023744121379710574", ""), ("0.00014289117398907147", ""),
                              ("0.02507229169775696", ""), ("0.0023523823138941425", "0.06258132912936615"),
                              ("0.007824889729647852", "0.34395404468112356"),
                              ("0.08075310997656213", "0.357440738276437")])
        self.assertNotEqual(float(trials[0]["eta"]), defaults(0)["eta"])

    def test_objective_is_recorded_and_used(self):
        for objective, pick in (("mean", lambda v: sum(v) / 3), ("max", max), ("median", lambda v: sorted(v)[1])):
            out = fresh(f"objective-{objective}")
            extra = [] if objective == "median" else ["--objective", objective]
            done = run_study("run", out, *self.SMALL, *extra, program=FAKE)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "study.json")) as f:
                self.assertEqual(json.load(f)["objective"], objective)
            for t in read_csv(os.path.join(out, "trials.csv")):
                losses = [float(t[f"best_loss_seed_{s}"]) for s in (1, 2, 3)]
                self.assertTrue(math.isclose(float(t["objective"]), pick(losses), rel_tol=1e-12), (objective, t))

    def test_targets_are_recorded(self):
        path = os.path.join(WORK, "targets.json")
        with open(path, "w") as f:
            f.write('{"sine": 2e-4, "gauss": 1}')
        out = fresh("targets")
        done = run_study("run", out, *self.SMALL, "--targets", path, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "study.json")) as f:
            self.assertEqual(json.load(f)["targets"], {"sine": 2e-4})
        # From a finished study: its study.json's targets, else its summary.csv's.
        later = fresh("targets-later")
        done = run_study("run", later, *self.SMALL, "--targets-from", out, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"targets from {out}/study.json", done.stderr)
        older = fresh("targets-older")
        os.makedirs(older)
        with open(os.path.join(older, "summary.csv"), "w") as f:
            f.write("problem,rule,kind,target\nsine,0,tuned,3e-05\nsine,0,default,3e-05\nabs,0,tuned,\n")
        again = fresh("targets-again")
        done = run_study("run", again, *self.SMALL, "--targets-from", older, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"targets from {older}/summary.csv", done.stderr)
        for folder, target in ((later, 2e-4), (again, 3e-5)):
            with open(os.path.join(folder, "study.json")) as f:
                self.assertEqual(json.load(f)["targets"], {"sine": target})
        relative = fresh("targets-relative")
        done = run_study("run", relative, *self.SMALL, program=FAKE)
        with open(os.path.join(relative, "study.json")) as f:
            self.assertIsNone(json.load(f)["targets"])
        # Fixed targets are part of the definition.
        done = run_study("run", later, *self.SMALL, program=FAKE)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("holds another study", done.stderr)


class DefinitionFile(unittest.TestCase):
    """run --definition FILE, definition OUT, run OUT alone."""

    FILE = """program = "%s"
problems = ["sine"]
rules = [0, 1]
trials = 3
tuning-seeds = "1-2"
final-seeds = "4"
study-seed = 5
set = ["stages=5"]
targets = {sine = 2e-4}
"""

    def study(self, *args):
        return subprocess.run([STUDY, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)

    def test_round_trip_gives_the_same_study(self):
        first, second = fresh("definition-first"), fresh("definition-second")
        path = os.path.join(WORK, "first.toml")
        with open(path, "w") as f:
            f.write(self.FILE % os.path.abspath(FAKE))
        # An option on the command line wins over the file's.
        done = self.study("run", first, "--definition", path, "--trials", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        written = self.study("definition", first)
        self.assertEqual(written.returncode, 0, written.stderr)
        self.assertIn('trials = 2\n', written.stdout)
        self.assertIn('targets = {sine = 0.0002}\n', written.stdout)
        again = os.path.join(WORK, "second.toml")
        with open(again, "w") as f:
            f.write(written.stdout)
        done = self.study("run", second, "--definition", again)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.study("definition", second).stdout, written.stdout)
        kept = [read_json(os.path.join(o, "study.json")) for o in (first, second)]
        for d in kept:
            d.pop("database")
        self.assertEqual(kept[0], kept[1])
        self.assertEqual(read_csv(os.path.join(first, "final.csv")), read_csv(os.path.join(second, "final.csv")))
        # run OUT alone goes on with the study OUT holds: nothing to run.
        done = self.study("run", second, "--jobs", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, r"(\d+) runs, \1 complete already")
        # An option of the definition alone is not a change to the one kept: the command line is all of it.
        done = self.study("run", second, "--trials", "3")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(f"the command line is all of it: 'tools/study definition {second}'", done.stderr)

    def test_relative_files_are_found_from_the_files_folder(self):
        # A data file and a rule program named relatively in the file, run from another folder.
        top = fresh("definition-relative")
        files = os.path.join(top, "files")
        os.makedirs(files)
        with open(os.path.join(files, "points.txt"), "w") as f:
            f.write("".join(f"{i / 9!r} {i % 3}\n" for i in range(10)))
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rules", "lion.rule")
        shutil.copy(source, os.path.join(files, "lion.rule"))
        with open(os.path.join(files, "study.toml"), "w") as f:
            f.write(f'program = "{PROGRAM}"\nproblems = ["pts=data:points.txt"]\nrules = ["0", "file:lion.rule"]\n'
                    f'trials = 1\ntuning-seeds = "1"\nfinal-seeds = "2"\n'
                    f'set = ["delta-iterations=10", "stages=5", "mean-n=100"]\n')
        out = os.path.join(top, "out")
        done = subprocess.run([STUDY, "run", out, "--definition", os.path.join("files", "study.toml")],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300, cwd=top)
        self.assertEqual(done.returncode, 0, done.stderr)
        kept = read_json(os.path.join(out, "study.json"))
        self.assertEqual(kept["problem_targets"]["pts"]["target"], "data:" + os.path.join(files, "points.txt"))
        self.assertEqual(kept["rule_programs"]["lion"]["path"], os.path.realpath(os.path.join(files, "lion.rule")))

    def test_refusals_are_one_line_and_create_nothing(self):
        cases = [("unknown key", 'problems = ["sine"]\ntrails = 3\n', "'trails' is not an option of run"),
                 ("underscored key", 'tuning_seeds = "1-2"\n', "(the key is tuning-seeds)"),
                 ("a string for an integer", 'trials = "3"\n', "trials: expected an integer, not a string"),
                 ("an integer for a list", "rules = 1\n", "rules: expected an array"),
                 ("a choice not offered", 'sampler = "grid"\n', "sampler: 'grid' is not one of tpe, random, qmc"),
                 ("a table for a flag", "slurm = {}\n", "slurm: expected true or false, not a table"),
                 ("not TOML", "problems = [\n", "not TOML"),
                 ("options missing", 'problems = ["sine"]\n', "required: --rules, --trials")]
        for what, text, message in cases:
            with self.subTest(what):
                path = os.path.join(WORK, "bad.toml")
                with open(path, "w") as f:
                    f.write(text)
                out = fresh("definition-refused")
                done = self.study("run", out, "--definition", path, "--program", FAKE)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.lexists(out))
        done = self.study("run", fresh("definition-none"))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("holds no study to go on with", done.stderr)

    def test_the_writer_reads_back_as_it_wrote(self):
        import tomllib
        from ffnnlab import deffile
        doc = {"text": 'a "quoted" \\ line\nand a tab\t, \x01, \x7f, \u00e9', "n": -3, "flag": False,
               "floats": [0.1, 1e-05, 1e+16, 2.5e-300, -0.0, float("inf"), 5e-324],
               "words": ["a", "b c"], "inline": {"sine": 0.0002, "odd key": 1.5},
               "space": {"0": {"eta": {"low": 0.0001, "high": 1.0, "log": True}},
                         "3": {"mu": {"low": 0.0, "high": 0.99, "log": False}}}}
        text = deffile.dumps(doc, "a comment\non two lines")
        self.assertEqual(tomllib.loads(text), doc)
        self.assertTrue(text.startswith("# a comment\n# on two lines\n"))
        for value in (None, (1, 2), {1: 2}):
            with self.assertRaises(TypeError):
                deffile.dumps({"x": value})


class Usage(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        past = RULES[-1] + 1
        spaces = {"unread": {"0": {"mu": {"low": 0.1, "high": 0.9}}, "3": {"eta": {"low": 0.1, "high": 1.0}}},
                  "no-rule": {"0": {"eta": {"low": 0.1, "high": 1.0}}, "3": {"eta": {"low": 0.1, "high": 1.0}},
                              str(past): {"eta": {"low": 0.1, "high": 1.0}}},
                  "not-real": {"0": {"batch_size": {"low": 1, "high": 9}}, "3": {"eta": {"low": 0.1, "high": 1.0}}},
                  "log-zero": {"0": {"eta": {"low": 0, "high": 1.0, "log": True}}, "3": {"eta": {"low": 0.1, "high": 1.0}}}}
        for name, space in spaces.items():
            with open(os.path.join(WORK, f"space-{name}.json"), "w") as f:
                json.dump(space, f)
        space = os.path.join(WORK, "space-")
        targets = {"missing": '{"parabola": 1e-5}', "zero": '{"parabola": 1e-5, "sine": 0}',
                   "text": '{"parabola": 1e-5, "sine": "1e-4"}', "twice": '{"parabola": 1e-5, "sine": 1, "sine": 2}',
                   "unknown": '{"parabola": 1e-5, "sine": 1, "cosine": 1}', "list": "[1e-5]", "broken": "{"}
        for name, text in targets.items():
            with open(os.path.join(WORK, f"targets-{name}.json"), "w") as f:
                f.write(text)
        target = os.path.join(WORK, "targets-")
        cases = [(["--targets", target + "missing.json"], "no target for problem sine"),
                 (["--targets", target + "zero.json"], "sine: 0 is not a finite positive loss"),
                 (["--targets", target + "text.json"], 'sine: "1e-4" is not a finite positive loss'),
                 (["--targets", target + "twice.json"], "'sine' is given twice"),
                 (["--targets", target + "unknown.json"], "cosine is not a problem"),
                 (["--targets", target + "list.json"], "expected an object"),
                 (["--targets", target + "broken.json"], "not JSON"),
                 (["--targets", WORK], "not a regular file"),
                 (["--targets-from", WORK], "summary.csv: No such file"),
                 (["--targets", target + "zero.json", "--targets-from", WORK], "give one of them"),
                 (["--studies", "0"], "--studies 0: expected at least 1"),
                 (["--objective", "mode"], "invalid choice"),(["--final-seeds", "2-4"], "overlaps --tuning-seeds"),
                 (["--set", "batch-size=0"], "the program refuses the settings"),
                 (["--rules", f"0,{past}"], f"--rules 0,{past}: expected a comma-separated list of "
                                            + ", ".join(map(str, RULES))),
                 (["--space", space + "unread.json"], "rule 0: rule 0 does not read mu"),
                 (["--space", space + "no-rule.json"], f"{past} is not a rule of the program"),
                 (["--space", space + "not-real.json"], "batch_size is not a real-valued setting"),
                 (["--space", space + "log-zero.json"], "eta: expected finite low < high (low > 0 when log)"),
                 (["--set", "eta=0.1"], "--set eta: searched for rule 0"),
                 (["--set", "seed=3"], "--seed is set by the study"),
                 (["--sampler", "grid"], "invalid choice")]
        for change, message in cases:
            args = list(TINY)
            for i in range(0, len(change), 2):
                if change[i] in args and change[i] != "--set":
                    args[args.index(change[i]) + 1] = change[i + 1]
                else:
                    args += change[i:i + 2]
            out = fresh("usage")
            done = run_study("run", out, *args, program=FAKE)
            self.assertEqual(done.returncode, 2, (change, done.stderr))
            self.assertIn(message, done.stderr, change)
            self.assertFalse(os.path.exists(out), change)


GROW = ["--problems", "parabola", "--rules", "0,3", "--round", "2", *SHORT]


def grow_args(trials, tuning, final, studies=1):
    return [*GROW, "--trials", str(trials), "--tuning-seeds", tuning, "--final-seeds", final,
            "--studies", str(studies), "--jobs", "4"]


def untimed(out):
    """{name: content} of every table and page of a study, the timing columns
    (named *seconds*) and the cost section of summary.md and report.html aside."""
    tables = {}
    for name in sorted(os.listdir(out)):
        path = os.path.join(out, name)
        if name.endswith(".csv"):
            with open(path, newline="") as f:
                rows = list(csv.reader(f))
            kept = [i for i, h in enumerate(rows[0]) if "seconds" not in h]
            tables[name] = [[row[i] for i in kept] for row in rows]
        elif name in ("summary.md", "report.html"):
            with open(path) as f:
                text = f.read()
            tables[name] = re.sub(r"(## Cost|<h2[^>]*>Cost</h2>).*?(?=\n## |<h2)", "", text, flags=re.S)
    return tables


def started_runs(log, out):
    """The run folders of OUT that the fake's start log names, once each."""
    return {os.path.dirname(p) for p in read_lines(log) if p.startswith(out + os.sep)} if os.path.exists(log) else set()


class AutoStudies(unittest.TestCase):
    """--studies auto grows a study 3, 5, 7 ... studies until its rankings are resolved or
    --max-studies is reached: the same study at any --jobs and after a stop."""
    ARGS = ["--problems", "parabola,sine", "--rules", "0,1,2", "--trials", "4", "--round", "2",
            "--tuning-seeds", "1-2", "--final-seeds", "11-13", *SHORT, "--studies", "auto", "--max-studies", "5"]

    def test_the_same_study_at_any_jobs_and_after_a_stop(self):
        reference = os.path.join(fresh("auto-reference"), "study")
        done = run_study("run", reference, *self.ARGS, "--jobs", "1", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        # With the fake program, rules 0 and 2 stay open on the loss score at 3 studies, and 1 and 0 too at 5.
        self.assertIn("study: --studies auto: 1 adjacent pairs open at 3 studies; growing", done.stderr)
        self.assertIn("study: --studies auto: 5 studies (--max-studies 5) leave open loss: rule 1 against rule 0; "
                      "loss: rule 0 against rule 2\n",
                      done.stderr)
        with open(os.path.join(reference, "study.json")) as f:
            self.assertEqual(json.load(f)["studies"], 5)
        with open(os.path.join(reference, "summary.md")) as f:
            self.assertRegex(f.read(), r"Open: rule 1 against rule 0 \(.*\); rule 0 against rule 2 \(a difference of")
        jobs = os.path.join(fresh("auto-jobs"), "study")
        done = run_study("run", jobs, *self.ARGS, "--jobs", "3", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(untimed(jobs), untimed(reference))
        # Stopped while it grows from 3 studies to 5 (a run of study 4 held), then the same command again.
        stopped = os.path.join(fresh("auto-stopped"), "study")
        log, release = os.path.join(WORK, "auto-starts.log"), os.path.join(WORK, "auto-release")
        for path in (log, release):
            if os.path.exists(path):
                os.remove(path)
        proc = subprocess.Popen([STUDY, "run", stopped, *self.ARGS, "--jobs", "3", "--program", FAKE],
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, FAKE_STUDY_LOG=log,
                                         FAKE_STUDY_HOLD=f"study-4/trial-1/seed-1:{release}"))
        try:
            wait_for(lambda: os.path.exists(log) and any("/study-4/trial-1/seed-1/" in line
                                                         for line in read_lines(log)), "a held run of study 4")
            proc.send_signal(signal.SIGTERM)
            rest = proc.stderr.read()
        finally:
            proc.stderr.close()
            status = proc.wait()
            open(release, "w").close()
        self.assertEqual(status, 130, rest)
        self.assertIn("1 adjacent pairs open at 3 studies; growing", rest)
        done = run_study("run", stopped, *self.ARGS, "--jobs", "3", program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("5 studies (--max-studies 5) leave open", done.stderr)
        self.assertEqual(untimed(stopped), untimed(reference))

    def test_refusals(self):
        out = fresh("auto-refused")
        for args, message in ((["--studies", "auto"], "--studies auto needs --max-studies N"),
                              (["--studies", "auto", "--max-studies", "0"], "--max-studies 0: expected at least 1"),
                              (["--studies", "2", "--max-studies", "3"], "--max-studies needs --studies auto"),
                              (["--studies", "many"], "--studies: invalid value: 'many'")):
            with self.subTest(args=args):
                done = run_study("run", out, *self.ARGS[:-4], *args, program=FAKE)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "study.json")))


class Growth(unittest.TestCase):
    """A study run again with more trials, tuning seeds, final seeds or studies grows:
    its tables are those of the grown definition run in one go (the fake program)."""

    def grown(self, name, before, after, between=None, counts=True):
        """(the grown study's folder, its growth's stderr, the runs the growth started):
        BEFORE run, BETWEEN(folder) called, then AFTER on the same folder; checked
        against AFTER in one go (folders of the same name, which the page's title shows)."""
        out = os.path.join(fresh(f"grow-{name}"), "study")
        done = run_study("run", out, *before, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        if between is not None:
            between(out)
        log = os.path.join(WORK, f"grow-{name}", "starts.log")
        grown = run_study("run", out, *after, program=FAKE, env={"FAKE_STUDY_LOG": log})
        self.assertEqual(grown.returncode, 0, grown.stderr)
        onego = os.path.join(fresh(f"grow-{name}-one-go"), "study")
        done = run_study("run", onego, *after, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(untimed(out)), sorted(untimed(onego)))
        for table, text in untimed(onego).items():
            self.assertEqual(untimed(out)[table], text, (name, table))
        started = started_runs(log, out)
        if between is None or counts:
            self.check_counts(grown.stderr, started, out)
        return out, grown.stderr, started

    def check_counts(self, stderr, started, out):
        """The plan's counts add up: every run of the grown study was complete and counted, of before
        and kept, or started; each run of before not kept was set aside. Progress ends at the total."""
        plan = re.search(r"; (\d+) runs, (\d+) complete already(?:, (\d+) more runs? of before on disk)?", stderr)
        total, done, before = (int(v or 0) for v in plan.groups())
        aside = len(run_records(os.path.join(out, "aside")))
        self.assertEqual(len(started) + done + before, total + aside, stderr)
        progress = re.findall(r"study: (?:round \d+/\d+|final runs): (\d+)/(\d+) runs", stderr)
        self.assertTrue(progress, stderr)
        self.assertTrue(all(int(t) == total for _, t in progress), stderr)
        self.assertEqual(progress[-1], (str(total), str(total)), stderr)
        self.assertIn("(1 problem x 2 rules", stderr)

    def test_grown_studies_are_the_study_run_in_one_go(self):
        cases = [("tuning-seeds", grow_args(3, "1", "11-12"), grow_args(3, "1-3", "11-12"),
                  "tuning_seeds 1-1 -> 1-3"),
                 ("trials-and-seeds", grow_args(3, "1", "11-12"), grow_args(5, "1-3", "11-12"),
                  "trials 3 -> 5, tuning_seeds 1-1 -> 1-3"),
                 ("final-seeds", grow_args(3, "1", "11-12"), grow_args(3, "1", "10-14"),
                  "final_seeds 11-12 -> 10-14"),
                 ("studies", grow_args(3, "1", "11-12"), grow_args(3, "1", "11-12", studies=2),
                  "studies 1 -> 2")]
        for name, before, after, changes in cases:
            with self.subTest(name):
                out, stderr, _ = self.grown(name, before, after)
                self.assertIn(f"study: the study grows: {changes};", stderr)
                with open(os.path.join(out, "study.json")) as f:
                    identity = json.load(f)["database"]
                self.assertEqual(len(identity["studies"]), 2 * (1 + (name == "studies")), identity)

    def test_more_trials_run_only_the_new_runs_and_keep_old_final_runs_aside(self):
        before = {}

        def note(out):
            before.update(records=run_records(out), final=read_csv(os.path.join(out, "final.csv")))
        out, stderr, started = self.grown("trials", grow_args(2, "1", "11-12"), grow_args(6, "1", "11-12"), note)
        self.assertIn("study: the study grows: trials 2 -> 6;", stderr)
        final = read_csv(os.path.join(out, "final.csv"))
        tuned = {(f["problem"], f["rule"], f["seed"]): f["eta"] for f in final if f["kind"] == "tuned"}
        changed = {os.path.join(out, "runs", p, f"rule-{r}", "tuned", f"seed-{seed}"): f["eta"]
                   for f in before["final"] for p, r, seed in [(f["problem"], f["rule"], f["seed"])]
                   if f["kind"] == "tuned" and f["eta"] != tuned[(p, r, seed)]}
        self.assertTrue(changed, "the fixture: more trials choose another tuned setting somewhere")
        # Started: the new trials' runs and the final runs of a tuned setting chosen anew, nothing else.
        new_trials = {f for f in run_records(out) if re.search(r"/trial-[2-5]/seed-1$", f)}
        self.assertEqual(len(new_trials), 2 * 4)
        self.assertEqual(started, new_trials | set(changed))
        now = run_records(out)
        for folder, record in before["records"].items():
            if folder not in changed:
                self.assertEqual(now[folder], record, folder)
        # Those runs are kept aside, whole, at the same place under OUT/aside; nothing else is.
        aside = {os.path.join(out, os.path.relpath(f, os.path.join(out, "aside"))): r
                 for f, r in run_records(os.path.join(out, "aside")).items()}
        self.assertEqual(sorted(aside), sorted(changed))
        for folder, eta in changed.items():
            self.assertEqual(aside[folder], before["records"][folder])
            command = json.loads(aside[folder])["command"]
            self.assertEqual(float(command[command.index("--eta") + 1]), float(eta))
            self.assertTrue(os.path.exists(os.path.join(out, "aside", os.path.relpath(folder, out), "summary.json")))

    def test_interrupted_growth_resumes(self):
        """Stopped while round 2 of the grown study runs (its trial 3 held on seed 2),
        study.db is the old one, whole; the same command again completes the growth
        without starting a run that was complete."""
        state = {}

        def interrupt(out):
            log, release = os.path.join(WORK, "grow-stop-starts.log"), os.path.join(WORK, "grow-stop-release")
            for path in (log, release):
                if os.path.exists(path):
                    os.remove(path)
            with open(os.path.join(out, "study.db"), "rb") as f:
                database = f.read()
            proc = subprocess.Popen([STUDY, "run", out, *grow_args(5, "1-2", "11-13"), "--program", FAKE],
                                    stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, FAKE_STUDY_LOG=log,
                                             FAKE_STUDY_HOLD=f"trial-3/seed-2:{release}"))
            try:
                wait_for(lambda: sum(f.endswith("/trial-3/seed-2") for f in started_runs(log, out)) == 2,
                         "both held runs")
                proc.send_signal(signal.SIGTERM)
                rest = proc.stderr.read()
            finally:
                proc.stderr.close()
                status = proc.wait()
                open(release, "w").close()
            self.assertEqual(status, 130, rest)
            with open(os.path.join(out, "study.db"), "rb") as f:
                self.assertEqual(f.read(), database, "study.db changed before the growth was complete")
            with open(os.path.join(out, "study.json")) as f:
                self.assertEqual(json.load(f)["trials"], 5)
            state["complete"] = {f for f, r in run_records(out).items() if json.loads(r)["status"] == "ok"}
            self.assertTrue(any("/trial-2/" in f for f in state["complete"]), "round 2 had begun")
        out, stderr, started = self.grown("stopped", grow_args(3, "2", "11-12"), grow_args(5, "1-2", "11-13"),
                                          interrupt, counts=False)
        self.assertNotIn("the study grows", stderr)
        # A complete run is started again only when kept aside first (the tuned ones of a setting chosen anew).
        aside = {os.path.join(out, os.path.relpath(f, os.path.join(out, "aside")))
                 for f in run_records(os.path.join(out, "aside"))}
        self.assertEqual(started & state["complete"], aside, "complete runs started again")
        self.assertTrue(all("/tuned/" in f for f in aside), aside)
        self.assertFalse(os.path.exists(os.path.join(out, ".study.db.rebuild")))


class Hostile(unittest.TestCase):
    """A study's folder holding links, databases and summaries someone else put
    there, and inputs that are not regular files: nothing outside OUT changes,
    no table is written from a database that is not the study's, and every
    case ends in one line with its status."""

    # Spaces where the fake never diverges.
    SPACE = os.path.join(WORK, "hostile-space.json")
    SMALL = ["--problems", "sine", "--rules", "0", "--trials", "2", "--round", "2", "--tuning-seeds", "1",
             "--final-seeds", "2", "--space", SPACE, *SHORT]

    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        with open(cls.SPACE, "w") as f:
            json.dump({"0": {"eta": {"low": 0.01, "high": 0.1}}, "3": {"eta": {"low": 0.001, "high": 0.01}}}, f)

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

    def check_one_line(self, done, status, message):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertIn(message, done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_links_in_the_folder_are_refused_or_replaced_never_followed(self):
        def link(target, *name):
            return lambda out: (os.makedirs(os.path.join(out, *name[:-1]), exist_ok=True),
                                os.symlink(target, os.path.join(out, *name)))

        victim = os.path.join(WORK, "victim")
        victim_file, victim_dir = os.path.join(victim, "file"), os.path.join(victim, "dir")
        run = ("runs", "sine", "rule-0", "trial-0", "seed-1")
        # (name, what OUT holds first, exit status, part of standard error)
        cases = [
            ("lock", link(victim_file, ".study.lock"), 2, ".study.lock: a symbolic link"),
            ("lock a FIFO", lambda out: (os.makedirs(out), os.mkfifo(os.path.join(out, ".study.lock"))), 2,
             ".study.lock: a FIFO, not a lock file"),
            ("study folder", link(victim_dir, "runs", "sine"), 1, "a symbolic link, not a folder"),
            ("run folder", link(os.path.join(victim_dir, "seed-1"), *run), 0, ""),
            ("plots folder", link(victim_dir, "plots"), 0, "plots: a symbolic link, not a folder"),
            ("a table", link(victim_file, "summary.md"), 0, ""),
            ("a plot", link(victim_file, "plots", "budget_0.png"), 0, ""),
            ("study.db", link(victim_file, "study.db"), 2, "study.db: a symbolic link"),
            ("study.json", link(victim_file, "study.json"), 2, "study.json: cannot read it"),
            ("OUT itself", lambda out: os.symlink(victim_dir, out), 1,
             "hostile: a symbolic link, not a folder; refused, not followed"),
        ]
        for name, prepare, status, message in cases:
            with self.subTest(name):
                out = fresh("hostile")
                shutil.rmtree(victim, ignore_errors=True)
                os.makedirs(os.path.join(victim_dir, "seed-1"))
                with open(victim_file, "w") as f:
                    f.write("victim\n")
                with open(os.path.join(victim_dir, "seed-1", "keep"), "w") as f:
                    f.write("keep\n")
                before = self.tree(victim)
                prepare(out)
                done = run_study("run", out, *self.SMALL, program=FAKE)
                self.check_one_line(done, status, message)
                self.assertEqual(self.tree(victim), before, "a file outside OUT changed")
                if status == 0:
                    self.assertFalse(os.path.islink(os.path.join(out, *run)))

    def test_a_database_that_is_not_the_study_s_is_refused_and_no_table_written(self):
        out, other, renamed = fresh("identity"), fresh("identity-other"), fresh("identity-renamed")
        for folder, problems in ((out, "sine"), (other, "sine"), (renamed, "gauss")):
            args = list(self.SMALL)
            args[args.index("--problems") + 1] = problems
            done = run_study("run", folder, *args, program=FAKE)
            self.assertEqual(done.returncode, 0, done.stderr)
        db = os.path.join(out, "study.db")
        shutil.copy(db, os.path.join(WORK, "identity.db"))
        with open(os.path.join(out, "study.json")) as f:
            recorded = json.load(f)["database"]
        self.assertEqual(recorded["studies"], ["sine-rule-0"])
        with open(db, "rb") as f:
            data = f.read()

        def locked(hold):
            import sqlite3
            connection = sqlite3.connect(db, isolation_level=None)
            connection.execute("BEGIN EXCLUSIVE")
            hold.append(connection)

        def write(data):
            def spoil(hold):
                with open(db, "wb") as f:
                    f.write(data)
            return spoil
        # (name, how study.db is spoilt, exit status, part of standard error)
        cases = [
            ("deleted", lambda hold: os.remove(db), 2, "study.db: missing"),
            ("foreign, same studies", lambda hold: shutil.copy(os.path.join(other, "study.db"), db), 2,
             "not this study's database: its studies carry the study id "),
            ("foreign, other studies", lambda hold: shutil.copy(os.path.join(renamed, "study.db"), db), 2,
             "it holds the studies gauss-rule-0, study.json names sine-rule-0"),
            ("truncated", write(data[:len(data) // 2]), 1, "study.db: database disk image is malformed"),
            ("garbage", write(b"garbage\n" * 1000), 1, "study.db: file is not a database"),
            ("locked", locked, 1, "study.db: database is locked"),
        ]
        for name, spoil, status, message in cases:
            for command in ("report", "run"):
                with self.subTest(name, command=command):
                    shutil.copy(os.path.join(WORK, "identity.db"), db)
                    tables = {t: os.stat(os.path.join(out, t)).st_mtime_ns for t in ("trials.csv", "final.csv")}
                    hold = []
                    spoil(hold)
                    args = [] if command == "report" else [*self.SMALL, "--program", FAKE]
                    done = subprocess.run([STUDY, command, out, *args], capture_output=True, text=True,
                                          stdin=subprocess.DEVNULL, timeout=300)
                    for connection in hold:
                        connection.close()
                    self.check_one_line(done, status, message)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                    self.assertEqual({t: os.stat(os.path.join(out, t)).st_mtime_ns for t in tables}, tables)
                    self.assertEqual(os.path.exists(db), name != "deleted", "no empty database is made")
        with self.subTest("a study.json of before the ids"):
            import sqlite3
            shutil.copy(os.path.join(WORK, "identity.db"), db)
            with sqlite3.connect(db) as connection:
                connection.execute("DELETE FROM study_user_attributes")
            with open(os.path.join(out, "study.json")) as f:
                definition = json.load(f)
            del definition["database"]
            with open(os.path.join(out, "study.json"), "w") as f:
                json.dump(definition, f)
            self.assertEqual(subprocess.run([STUDY, "report", out], capture_output=True).returncode, 0)
            done = run_study("run", out, *self.SMALL, program=FAKE)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("4 runs, 4 complete already", done.stderr)
            with open(os.path.join(out, "study.json")) as f:
                self.assertEqual(json.load(f)["database"]["studies"], ["sine-rule-0"])
            self.assertEqual(subprocess.run([STUDY, "report", out], capture_output=True).returncode, 0)

    def test_summaries_of_the_wrong_shape_are_failed_runs(self):
        cases = [("no-delta", "settings.delta_iterations is not a whole number"),
                 ("string-delta", "settings.delta_iterations is not a whole number"),
                 ("string-stages", "stage_best_losses is not a list of losses"),
                 ("object-stages", "stage_best_losses holds {'loss'"),
                 ("short-stages", "stage_best_losses has 5 losses for 5 stages"),
                 ("negative", "best_loss is not a finite loss >= 0")]
        for mode, message in cases:
            with self.subTest(mode):
                out = fresh("shape")
                done = run_study("run", out, *self.SMALL, program=FAKE, env={"FAKE_STUDY_SUMMARY": mode})
                self.check_one_line(done, 1, "")
                trials = read_csv(os.path.join(out, "trials.csv"))
                self.assertEqual({t["status"] for t in trials}, {"failed"})
                final = read_csv(os.path.join(out, "final.csv"))
                self.assertEqual({f["status"] for f in final}, {"failed", "no tuned settings"})
                self.assertTrue(os.path.exists(os.path.join(out, "summary.md")))
                from ffnnlab.study import definition as study_definition, runs as study_runs
                kept = study_definition.load_definition(out)
                run = study_runs.Run(out, kept, "sine", 0, "default", 2)
                self.assertIn(message, study_runs.run_result(run, kept["program"])[2]["error"])

    def test_inputs_that_are_not_regular_files_or_repeat_a_key_are_refused(self):
        fifo = os.path.join(WORK, "inputs.fifo")
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        twice = os.path.join(WORK, "space-twice.json")
        with open(twice, "w") as f:
            f.write('{"0": {"eta": {"low": 0.1, "high": 1.0}, "eta": {"low": 0.2, "high": 1.0}}}')
        cases = [(["--space", fifo], "a FIFO, not a regular file"),
                 (["--space", "/dev/zero"], "a device, not a regular file"),
                 (["--space", twice], "the key 'eta' is given twice"),
                 (["--tuning-seeds", "0-4294967294", "--final-seeds", "4294967295"],
                  "the study would have 8589934592 runs; at most 1000000 are taken")]
        for change, message in cases:
            with self.subTest(change[0]):
                out = fresh("inputs")
                args = list(self.SMALL)
                for i in range(0, len(change), 2):
                    if change[i] in args:
                        args[args.index(change[i]) + 1] = change[i + 1]
                    else:
                        args += change[i:i + 2]
                done = run_study("run", out, *args, program=FAKE)
                self.check_one_line(done, 2, message)
                self.assertFalse(os.path.exists(out))
        out = fresh("inputs")
        self.assertEqual(run_study("run", out, *self.SMALL, program=FAKE).returncode, 0)
        definition = os.path.join(out, "study.json")
        os.rename(definition, definition + ".kept")
        for name, make in (("a FIFO", os.mkfifo), ("/dev/zero", lambda path: os.symlink("/dev/zero", path))):
            make(definition)
            for command in ("report", "run"):
                with self.subTest(f"study.json {name}", command=command):
                    args = [] if command == "report" else [*self.SMALL, "--program", FAKE]
                    done = subprocess.run([STUDY, command, out, *args], capture_output=True, text=True,
                                          stdin=subprocess.DEVNULL, timeout=300)
                    self.check_one_line(done, 2, "study.json: cannot read it")
            os.remove(definition)
        with open(definition + ".kept") as f:
            text = f.read()
        with open(definition, "w") as f:
            f.write(text.replace('"format": ', '"format": 2, "format": ', 1))
        done = subprocess.run([STUDY, "report", out], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.check_one_line(done, 2, "the key 'format' is given twice")

    def test_failed_runs_are_run_again_by_the_next_run(self):
        out = fresh("again")
        first = run_study("run", out, *self.SMALL, "--rules", "0,3", program=FAKE,
                          env={"FAKE_STUDY_FAIL": "0:1,3:2"})
        self.assertEqual(first.returncode, 1, first.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual({(t["rule"], t["status"]) for t in trials}, {("0", "failed"), ("3", "ok")})
        final = read_csv(os.path.join(out, "final.csv"))
        self.assertEqual({(f["rule"], f["kind"], f["status"]) for f in final},
                         {("0", "tuned", "no tuned settings"), ("0", "default", "ok"),
                          ("3", "tuned", "failed"), ("3", "default", "failed")})
        again = run_study("run", out, *self.SMALL, "--rules", "0,3", program=FAKE)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("8 runs, 3 complete already", again.stderr)
        self.assertIn("2 failed runs of earlier trials run again, 2 complete now", again.stderr)
        trials = read_csv(os.path.join(out, "trials.csv"))
        self.assertEqual({t["status"] for t in trials}, {"ok"})
        self.assertTrue(all(t["objective"] for t in trials))
        final = read_csv(os.path.join(out, "final.csv"))
        self.assertEqual({f["status"] for f in final}, {"ok"})

    def test_summary_md_escapes_markup_of_names_and_values(self):
        out = fresh("<b>bold<b>")
        done = run_study("run", out, *self.SMALL, "--set", "post-filename=_<img src=x onerror=alert(1)>*x*",
                         program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "summary.md")) as f:
            markdown = f.read()
        self.assertNotIn("<", markdown)
        self.assertIn("# Study &lt;b&gt;bold&lt;b&gt;", markdown)
        self.assertIn("post-filename=\\_&lt;img src=x onerror=alert(1)&gt;\\*x\\*", markdown)

    def test_a_full_disk_is_one_line_and_a_resume_completes(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private tmpfs")
        disk = fresh("disk")
        os.makedirs(disk)
        out = os.path.join(disk, "out")
        errors = os.path.join(WORK, "disk.err")
        command = f"{STUDY} run {out} {' '.join(self.SMALL)} --program {FAKE}"
        script = f"""
            set -u
            mount -t tmpfs -o size=4m tmpfs {disk} || exit 77
            dd if=/dev/zero of={disk}/filler bs=4k 2>/dev/null
            {command} 2>{errors}
            echo "full $?"
            cat {errors}
            rm {disk}/filler
            {command} 2>&1 >/dev/null | tail -n 1
            echo "room $?"
            {command} 2>&1 >/dev/null | head -n 1
        """
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        if done.returncode == 77:
            self.skipTest("cannot mount a tmpfs here")
        self.assertIn("full 1", done.stdout, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"No space left on device|database or disk is full")
        self.assertNotIn("Traceback", done.stdout)
        self.assertIn("study: done; tables in", done.stdout)
        self.assertIn("4 runs, 4 complete already", done.stdout)


def published(out):
    """{name: bytes} of every table and page a study's report writes."""
    found = {}
    for name in sorted(os.listdir(out)):
        if name.endswith(".csv") or name in ("summary.md", "report.html"):
            with open(os.path.join(out, name), "rb") as f:
                found[name] = f.read()
    return found


class Travel(unittest.TestCase):
    """A study's folder works wherever it is (moved, copied, packed and
    unpacked, or of before the relative paths): report, resume, growth,
    compare and configs as in place (the fake program); a report that could
    no longer read runs its tables counted refuses; and a link swapped in
    above a run's folder after the study's check sends nothing outside."""

    BEFORE, AFTER = grow_args(3, "1", "11-12"), grow_args(3, "1", "11-13")

    def study(self, *args, status=0):
        """tools/study ARGS (run with the fake program)."""
        if args[0] == "run":
            done = run_study(*args, program=FAKE)
        else:
            done = subprocess.run([STUDY, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  timeout=300)
        self.assertEqual(done.returncode, status, done.stderr)
        return done

    def compared(self, a, b, out):
        self.study("compare", a, b, "--out", out)
        return untimed(out)

    def test_a_moved_copied_or_unpacked_study_reports_resumes_grows_and_compares_as_in_place(self):
        top = fresh("travel")
        place = os.path.join(top, "in-place", "study")
        self.study("run", place, *self.BEFORE)
        configs = self.study("configs", place).stdout
        self.study("run", place, *self.AFTER)
        grown = untimed(place)
        itself = self.compared(place, place, os.path.join(top, "compare-in-place"))
        for mode in folder_moves.MODES:
            with self.subTest(mode):
                src, dst = (os.path.join(top, mode, side, "study") for side in ("a", "b"))
                self.study("run", src, *self.BEFORE)
                before = published(src)
                os.makedirs(os.path.dirname(dst))
                folder_moves.relocate(mode, src, dst)
                self.study("report", dst)
                self.assertEqual(published(dst), before)
                self.assertEqual(self.study("configs", dst).stdout, configs)
                done = self.study("run", dst, *self.BEFORE)
                self.assertIn("; 14 runs, 14 complete already", done.stderr)
                self.assertNotIn("set aside", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(dst, "aside")))
                done = self.study("run", dst, *self.AFTER)
                self.assertIn("; 18 runs, 14 complete already", done.stderr)
                self.assertEqual(untimed(dst), grown)
                self.assertEqual(self.compared(place, dst, os.path.join(top, mode, "compare")), itself)

    def test_a_report_that_cannot_read_runs_its_tables_counted_refuses(self):
        out = os.path.join(fresh("travel-gone"), "study")
        self.study("run", out, *self.BEFORE)
        before, plots = published(out), sorted(os.listdir(os.path.join(out, "plots")))
        for gone in (("runs", "parabola", "rule-3", "trial-1"), ("runs", "parabola", "rule-0", "tuned", "seed-12")):
            shutil.rmtree(os.path.join(out, *gone))
        done = self.study("report", out, status=1)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("2 runs that trials.csv and final.csv count have no readable result now (parabola rule 3 "
                      "study 1 trial 1 seed 1, parabola rule 0 study 1 tuned seed 12); the tables are left as they "
                      "were", done.stderr)
        self.assertEqual(published(out), before)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "plots"))), plots)
        # The study runs its final run again, not a trial's run (the trial is told): the report still refuses.
        done = self.study("run", out, *self.BEFORE, status=1)
        self.assertIn("1 runs that trials.csv and final.csv count have no readable result now (parabola rule 3 "
                      "study 1 trial 1 seed 1)", done.stderr)
        self.assertEqual(published(out), before)
        # Without the tables that counted it, the report writes them again, the final run back in place.
        for name in ("trials.csv", "final.csv"):
            os.remove(os.path.join(out, name))
        self.study("report", out)
        self.assertEqual(read_csv(os.path.join(out, "final.csv")), read_csv_text(before["final.csv"]))

    def test_a_link_swapped_in_above_a_run_after_the_check_sends_nothing_outside(self):
        top = fresh("travel-swap")
        out, outside = os.path.join(top, "out"), os.path.join(top, "outside")
        os.makedirs(outside)
        wrapper = folder_moves.write_swap_wrapper(os.path.join(top, "wrapper"))
        done = run_study("run", out, "--problems", "parabola", "--rules", "0", "--trials", "1", "--round", "1",
                         "--tuning-seeds", "1", "--final-seeds", "11", *SHORT, "--jobs", "1", program=wrapper,
                         env={"SWAP_OUT": out, "SWAP_OUTSIDE": outside, "SWAP_PROGRAM": TINY_PROGRAM})
        self.assertTrue(os.path.islink(os.path.join(out, "runs", "parabola", "rule-0", "trial-0")), done.stderr)
        self.assertEqual(folder_moves.files_below(outside), [])
        # The program wrote where the study had checked: in the run's folder, moved aside with its parent.
        self.assertTrue(os.path.isfile(os.path.join(out, "runs", "parabola", "rule-0", "trial-0.moved", "seed-1",
                                                    "summary.json")))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)


def read_csv_text(data, drop=("wall_seconds",)):
    return [{k: v for k, v in row.items() if k not in drop} for row in csv.DictReader(data.decode().splitlines())]


def png_size(path):
    """(width, height) of a PNG from its header."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def chromium_page(page, screenshot=None):
    """(the page's DOM after Chromium loaded it, Chromium's stderr), and its screenshot at 1280 pixels wide."""
    chromium = shutil.which("chromium")
    base = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars"]
    done = subprocess.run(base + ["--dump-dom", "file://" + page], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    if screenshot:
        shot = subprocess.run(base + ["--window-size=1280,2400", f"--screenshot={screenshot}", "file://" + page],
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert os.path.exists(screenshot), shot.stderr[-2000:]
    return done.stdout, done.stderr


# Run in the page by measure_page: every <details> opened, then each table's
# widths and, in each plot, its graph's borders (gnuplot's closed border path)
# and how many legend entries (the texts of its plot groups) lie on one of them.
MEASURE = """(function () {
  for (const d of document.querySelectorAll('details')) d.open = true;
  const tables = [...document.querySelectorAll('table')].map(t => ({
    right: Math.max(t.getBoundingClientRect().right,
                    ...[...t.querySelectorAll('tr')].map(r => r.getBoundingClientRect().right)),
    scroll: t.scrollWidth, client: t.clientWidth}));
  const plots = [...document.querySelectorAll('svg')].map(svg => {
    const borders = [...svg.querySelectorAll('path')].filter(p => /^M[\\d.]+,[\\d.]+( L[\\d.]+,[\\d.]+){4} Z\\s*$/
      .test(p.getAttribute('d') || '')).map(p => p.getBoundingClientRect());
    const keys = [...svg.querySelectorAll('g[id^="gnuplot_plot_"] text')].map(t => t.getBoundingClientRect());
    const over = keys.filter(k => borders.some(b => k.left < b.right && k.right > b.left && k.top < b.bottom
                                                     && k.bottom > b.top)).length;
    return {id: (svg.closest('figure') || {}).id, borders: borders.length, keys: keys.length, over};
  });
  const pre = document.createElement('pre');
  pre.id = 'measured';
  pre.textContent = JSON.stringify({view: document.documentElement.clientWidth,
                                    page: document.documentElement.scrollWidth, tables, plots});
  document.body.appendChild(pre);
})();"""


def measure_page(page):
    """What MEASURE finds in a copy of PAGE laid out by Chromium 1280 pixels wide."""
    with open(page) as f:
        text = f.read()
    copy = os.path.join(os.path.dirname(page), "measured.html")
    with open(copy, "w") as f:
        f.write(text.replace("</body>", f"<script>{MEASURE}</script></body>"))
    done = subprocess.run([shutil.which("chromium"), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           "--window-size=1280,2400", "--dump-dom", "file://" + copy], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    os.remove(copy)
    found = re.search(r'<pre id="measured">(.*?)</pre>', done.stdout, re.S)
    assert found, done.stderr[-2000:]
    return json.loads(html.unescape(found.group(1)))


def seed_ratio_rows(path_a, path_b):
    """{(problem, rule, kind): [(seed, A's loss, B's loss)]} from two final.csv files."""
    a = {(r["problem"], r["rule"], r["kind"], r["seed"]): float(r["best_loss"]) for r in read_csv(path_a)}
    b = {(r["problem"], r["rule"], r["kind"], r["seed"]): float(r["best_loss"]) for r in read_csv(path_b)}
    rows = {}
    for key in a:
        rows.setdefault(key[:3], []).append((int(key[3]), a[key], b[key]))
    return rows


class CompareConfigs(unittest.TestCase):
    """study compare on two tiny studies that differ in one --set, refused on
    other final seeds; study configs fed to a real sweep."""

    @classmethod
    def setUpClass(cls):
        cls.a, cls.b, cls.c = fresh("compare-a"), fresh("compare-b"), fresh("compare-c")
        # One study each (pairing by study and seed has its own test below).
        one = list(TINY)
        one[one.index("--studies") + 1] = "1"
        cls.done = [run_study("run", cls.a, *one, "--jobs", "4"),
                    run_study("run", cls.b, *one, "--set", "copy-half=off", "--jobs", "4")]
        other = list(one)
        other[other.index("--final-seeds") + 1] = "11-14"
        cls.done.append(run_study("run", cls.c, *other, "--jobs", "4"))

    def test_compare_pairs_by_seed(self):
        for done in self.done:
            self.assertEqual(done.returncode, 0, done.stderr)
        done = subprocess.run([STUDY, "compare", self.a, self.b], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = os.path.join(self.a, "compare-compare-b")  # inside A, named after B
        rows = read_csv(os.path.join(out, "compare.csv"))
        hand = seed_ratio_rows(os.path.join(self.a, "final.csv"), os.path.join(self.b, "final.csv"))
        self.assertEqual([(r["problem"], r["rule"], r["kind"]) for r in rows], list(hand))
        for row in rows:
            seeds = hand[(row["problem"], row["rule"], row["kind"])]
            ratios = sorted(b / a for _, a, b in seeds)  # three seeds: the median is the middle one
            self.assertEqual(float(row["paired_ratio_median"]), ratios[1], row)
            self.assertLessEqual(float(row["paired_ratio_low"]), ratios[1])
            self.assertGreaterEqual(float(row["paired_ratio_high"]), ratios[1])
            self.assertEqual(float(row["better_share"]), sum(1 for _, a, b in seeds if b < a) / 3, row)
            self.assertEqual((row["paired_seeds"], row["paired_left_out"]), ("3", "0"))
            beats = sum((x < y) + (x == y) / 2 for _, _, x in seeds for _, y, _ in seeds)
            self.assertEqual(float(row["improvement_probability"]), beats / 9, row)
            for side, losses in (("a", [a for _, a, _ in seeds]), ("b", [b for _, _, b in seeds])):
                middle = sorted(losses)[1]
                self.assertEqual(float(row[f"median_{side}"]), middle)
                self.assertEqual(float(row[f"tail_share_{side}"]), sum(1 for v in losses if v > 2 * middle) / 3)
        with open(os.path.join(out, "compare.md")) as f:
            text = f.read()
        self.assertIn("They differ in: --set values: delta-iterations=10 stages=5 mean-n=100 (A) against "
                      "delta-iterations=10 stages=5 mean-n=100 copy-half=off (B).", text)
        self.assertEqual(text.count("## Problem "), 2)
        self.assertIn("Every loss below its problem's loss floor (1.25e-11 in both, the studies' own) counts as "
                      "the floor", text)
        # Without the floor: said so; these losses lie above it, so the figures are the same.
        raw = fresh("compare-raw")
        done = subprocess.run([STUDY, "compare", self.a, self.b, "--out", raw, "--no-loss-floor"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(raw, "compare.md")) as f:
            self.assertIn("Losses as the runs gave them (no loss floor).", f.read())
        self.assertEqual(read_csv(os.path.join(raw, "compare.csv")), rows)
        if shutil.which("chromium"):
            dom, _ = chromium_page(os.path.join(out, "compare.html"))
            self.assertEqual(dom.count("<table"), 2)
            self.assertEqual(dom.count("<svg"), 2)
            self.assertIn("Paired ratios B / A of the final best losses on sine", dom)

    def test_repeated_studies_pair_by_study_and_seed(self):
        from ffnnlab.study import compare, configs
        definition = {"problems": ["sine"], "rules": [1], "trials": 2, "tuning_seeds": [1, 1], "final_seeds": [5, 6],
                      "set": [{"name": "stages", "value": "5"}], "studies": 2}

        def finals(losses):  # {(study, seed): tuned loss}; the default runs lose 1.0 everywhere
            rows = []
            for (study, seed), loss in losses.items():
                for kind, value, params in (("tuned", loss, [("eta", 0.25 * study)]), ("default", 1.0, [])):
                    rows.append({"problem": "sine", "rule": 1, "kind": kind, "seed": seed, "study": study,
                                 "params": params, "tuned_missing": False,
                                 "result": ("ok", {"best_loss": value}, {}) if value is not None else None})
            return rows
        a = finals({(1, 5): 1.0, (1, 6): 2.0, (2, 5): 4.0, (2, 6): 8.0})
        b = finals({(1, 5): 3.0, (1, 6): 1.0, (2, 5): 2.0, (2, 6): 6.0})
        tuned = compare.compare_rows(definition, a, b, {1, 2})[0]
        # Seed 5 of study 1 pairs with seed 5 of study 1 only: ratios 3, 0.5, 0.5, 0.75.
        self.assertEqual(tuned["ratios"], [3.0, 0.5, 0.5, 0.75])
        self.assertEqual(tuned["paired"]["ratio_median"], 0.625)
        self.assertEqual(tuned["paired"]["better_share"], 0.75)
        # B's 3, 1, 2, 6 against A's 1, 2, 4, 8: 3 beats two; 1 beats three and ties one; 2 beats two
        # and ties one; 6 beats one.
        self.assertEqual(tuned["improvement"], (2 + 3.5 + 2.5 + 1) / 16)
        self.assertEqual((tuned["tail_a"], tuned["tail_b"]), (0.25, 0.25))  # 8 > 2 * 3; 6 > 2 * 2.5
        # The study's own figure (the median of the study medians: 1.5 and 6; 2 and 4), the pooled beside it.
        self.assertEqual((tuned["median_a"], tuned["pooled_median_a"]), (3.75, 3.0))
        self.assertEqual((tuned["median_b"], tuned["pooled_median_b"]), (3.0, 2.5))
        self.assertEqual(compare.median_cell(tuned, "a"), "3.75 (pooled 3)")
        self.assertEqual(compare.settings_cell(tuned["settings_a"]), "eta=0.25-0.5 (range over 2 studies)")
        self.assertEqual(compare.settings_csv(tuned["settings_a"]), "study 1: eta=0.25; study 2: eta=0.5")
        first = compare.compare_rows(definition, a, b, {1})[0]
        self.assertEqual(first["ratios"], [3.0, 0.5])
        # The defaults, listed under both studies, are one run a seed: each seed pairs once.
        default = compare.compare_rows(definition, a, b, {1, 2})[1]
        self.assertEqual((default["kind"], default["ratios"], default["paired"]["pairs"], default["runs_a"]),
                         ("default", [1.0, 1.0], 2, 2))
        self.assertEqual(compare.median_cell(first, "a"), "1.5")
        self.assertEqual(compare.settings_cell(first["settings_a"]), "eta=0.25")
        lines = configs.configuration_lines("/study", definition, a)
        self.assertEqual(lines, ["sine-rule1-tuned-study1: target=sine,rule=1,stages=5,eta=0.25",
                                 "sine-rule1-default-study1: target=sine,rule=1,stages=5",
                                 "sine-rule1-tuned-study2: target=sine,rule=1,stages=5,eta=0.5",
                                 "# sine-rule1-default-study2: the same configuration as sine-rule1-default-study1"])

    def test_losses_below_the_floor_tie(self):
        from ffnnlab.study import compare
        from ffnnlab.study.floor import floors_of
        definition = {"problems": ["abs"], "rules": [1], "final_seeds": [5, 6], "loss_floor": {"abs": 1.25e-11}}

        def finals(losses):  # the tuned losses of seeds 5 and 6; the defaults 1e-3
            return [{"problem": "abs", "rule": 1, "kind": kind, "seed": seed, "study": 1, "params": [],
                     "tuned_missing": False, "result": ("ok", {"best_loss": loss}, {})}
                    for seed, tuned in zip((5, 6), losses) for kind, loss in (("tuned", tuned), ("default", 1e-3))]
        a, b = finals([1e-20, 1e-8]), finals([1e-25, 1e-9])
        # (floors, B / A per seed, B better on, P(B beats A), A's median): seed 5 below the floor on both
        # sides is a tie (1, not 1e-5), as in each study's report.
        cases = [(floors_of(definition), [1.0, 0.1], 0.5, 0.625, (1.25e-11 + 1e-8) / 2),
                 (floors_of(definition, use=False), [1e-5, 0.1], 1.0, 0.75, (1e-20 + 1e-8) / 2)]
        for floors, ratios, better, beats, median in cases:
            with self.subTest(floors=floors):
                tuned = compare.compare_rows(definition, a, b, {1}, (floors, floors))[0]
                self.assertEqual([round(r, 12) for r in tuned["ratios"]], ratios)
                self.assertEqual(tuned["paired"]["better_share"], better)
                self.assertEqual(tuned["improvement"], beats)
                self.assertAlmostEqual(tuned["median_a"], median, delta=median * 1e-15)
        self.assertEqual(compare.floor_line((floors_of(definition), {"abs": 2e-9})),
                         "Every loss below its problem's loss floor (1.25e-11 in A, 2e-09 in B, the studies' own) "
                         "counts as the floor, as in the studies' reports (--no-loss-floor: as the runs gave them).")

    def test_every_field_that_differs_is_named(self):
        from ffnnlab.study import compare
        with open(os.path.join(self.a, "study.json")) as f:
            base = json.load(f)
        pruned = {"pruner": "sha", "min_stages": 1, "reduction": 3, "rungs": [1, 3, 5]}
        space = json.loads(json.dumps(base["space"]))
        space["0"][0]["high"] = 0.5
        cases = [({"trials": 6}, ["trials"]), ({"round": 4}, ["round"]), ({"tuning_seeds": [1, 3]}, ["tuning seeds"]),
                 ({"studies": 3}, ["studies"]), ({"sampler": "random"}, ["sampler"]),
                 ({"study_seed": 7}, ["study seed"]),
                 ({"objective": "max"}, ["objective"]), ({"targets": {"parabola": 1e-4, "sine": 2e-4}}, ["targets"]),
                 ({"set": []}, ["--set values"]), ({"space": space}, ["search spaces"]),
                 ({"defaults": {"0": {"eta": 0.5}, "3": base["defaults"]["3"]}}, ["default points"]),
                 ({"program": "/elsewhere/ffnn"}, ["program"]),
                 (pruned, ["pruner", "smallest rung", "reduction", "rungs"]),
                 ({"database": {"id": "another"}, "format": 1}, [])]
        for change, named in cases:
            with self.subTest(change=sorted(change)):
                other = dict(base, **change)
                found = compare.differences(base, other)
                self.assertEqual([what for what, _, _ in found], named)
                self.assertEqual([what for what, _, _ in compare.differences(other, base)], named)
        found = dict((w, (x, y)) for w, x, y in compare.differences(base, dict(base, **pruned)))
        self.assertEqual(found["pruner"], ("none", "sha"))
        self.assertEqual(found["rungs"], ("(none)", "1,3,5"))
        text = compare.intro("A", "B", base, base, "")
        self.assertIn("Their definitions are the same.", text)

    def test_refused_on_other_final_seeds_and_on_a_link(self):
        out = fresh("compare-refused")
        for args, message in [([self.a, self.c], f"the studies differ in their final seeds: 11-13 in {self.a}, "
                                                 f"11-14 in {self.c}"),
                              ([self.a, WORK], f"B {WORK}: not a study's folder")]:
            done = subprocess.run([STUDY, "compare", *args, "--out", out], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=300)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn(message, done.stderr)
            self.assertFalse(os.path.exists(out))
        # The default folder inside A is made there, never followed when someone put a link in its place.
        elsewhere = fresh("compare-elsewhere")
        os.makedirs(elsewhere)
        link = os.path.join(self.b, "compare-compare-a")
        os.symlink(elsewhere, link)
        try:
            done = subprocess.run([STUDY, "compare", self.b, self.a], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=300)
        finally:
            os.remove(link)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, f"study: {link}: a symbolic link, not a folder; refused, not followed\n")
        self.assertEqual(os.listdir(elsewhere), [])

    def test_configs_feed_a_sweep(self):
        self.assertEqual(self.done[0].returncode, 0, self.done[0].stderr)
        done = subprocess.run([STUDY, "configs", self.a], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        labels = [line.partition(": ")[0] for line in lines]
        self.assertEqual(labels, [f"{p}-rule{r}-{k}" for p in ("parabola", "sine") for r in (0, 3)
                                  for k in ("tuned", "default")])
        tuned = subprocess.run([STUDY, "configs", self.a, "--kind", "tuned"], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(tuned.stdout.splitlines(), [line for line in lines if "-tuned: " in line])
        path = os.path.join(WORK, "configs.txt")
        with open(path, "w") as f:
            f.write(done.stdout)
        sweep = fresh("configs-sweep")
        ran = subprocess.run([os.path.join(os.path.dirname(STUDY), "sweep"), "run", sweep, "--configs", path,
                              "--seeds", "11-13", "--jobs", "4", "--program", TINY_PROGRAM],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        by_name = {line.partition(": ")[2]: line.partition(": ")[0] for line in lines}
        final = {(r["problem"], r["rule"], r["kind"], r["seed"]): r
                 for r in read_csv(os.path.join(self.a, "final.csv"))}
        results = read_csv(os.path.join(sweep, "results.csv"))
        self.assertEqual(len(results), len(final))
        for r in results:
            problem, rule, kind = re.fullmatch(r"(\w+)-rule(\d+)-(\w+)", by_name[r["configuration"]]).groups()
            row = final[(problem, rule, kind, r["seed"])]
            for column in ("best_loss", "table_loss", "first_stage_loss", "last_stage_loss", "eta"):
                self.assertEqual(r[column], row[column], (column, r["configuration"], r["seed"]))


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
