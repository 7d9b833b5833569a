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

STUDY, PROGRAM, FAKE, WORK = sys.argv[1:5]
sys.dont_write_bytecode = True
try:
    import optuna  # noqa: F401
except ImportError:
    print("no Optuna for this python3 (Debian: apt-get install python3-optuna): skipped")
    sys.exit(77)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(STUDY))))
from ffnnlab.study import profiles  # noqa: E402
from ffnnlab.study import runs as study_runs  # noqa: E402
from ffnnlab.study.definition import default_space  # noqa: E402

os.environ["FAKE_STUDY_PROGRAM"] = PROGRAM
SETTINGS = json.loads(subprocess.run([PROGRAM, "--list-settings"], capture_output=True, check=True,
                                     stdin=subprocess.DEVNULL).stdout)
RULES = [c["value"] for c in next(s for s in SETTINGS if s["name"] == "rule")["choices"]]


def coefficients(rule):
    """The names a rule searches by default: the settings that read it and have a search range."""
    return [s["name"] for s in SETTINGS if rule in s.get("rules", []) and s.get("search")]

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
                                           "status", "best_loss_seed_1", "best_loss_seed_2"])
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
        self.assertEqual(list(final[0])[:8], ["problem", "rule", "study", "kind", "seed", "best_loss",
                                              "epochs_to_target", "status"])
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
        # The cost of a run: 5 stages of 10 epochs for each of the 10 networks (stage 0 trains none).
        with open(os.path.join(self.out, "runs", "sine", "rule-3", "study-2", "tuned", "seed-12",
                               "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(study_runs.run_epochs(dict(summary, settings=dict(summary["settings"], networks=6))),
                         5 * 10 * 6)
        self.assertEqual(study_runs.run_epochs(summary), 5 * 10 * 10)
        self.assertIsNone(study_runs.run_epochs(None))
        for name in ("summary.md", "report.html", "study.db", "study.json"):
            self.assertTrue(os.path.exists(os.path.join(self.out, name)), name)
        for name in ("profile_loss", "profile_epochs", "budget_0", "budget_1", "final_0", "final_1"):
            for ext in ("png", "svg"):
                self.assertGreater(os.path.getsize(os.path.join(self.out, "plots", f"{name}.{ext}")), 0)

    def test_same_trials_at_other_jobs_and_again(self):
        other = fresh("tiny-jobs3")
        done = run_study("run", other, *TINY, "--jobs", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        for table in ("trials.csv", "final.csv"):
            self.assertEqual(read_csv(os.path.join(self.out, table)), read_csv(os.path.join(other, table)), table)
        before = run_records(self.out)
        again = run_study("run", self.out, *TINY, "--jobs", "3")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"{TINY_RUNS} runs, {TINY_RUNS} complete already", again.stderr)
        self.assertEqual(run_records(self.out), before)

    def test_changed_definition_is_refused(self):
        changed = list(TINY)
        changed[changed.index("--trials") + 1] = "5"
        done = run_study("run", self.out, *changed)
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr, r"holds another study \(.*4 trials.*\); this one is .*5 trials")

    def test_page_in_chromium(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium not installed")
        page = os.path.join(self.out, "report.html")
        with open(page) as f:
            text = f.read()
        outside = re.findall(r"(?:src|href)\s*=\s*['\"](?!#)[^'\"]*", text)
        self.assertEqual(outside, [], "the page loads nothing from elsewhere")
        done = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                               "file://" + page], capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        dom = done.stdout
        self.assertEqual(dom.count("<table"), 4, done.stderr[-2000:])
        self.assertEqual(dom.count("<svg"), 6)
        self.assertIn("Performance profiles", dom)
        self.assertRegex(dom, r"<td>rule 3</td><td>tuned</td><td>eta=")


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
            space = [next(s for s in SETTINGS if s["name"] == n) for n in coefficients(RULES[-1])]
            points = [tuple(float(t[s["name"]]) for s in space) for t in tables[0]]
            self.assertEqual(len(set(points)), 4, sampler)
            for point in points:
                for value, s in zip(point, space):
                    self.assertTrue(s["search"]["low"] <= value <= s["search"]["high"],
                                    (sampler, s["name"], points))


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


class Definitions(unittest.TestCase):
    SMALL = ["--problems", "sine", "--rules", "0,1", "--trials", "3", "--tuning-seeds", "1-3",
             "--final-seeds", "4", "--study-seed", "5"]

    def test_a_first_format_study_goes_on_as_it_began(self):
        """A study.json written before --studies and the default trial: accepted
        by the same command, and its trials are the points that version drew."""
        out = fresh("format-1")
        os.makedirs(out)
        space = {str(r): [{"name": s["name"], "low": float(s["search"]["low"]), "high": float(s["search"]["high"]),
                           "log": bool(s["search"].get("log", False))}
                          for s in SETTINGS if s["name"] in coefficients(r)] for r in (0, 1)}
        kept = {"format": 1, "program": os.path.realpath(FAKE), "problems": ["sine"], "rules": [0, 1],
                "trials": 3, "round": 4, "tuning_seeds": [1, 3], "final_seeds": [4, 4], "set": [], "space": space,
                "sampler": "tpe", "study_seed": 5}
        with open(os.path.join(out, "study.json"), "w") as f:
            json.dump(kept, f)
        done = run_study("run", out, *self.SMALL, program=FAKE)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "study.json")) as f:
            self.assertEqual(json.load(f), kept)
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


class Usage(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        past = RULES[-1] + 1
        spaces = {"unread": {"0": {"mu": {"low": 0.1, "high": 0.9}}, "3": {"eta": {"low": 0.1, "high": 1.0}}},
                  "no-rule": {"0": {"eta": {"low": 0.1, "high": 1.0}}, "3": {"eta": {"low": 0.1, "high": 1.0}},
                              str(past): {"eta": {"low": 0.1, "high": 1.0}}},
                  "not-real": {"0": {"batch_size": {"low": 1, "high": 9}}, "3": {"eta": {"low": 0.1, "high": 1.0}}}}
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
                 (["--targets", target + "twice.json"], "'sine' given twice"),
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


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
