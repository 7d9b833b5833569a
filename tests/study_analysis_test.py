#!/usr/bin/python3
"""Tests of the study's analysis on small hand-made tables of trials and final
runs (two studies where it matters): medians over studies and wins, the whole
distribution and split rows, tuned worse than default, fixed and relative
targets, the stratified bootstrap's strata, search-space edges and the cost.

  study_analysis_test.py TOOLS_DIR [unittest arguments]
"""
import csv
import io
import math
import os
import re
import sys
import time
import types
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.realpath(sys.argv[1]))
from ffnnlab.study import analysis, floor, profiles  # noqa: E402
from ffnnlab.study.analysis import study_of  # noqa: E402

DELTA = 10


def summary(loss, stages=None, delta=DELTA):
    """A run's summary whose best loss so far falls to LOSS at the last of its stages."""
    stages = stages or [1.0, 0.5, loss]
    return {"best_loss": loss, "stage_best_losses": stages,
            "settings": {"delta_iterations": delta, "stages": len(stages) - 1}}


def final(problem, rule, kind, seed, loss, study=1, params=(), stages=None, seconds=0.5):
    result = None
    if loss is not None:
        result = ("diverged", {"best_loss": None, "settings": {"delta_iterations": DELTA, "stages": 2}},
                  {"seconds": seconds}) if math.isinf(loss) else ("ok", summary(loss, stages), {"seconds": seconds})
    f = {"problem": problem, "rule": rule, "kind": kind, "seed": seed, "params": list(params), "result": result,
         "tuned_missing": False}
    if study is not None:
        f["study"] = study
    return f


def definition(problems, rules, space=None, targets=None):
    d = {"problems": problems, "rules": rules,
         "space": space or {str(r): [{"name": "eta", "low": 1e-4, "high": 1.0, "log": True}] for r in rules}}
    if targets is not None:
        d["targets"] = targets
    return d


def table(losses, params=None, first_seed=None):
    """Final dicts from {(problem, rule, kind, study): [loss per seed 1..n]}
    (the seeds from FIRST_SEED[problem] where given)."""
    finals = []
    for (p, r, k, s), values in losses.items():
        for seed, loss in enumerate(values, (first_seed or {}).get(p, 1)):
            finals.append(final(p, r, k, seed, loss, s, (params or {}).get((p, r, s), [("eta", 0.01)])
                                if k == "tuned" else []))
    return finals


def row(result, problem, rule, kind):
    return next(s for s in result["stats"] if (s["problem"], s["rule"], s["kind"]) == (problem, rule, kind))


class OverStudies(unittest.TestCase):
    LOSSES = {("a", 0, "tuned", 1): [1.0, 2.0, 3.0], ("a", 0, "tuned", 2): [5.0, 6.0, 7.0],
              ("a", 1, "tuned", 1): [1.5, 2.5, 3.5], ("a", 1, "tuned", 2): [1.0, 1.0, 4.0],
              ("a", 0, "default", 1): [3.0, 3.0, 3.0], ("a", 1, "default", 1): [9.0, 9.0, 9.0]}

    def test_medians_over_studies_ranges_and_wins(self):
        result = analysis.analyse(definition(["a"], [0, 1]), table(self.LOSSES), resamples=0)
        r0, r1 = row(result, "a", 0, "tuned"), row(result, "a", 1, "tuned")
        # Study medians: rule 0 2 and 6, rule 1 2.5 and 1.
        self.assertEqual((r0["median"], r0["study_low"], r0["study_high"]), (4.0, 2.0, 6.0))
        self.assertEqual((r1["median"], r1["study_low"], r1["study_high"]), (1.75, 1.0, 2.5))
        self.assertEqual(result["wins"]["a"], {0: 1, 1: 1})
        self.assertEqual(r1["ratio"], 1.0)
        self.assertEqual(r0["ratio"], 4.0 / 1.75)
        # The defaults, recorded under study 1 only, serve every study.
        self.assertEqual(row(result, "a", 0, "default")["median"], 3.0)
        # Tuned rule 0 (4) is worse than its defaults (3); rule 1 is not.
        self.assertEqual((r0["worse_than_default"], r1["worse_than_default"]), (True, False))
        self.assertIsNone(row(result, "a", 0, "default")["worse_than_default"])
        # Profile scores per study: study 1 ratios 1 and 1.25, study 2 ratios 6 and 1.
        loss = result["scores"]["loss"]
        self.assertEqual(loss[0]["study_scores"], [1.0, 0.0])
        self.assertEqual(loss[1]["study_scores"], [(4 - 1.25) / 3, 1.0])
        self.assertEqual((loss[0]["study_median"], loss[0]["study_low"], loss[0]["study_high"]), (0.5, 0.0, 1.0))
        self.assertEqual(loss[0]["score"], (4 - 4.0 / 1.75) / 3)

    def test_worse_than_default_is_strictly_worse(self):
        # (tuned losses, default losses, worse): equal medians are the common case when
        # trial 0, the default point, is the tuned one.
        for tuned, default, worse in (([2.0] * 3, [1.0] * 3, True), ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], False),
                                      ([1.0] * 3, [2.0] * 3, False)):
            losses = {("a", 0, "tuned", 1): tuned, ("a", 0, "default", 1): default}
            result = analysis.analyse(definition(["a"], [0]), table(losses), resamples=0)
            self.assertIs(row(result, "a", 0, "tuned")["worse_than_default"], worse, (tuned, default))

    def test_per_study_checks(self):
        # Five studies: the tuned median above the defaults' (3) in studies 1 and 3, yet its median over
        # studies (2.5) is not; studies 2 and 5 kept the default point (eta = 0.1) as their tuned setting.
        medians = [4.0, 1.0, 5.0, 2.5, 2.0]
        losses = {("a", 0, "tuned", s): [m - 0.5, m, m + 0.5] for s, m in enumerate(medians, 1)}
        losses[("a", 0, "default", 1)] = [3.0, 3.0, 3.0]
        params = {("a", 0, s): [("eta", 0.1 if s in (2, 5) else 0.02)] for s in range(1, 6)}
        d = dict(definition(["a"], [0]), defaults={"0": {"eta": 0.1}})
        r = row(analysis.analyse(d, table(losses, params), resamples=0), "a", 0, "tuned")
        self.assertEqual((r["median"], r["worse_than_default"]), (2.5, False))
        self.assertEqual(r["worse_studies"], (2, 5))
        self.assertEqual(r["default_point_studies"], (2, 5))
        self.assertIsNone(row(analysis.analyse(definition(["a"], [0]), table(losses, params), resamples=0),
                              "a", 0, "tuned")["default_point_studies"])

    def test_a_dict_without_study_is_study_one(self):
        finals = table({k: v for k, v in self.LOSSES.items() if k[3] == 1})
        for f in finals:
            del f["study"]
        result = analysis.analyse(definition(["a"], [0, 1]), finals, resamples=0)
        self.assertEqual(result["studies"], [1])
        self.assertEqual(row(result, "a", 0, "tuned")["median"], 2.0)
        self.assertEqual(result["wins"]["a"], {0: 1, 1: 0})

    def test_distribution_and_split(self):
        # Ten runs, two of them (20%) above twice the median of 1.
        losses = {("a", 0, "tuned", 1): [1.0] * 8 + [3.0, 5.0], ("a", 0, "default", 1): [1.0] * 10}
        s = row(analysis.analyse(definition(["a"], [0]), table(losses), resamples=0), "a", 0, "tuned")
        self.assertEqual((s["median"], s["mean"], s["tail_share"], s["split"]), (1.0, 1.6, 0.2, True))
        self.assertEqual(s["q10"], 1.0)
        self.assertAlmostEqual(s["q90"], 3.2, places=12)
        self.assertFalse(row(analysis.analyse(definition(["a"], [0]), table(losses), resamples=0),
                             "a", 0, "default")["split"])
        # (runs, tail share, split) about the threshold of 10% or more.
        for losses, tail, split in (([1.0] * 9 + [3.0], 0.1, True), ([1.0] * 10 + [3.0], 1 / 11, False)):
            s = row(analysis.analyse(definition(["a"], [0]), table({("a", 0, "tuned", 1): losses}), resamples=0),
                    "a", 0, "tuned")
            self.assertEqual((s["tail_share"], s["split"]), (tail, split), losses)


class LossFloor(unittest.TestCase):
    def test_floors_from_the_targets_scale(self):
        # Half a unit of the sixth digit of the largest |f|, squared, halved: |f| <= 1 on [0, 1] for every
        # target; on [-1, 0.1] 9 for the parabola, 3 for abs (both at -1).
        d = definition(["parabola", "sine", "abs", "step", "gauss"], [0])
        self.assertEqual(set(floor.loss_floors(d).values()), {1.25e-11})
        d = dict(definition(["parabola", "abs"], [0]), set=[{"name": "x-min", "value": "-1"},
                                                           {"name": "x-max", "value": "0.1"}])
        self.assertEqual(floor.loss_floors(d), {"parabola": 1.0125e-09, "abs": 1.125e-10})
        # study.json's floors win over the derived ones; --no-loss-floor gives none.
        self.assertEqual(analysis.floors_of(dict(d, loss_floor={"abs": 1e-3}))["abs"], 1e-3)
        self.assertEqual(analysis.floors_of(d, use=False), {"parabola": 0.0, "abs": 0.0})

    def test_ties_below_the_floor(self):
        # On abs rule 1 ends a million times below rule 0, both far below the floor 1.25e-11: a tie. On b
        # (floor 1.25e-11 too) rule 0 is twice rule 1 above it: the floor changes nothing there.
        losses = {("abs", 0, "tuned", 1): [1e-20, 2e-20, 3e-20], ("abs", 1, "tuned", 1): [1e-26, 2e-26, 3e-26],
                  ("abs", 0, "default", 1): [1e-3] * 3, ("abs", 1, "default", 1): [1e-3] * 3,
                  ("parabola", 0, "tuned", 1): [2e-5] * 3, ("parabola", 1, "tuned", 1): [1e-5] * 3,
                  ("parabola", 0, "default", 1): [1e-3] * 3, ("parabola", 1, "default", 1): [1e-3] * 3}
        d = definition(["abs", "parabola"], [0, 1])
        result = analysis.analyse(d, table(losses), resamples=0)
        self.assertEqual(result["floors"], {"abs": 1.25e-11, "parabola": 1.25e-11})
        self.assertEqual([row(result, "abs", r, "tuned")["median"] for r in (0, 1)], [1.25e-11, 1.25e-11])
        self.assertEqual([row(result, "abs", r, "tuned")["ratio"] for r in (0, 1)], [1.0, 1.0])
        self.assertEqual(result["wins"]["abs"], {0: 1, 1: 1})
        self.assertEqual(result["scores"]["loss"][0]["ratios"], [1.0, 2.0])
        improvement = next(i for i in result["improvement"] if i["problem"] == "abs")
        self.assertEqual(improvement["probability"], 0.5)
        self.assertEqual(row(result, "parabola", 0, "tuned")["ratio"], 2.0)
        # Without the floor, today's figures: rule 0's ratio on abs 1e6, rule 1 alone wins it.
        raw = analysis.analyse(d, table(losses), resamples=0, floor=False)
        self.assertAlmostEqual(row(raw, "abs", 0, "tuned")["ratio"], 1e6, delta=1e-6)
        self.assertEqual(raw["wins"]["abs"], {0: 0, 1: 1})
        self.assertEqual(next(i for i in raw["improvement"] if i["problem"] == "abs")["probability"], 0.0)


class Targets(unittest.TestCase):
    def test_fixed_targets_are_used_by_the_epochs_to_target(self):
        # Stages 1.0, 0.5, 0.1: a target of 0.6 is reached at stage 1 (10 epochs), 0.2 at stage 2 (20).
        finals = [final("a", r, k, s, 0.1 if r == 0 else 0.3, stages=[1.0, 0.5, 0.1 if r == 0 else 0.3])
                  for r in (0, 1) for k in ("tuned", "default") for s in (1, 2)]
        relative = analysis.analyse(definition(["a"], [0, 1]), finals, resamples=0)
        self.assertTrue(relative["relative"])
        self.assertEqual(relative["targets"]["a"], 0.2)
        self.assertEqual(row(relative, "a", 0, "tuned")["epochs_median"], 20)
        self.assertEqual(row(relative, "a", 1, "tuned")["epochs_median"], math.inf)
        fixed = analysis.analyse(definition(["a"], [0, 1], targets={"a": 0.6}), finals, resamples=0)
        self.assertFalse(fixed["relative"])
        self.assertEqual(fixed["targets"]["a"], 0.6)
        self.assertEqual([f["epochs"] for f in finals if f["rule"] == 1], [10] * 4)
        self.assertEqual(row(fixed, "a", 1, "tuned")["epochs_median"], 10)
        self.assertEqual(fixed["scores"]["epochs"][1]["score"], 1.0)

    def test_stage_epochs_match_epochs_to_target(self):
        stages = [0.5, None, 0.3, 0.4, 0.1, 0.1]
        running = profiles.running_best(stages)
        for target in (1.0, 0.5, 0.45, 0.3, 0.2, 0.1, 0.05, None):
            self.assertEqual(profiles.stage_epochs(running, 7, target), profiles.epochs_to_target(stages, 7, target),
                             target)


class Bootstrap(unittest.TestCase):
    def losses(self, b_scale):
        values = {}
        for s in (1, 2):
            for r in (0, 1):
                for k in ("tuned", "default"):
                    values[("a", r, k, s)] = [(1 + r) * (1 + 0.1 * seed) for seed in range(6)]
                    values[("b", r, k, s)] = [b_scale * (100 if r == 0 else 1) * (1 + 0.3 * seed) for seed in range(6)]
        return values

    def test_strata_do_not_mix_and_the_seed_is_fixed(self):
        d = definition(["a", "b"], [0, 1], targets={"a": 1.0, "b": 1.0})
        # Problem b's final seeds are others than a's: a draw that mixed them would find no run or b's.
        one = analysis.analyse(d, table(self.losses(1.0), first_seed={"b": 101}), resamples=200)
        again = analysis.analyse(d, table(self.losses(1.0), first_seed={"b": 101}), resamples=200)
        other = analysis.analyse(d, table(self.losses(1000.0), first_seed={"b": 101}), resamples=200)
        for r in (0, 1):
            for k in ("tuned", "default"):
                # Problem b's losses a thousand times larger leave problem a's intervals as they were.
                self.assertEqual(row(one, "a", r, k)["interval"], row(other, "a", r, k)["interval"])
                self.assertEqual(row(one, "a", r, k)["interval"], row(again, "a", r, k)["interval"])
        # Rule 1 is twice rule 0 on every seed of a: the paired draws keep the ratio at 2 exactly.
        low, high = row(one, "a", 1, "tuned")["interval"]
        self.assertAlmostEqual(low, 2.0, places=12)
        self.assertAlmostEqual(high, 2.0, places=12)
        # On b every run of rule 0 is worse than every run of rule 1: P(rule 0 better) is 0 in every draw,
        # yet 6 seeds cannot rule out more than the exact one-sided bound of 0 of 6.
        improvement = next(i for i in one["improvement"] if i["problem"] == "b")
        self.assertEqual((improvement["probability"], improvement["low"], improvement["high"], improvement["side"]),
                         (0.0, 0.0, 1 - 0.05 ** (1 / 6), "at most"))
        for s in one["scores"]["loss"].values():
            self.assertTrue(s["low"] <= s["score"] <= s["high"], s)

    def test_crossed_against_a_hand_bootstrap(self):
        # One problem, one rule, two studies on seeds 1-3: tuned 1 2 3 and 2 4 6, the shared defaults 1 5 9.
        import random
        from ffnnlab import stats
        losses = {("a", 0, "tuned", 1): [1.0, 2.0, 3.0], ("a", 0, "tuned", 2): [2.0, 4.0, 6.0],
                  ("a", 0, "default", 1): [1.0, 5.0, 9.0]}
        tuned = {1: {1: 1.0, 2: 2.0, 3: 3.0}, 2: {1: 2.0, 2: 4.0, 3: 6.0}}
        default = {1: 1.0, 2: 5.0, 3: 9.0}

        def ratio(seeds_of_study):
            """The defaults' median over the drawn studies of each one's median, over the tuned one's."""
            t = stats.median([stats.median([tuned[s][x] for x in seeds]) for s, seeds in seeds_of_study])
            d = stats.median([stats.median([default[x] for x in seeds]) for _, seeds in seeds_of_study])
            return d / t

        def hand(crossed, resamples=400):
            rng, ratios = random.Random(analysis.BOOTSTRAP_SEED), []
            for _ in range(resamples):
                if crossed:
                    seeds = rng.choices([1, 2, 3], k=3)
                    drawn = [(s, seeds) for s in rng.choices([1, 2], k=2)]
                else:
                    drawn = [(s, rng.choices([1, 2, 3], k=3)) for s in rng.choices([1, 2], k=2)]
                ratios.append(ratio(drawn))
            return stats.quantile(ratios, 0.025), stats.quantile(ratios, 0.975)
        result = analysis.analyse(definition(["a"], [0]), table(losses), resamples=400)
        self.assertEqual(row(result, "a", 0, "default")["interval"], hand(True))
        # The nested draw (seeds drawn anew in each drawn study) gives another interval here.
        self.assertNotEqual(hand(True), hand(False))

    def test_forked_workers_give_the_serial_bits(self):
        from unittest import mock
        from ffnnlab import stats
        values = self.losses(1.0)
        values[("b", 1, "tuned", 2)][2] = math.inf  # a diverged run
        values[("a", 0, "default", 1)][0] = None  # a failed one
        finals = analysis.distinct_defaults(table(values))
        t = analysis.Table(definition(["a", "b"], [0, 1]), finals)
        strata = {p: (t.studies, t.seeds[p]) for p in t.problems}
        copies = list(stats.crossed_resamples(strata, 3 * analysis.BOOTSTRAP_SHARE, analysis.BOOTSTRAP_SEED))
        pool = mock.Mock(wraps=analysis.concurrent.futures.ProcessPoolExecutor)
        with mock.patch.object(analysis.os, "cpu_count", return_value=3), \
                mock.patch.object(analysis.concurrent.futures, "ProcessPoolExecutor", pool):
            forked = analysis.replicates_of(t, copies)
        self.assertEqual(pool.call_args.args[0], 3)

        def bits(replicates):
            return [[v.hex() if isinstance(v, float) else v for v in r] for r in replicates]
        self.assertEqual(bits(forked), bits(analysis._replicates(t, copies)))
        self.assertIn(math.inf, [v for r in forked for v in r])

    def test_fast_enough_for_the_readme_study(self):
        """5 studies x 25 (problem, rule) x 10 final seeds x 2 kinds; the time is printed, not asserted."""
        problems, rules = ["parabola", "sine", "abs", "step", "gauss"], [0, 1, 2, 3, 4]
        finals = []
        for p_index, p in enumerate(problems):
            for r in rules:
                for s in range(1, 6):
                    for k in ("tuned", "default"):
                        for seed in range(10):
                            loss = (1 + p_index) * (1 + r * 0.1) * (1 + ((seed * 7 + s * 3 + r) % 11) / 20)
                            stages = [10 * loss / (1 + i) for i in range(100)] + [loss]
                            finals.append(final(p, r, k, 100 + seed, loss, s, [("eta", 0.01)] if k == "tuned"
                                                else [], stages))
        start = time.process_time()
        analysis.analyse(definition(problems, rules), finals, resamples=100)
        seconds = time.process_time() - start
        print(f"\nanalysis of the README's study, 100 resamples: {seconds:.2f} s processor time; "
              f"{analysis.RESAMPLES} resamples about {seconds * analysis.RESAMPLES / 100:.0f} s", file=sys.stderr)


class Resolution(unittest.TestCase):
    Z = 1.959963984540054

    def test_pairs_against_hand_arithmetic(self):
        # d = 0.5, 0.1, 0.3: mean 0.3, s = sqrt((0.04 + 0.04 + 0) / 2) = 0.2; smallest 1.96 x 0.2 / sqrt(3).
        r = analysis.pair_resolution([1.0, 0.8, 0.9], [0.5, 0.7, 0.6])
        self.assertAlmostEqual(r["mean_difference"], 0.3, places=15)
        self.assertAlmostEqual(r["spread"], 0.2, places=15)
        self.assertAlmostEqual(r["smallest"], self.Z * 0.2 / 3 ** 0.5, places=15)
        self.assertEqual((r["resolved"], r["studies_needed"], r["studies"]), (True, 2, 3))
        # d = 0.1, -0.05, -0.05, 0.2: mean 0.05, s = sqrt(0.045 / 3); open, (1.96 s / 0.05)^2 = 23.05 -> 24.
        r = analysis.pair_resolution([0.6, 0.5, 0.4, 0.7], [0.5, 0.55, 0.45, 0.5])
        self.assertAlmostEqual(r["smallest"], self.Z * 0.015 ** 0.5 / 2, places=14)
        self.assertEqual((r["resolved"], r["studies_needed"]), (False, 24))
        # Opposite in turn: a mean of 0 no count of studies resolves; equal in every study is resolved (a tie).
        self.assertEqual(analysis.pair_resolution([1.0, 0.0], [0.5, 0.5])["studies_needed"], None)
        self.assertFalse(analysis.pair_resolution([1.0, 0.0], [0.5, 0.5])["resolved"])
        self.assertTrue(analysis.pair_resolution([0.5, 0.5], [0.5, 0.5])["resolved"])
        # One study says nothing of the spread.
        self.assertEqual(analysis.pair_resolution([1.0], [0.0])["resolved"], None)

    def test_of_a_study_and_its_open_pairs(self):
        # Three studies of two problems: rule 1 best on a in every study; on b rules 0 and 2 trade places.
        losses = {}
        for s, (b0, b2) in enumerate([(1.0, 2.0), (2.0, 1.0), (1.0, 1.5)], 1):
            losses.update({("a", 0, "tuned", s): [2.0] * 3, ("a", 1, "tuned", s): [1.0] * 3,
                           ("a", 2, "tuned", s): [2.5] * 3, ("b", 0, "tuned", s): [b0] * 3,
                           ("b", 1, "tuned", s): [9.0] * 3, ("b", 2, "tuned", s): [b2] * 3})
        for p in "ab":
            for r in (0, 1, 2):
                losses[(p, r, "default", 1)] = [5.0] * 3
        result = analysis.analyse(definition(["a", "b"], [0, 1, 2], targets={"a": 1.0, "b": 1.0}), table(losses),
                                  resamples=0)
        self.assertEqual(analysis.ranking(result, "loss", [0, 1, 2]), [0, 2, 1])
        rows = {(r["rule_a"], r["rule_b"]): r for r in result["resolution"]["loss"]}
        # Per study, rule 0 against rule 2: on a 2 / 1 against 2.5 / 1 every time; on b 1, 2, 1 against 2, 1, 1.5.
        a0, a2 = (4 - 2) / 3, (4 - 2.5) / 3
        d = [(a0 + 1) / 2 - (a2 + (4 - 2) / 3) / 2, (a0 + (4 - 2) / 3) / 2 - (a2 + 1) / 2,
             (a0 + 1) / 2 - (a2 + (4 - 1.5) / 3) / 2]
        mean = sum(d) / 3
        spread = (sum((x - mean) ** 2 for x in d) / 2) ** 0.5
        self.assertAlmostEqual(rows[(0, 2)]["mean_difference"], mean, places=14)
        self.assertAlmostEqual(rows[(0, 2)]["spread"], spread, places=14)
        self.assertAlmostEqual(rows[(0, 2)]["smallest"], self.Z * spread / 3 ** 0.5, places=14)
        # 0.111 against a smallest resolvable 0.196: open, (1.96 x 0.173 / 0.111)^2 = 9.3 -> 10 studies.
        self.assertEqual((rows[(0, 2)]["resolved"], rows[(0, 2)]["studies_needed"]),
                         (False, math.ceil((self.Z * spread / mean) ** 2)))
        self.assertEqual(rows[(0, 2)]["studies_needed"], 10)
        self.assertTrue(rows[(0, 2)]["adjacent"])
        self.assertFalse(rows[(0, 1)]["adjacent"])
        self.assertTrue(rows[(1, 2)]["resolved"])
        self.assertEqual(analysis.open_pairs(result, ("loss",)), [("loss", 0, 2)])


    def test_a_pair_the_studies_reverse_stays_open(self):
        # Rule 0 ranks first by the score of the medians (0.6 against 0.5); study by study rule 1 is far ahead.
        scores = {0: {"score": 0.6, "study_scores": [0.1, 0.2, 0.1]}, 1: {"score": 0.5, "study_scores": [0.9, 0.8, 0.9]}}
        result = {"scores": {"loss": scores, "epochs": {0: {"score": 1.0, "study_scores": [1.0] * 3},
                                                        1: {"score": 1.0, "study_scores": [1.0] * 3}}}}
        result["resolution"] = analysis.resolution(result, [0, 1])
        row = result["resolution"]["loss"][0]
        self.assertEqual((row["resolved"], row["agrees"]), (True, False))
        self.assertTrue(result["resolution"]["epochs"][0]["agrees"])
        self.assertEqual(analysis.open_pairs(result), [("loss", 0, 1)])


class Edges(unittest.TestCase):
    def test_positions_on_log_and_linear_ranges(self):
        # (value, low, high, log, side): on a log range 0.7 is near the top of [1e-4, 1], 0.5 is not.
        cases = [(0.9986, 1e-4, 1.0, True, "upper"), (0.7, 1e-4, 1.0, True, "upper"), (0.5, 1e-4, 1.0, True, None),
                 (0.5, 0.0, 1.0, False, None), (1.5e-4, 1e-4, 1.0, True, "lower"),
                 (0.9896, 0.0, 0.99, False, "upper"), (0.04, 0.0, 1.0, False, "lower"),
                 (0.01, 1e-4, 1.0, True, None), (0.94, 0.0, 1.0, False, None)]
        for value, low, high, log, side in cases:
            position = profiles.edge_position(value, low, high, log)
            self.assertEqual(profiles.edge_side(position), side, (value, low, high, log, position))
        self.assertAlmostEqual(profiles.edge_position(0.01, 1e-4, 1.0, True), 0.5)

    def test_edges_of_each_study(self):
        space = {"1": [{"name": "eta", "low": 1e-4, "high": 1.0, "log": True},
                       {"name": "mu", "low": 0.0, "high": 0.99, "log": False}]}
        finals = [final("abs", 1, "tuned", seed, 1.0, s, [("eta", 0.9986 if s == 1 else 0.01), ("mu", 0.5)])
                  for s in (1, 2) for seed in (1, 2)]
        finals += [final("abs", 1, "default", seed, 1.0, 1) for seed in (1, 2)]
        found = analysis.edges(definition(["abs"], [1], space), finals)
        self.assertEqual([(e["study"], e["setting"], e["side"]) for e in found], [(1, "eta", "upper")])
        from ffnnlab.study import report
        self.assertEqual(report.edge_line(found[0], 1),
                         "abs, rule 1: eta = 0.9986 lies at the upper edge of [0.0001, 1]: widen the space")

    def test_the_default_point_and_the_setting_s_own_bound_ask_for_no_wider_space(self):
        from ffnnlab.study import report
        from ffnnlab.study.definition import accepted_bounds
        listing = [{"name": "mu", "type": "real", "accepted": "a number >= 0 and < 1"},
                   {"name": "beta2", "type": "real", "accepted": "a number >= 0 and < 1"},
                   {"name": "eta", "type": "real", "accepted": "a finite number >= 0"},
                   {"name": "epsilon", "type": "real", "accepted": "a finite number >= 1e-12"}]
        bounds = accepted_bounds(listing)
        self.assertEqual(bounds, {"mu": (0.0, 1.0), "beta2": (0.0, 1.0), "eta": (0.0, None),
                                  "epsilon": (1e-12, None)})
        space = {"4": [{"name": "beta2", "low": 0.9, "high": 0.9999, "log": False},
                       {"name": "mu", "low": 0.0, "high": 0.99, "log": False},
                       {"name": "eta", "low": 1e-4, "high": 1.0, "log": True}]}
        d = dict(definition(["abs"], [4], space), defaults={"4": {"beta2": 0.999, "mu": 0.5, "eta": 0.01}})
        # (tuned values, the reasons of the edges found by setting, the line's ending)
        cases = [([("beta2", 0.999), ("mu", 0.5), ("eta", 0.01)], {"beta2": "default"}, "asks for no wider space"),
                 ([("beta2", 0.95), ("mu", 0.0), ("eta", 0.01)], {"mu": "bound"},
                  "the lowest mu the program takes: the space cannot widen there"),
                 ([("beta2", 0.9998), ("mu", 0.989), ("eta", 0.01)], {"beta2": None, "mu": None}, "widen the space"),
                 ([("beta2", 0.95), ("mu", 0.5), ("eta", 1.2e-4)], {"eta": None}, "widen the space")]
        for params, reasons, ending in cases:
            with self.subTest(params=params):
                finals = [final("abs", 4, "tuned", 1, 1.0, 1, params)]
                found = analysis.edges(d, finals, bounds)
                self.assertEqual({e["setting"]: e["reason"] for e in found}, reasons)
                self.assertTrue(report.edge_line(found[0], 1).endswith(ending), report.edge_line(found[0], 1))
        # A default clipped onto the space's end is the space's doing: widen it.
        clipped = dict(d, defaults={"4": {"beta2": 0.9999, "mu": 0.5, "eta": 0.01}})
        found = analysis.edges(clipped, [final("abs", 4, "tuned", 1, 1.0, 1, [("beta2", 0.9999), ("mu", 0.5)])], bounds)
        self.assertEqual([e["reason"] for e in found], [None])
        # Without the program's listing only the default point is known.
        found = analysis.edges(d, [final("abs", 4, "tuned", 1, 1.0, 1, [("beta2", 0.95), ("mu", 0.0)])])
        self.assertEqual([e["reason"] for e in found], [None])


class Answer(unittest.TestCase):
    """The answer's sentences: its sure and open claims are the resolution's (on a study of four rules
    whose resolution is known: one resolved pair, one open, one tie), and each problem's winner with its
    wins, rules tied below the loss floor said to tie."""
    # Three studies, two seeds: on a rule 0 ends at 1 in every study, rules 1 and 3 at 2.5, rule 2 at 2.2,
    # 2.8 and 2.35 (ratios to the best 2.2 to 2.8); on abs every rule ends far below the floor, each at
    # its own loss. Per study, rule 0's loss score is 1 and rule 2's (1 + (4 - r) / 3) / 2: 0.8, 0.7,
    # 0.775; rules 1 and 3 0.75 in every study.
    A = {0: [1.0] * 3, 1: [2.5] * 3, 2: [2.2, 2.8, 2.35], 3: [2.5] * 3}
    ABS = {0: 1e-20, 1: 1e-25, 2: 1e-22, 3: 1e-30}
    CLAIM = re.compile(r"(?:Rule (\d) ranks above rule (\d)|Rules (\d) and (\d) tie|Whether rule (\d) ranks above "
                       r"rule (\d)) by (final loss|epochs to target)")

    def study(self):
        finals = []
        for s in (1, 2, 3):
            for r, losses in self.A.items():
                for seed in (1, 2):
                    for p, loss in (("a", losses[s - 1]), ("abs", self.ABS[r] * s)):
                        finals.append(final(p, r, "tuned", seed, loss, s, [("eta", 0.01)], stages=[10.0, loss]))
        for r in self.A:
            for seed in (1, 2):
                finals += [final("a", r, "default", seed, 5.0, 1, stages=[10.0, 5.0]),
                           final("abs", r, "default", seed, 1e-3, 1, stages=[10.0, 1e-3])]
        d = definition(["a", "abs"], [0, 1, 2, 3])
        return d, analysis.analyse(d, finals, resamples=0)

    def test_claims_are_the_resolution_s(self):
        from ffnnlab.study import report
        d, result = self.study()
        found = analysis.answer(d, result)
        # 0.2, 0.3, 0.225 per study: mean 0.2417, s 0.0520, 1.96 s / sqrt(3) = 0.0589 resolves it. Rule 2
        # against rule 1: 0.05, -0.05, 0.025, the same s: 0.0083 is open, (1.96 s / 0.0083)^2 = 149.8 studies.
        self.assertEqual(found["sure"][:2], [
            "Rule 0 ranks above rule 2 by final loss: by 0.242 per study (95% interval 0.183 - 0.301), where "
            "0.059 is resolved; rule 0 scores higher in 3 of 3 studies.",
            "Rules 1 and 3 tie by final loss in every one of the 3 studies (0.750 each)."])
        self.assertEqual(found["open"], [
            "Whether rule 2 ranks above rule 1 by final loss is open: a difference of 0.008 per study where 0.059 "
            "is resolved; about 150 studies would resolve it; rule 2 scores higher in 2 of 3 studies."])
        # Every neighbour of both rankings is said once, sure exactly where scores.csv says resolved.
        label = dict((label, key) for key, label in analysis.ANSWER_MEASURES)
        said = {}
        for part in ("sure", "open"):
            for text in found[part]:
                m = self.CLAIM.match(text)
                self.assertIsNotNone(m, text)
                a, b = (int(g) for g in m.groups()[:6] if g is not None)
                said[(label[m.group(7)], a, b)] = part
        rows = list(csv.DictReader(io.StringIO(report.scores_table(d, result))))
        table = {(r["measure"], int(r["rule"]), int(r["next_rule"])): r["resolved"] for r in rows if r["next_rule"]}
        self.assertEqual(said, {k: "sure" if v == "yes" else "open" for k, v in table.items()})
        self.assertEqual(table[("loss", 2, 1)], "no")
        self.assertEqual({(key, a, b) for key, a, b in analysis.open_pairs(result)},
                         {k for k, v in said.items() if v == "open"})
        # The winners: rule 0 alone on a; on abs, all four at the floor, a tie (not rule 0 "winning").
        self.assertEqual(result["wins"]["abs"], {0: 3, 1: 3, 2: 3, 3: 3})
        self.assertTrue(found["problems"][0].startswith("a: rule 0 wins every one of the 3 studies; against rule 2"))
        self.assertEqual(found["problems"][1], "abs: rules 0, 1, 2 and 3 tie, each with the lowest median in every "
                                               "one of the 3 studies; their medians lie at the loss floor "
                                               "(1.25e-11), below which losses count as equal.")

    def test_a_pair_the_studies_reverse_and_one_study(self):
        scores = {0: {"score": 0.6, "study_scores": [0.1, 0.2, 0.1]}, 1: {"score": 0.5, "study_scores": [0.9, 0.8, 0.9]}}
        result = {"scores": {"loss": scores}}
        result["resolution"] = {"loss": [dict(analysis.pair_resolution(scores[0]["study_scores"],
                                                                       scores[1]["study_scores"]),
                                              rule_a=0, rule_b=1, difference=0.1, agrees=False)]}
        # Per study -0.8, -0.6, -0.8: s = 0.1155, 1.96 s / sqrt(3) = 0.131 about the mean 0.733.
        sure, text = analysis.rank_claim(result, "loss", "final loss", 0, 1)
        self.assertFalse(sure)
        self.assertEqual(text, "Whether rule 0 ranks above rule 1 by final loss is open: the scores of the medians "
                               "over studies put rule 0 ahead (0.600 against 0.500), but study by study rule 1 is "
                               "ahead, by 0.733 (95% interval 0.603 - 0.864); rule 0 scores higher in 0 of 3 studies")
        # One study resolves nothing.
        one = {"scores": {"loss": {r: {"score": s["score"], "study_scores": s["study_scores"][:1]}
                                   for r, s in scores.items()}}}
        one["resolution"] = {"loss": [dict(analysis.pair_resolution([0.6], [0.5]), rule_a=0, rule_b=1,
                                           difference=0.1, agrees=True)]}
        self.assertEqual(analysis.rank_claim(one, "loss", "final loss", 0, 1),
                         (False, "Whether rule 0 ranks above rule 1 by final loss is open: with one study the "
                                 "spread between studies is unknown, and so is what the ranking resolves (run two "
                                 "or more, --studies)"))

    def test_winners_and_ties_of_wins(self):
        medians = {("sine", 0): 3e-3, ("sine", 1): 2e-3, ("sine", 2): 1e-3, ("abs", 0): 5e-9, ("abs", 1): 4e-9,
                   ("abs", 2): 9e-9}
        base = {"studies": [1, 2, 3], "floors": {"sine": 1.25e-11, "abs": 1.25e-11},
                "scores": {key: {r: {"score": 0.5, "low": None, "high": None, "study_scores": [0.5] * 3}
                                 for r in (0, 1, 2)} for key, _ in analysis.ANSWER_MEASURES},
                "stats": [{"problem": p, "rule": r, "kind": "tuned", "median": m} for (p, r), m in medians.items()],
                "improvement": [{"problem": "sine", "rule_a": 1, "rule_b": 2, "probability": 0.2, "low": 0.1,
                                 "high": 0.3},
                                {"problem": "abs", "rule_a": 0, "rule_b": 1, "probability": 0.45, "low": 0.3,
                                 "high": 0.6}]}
        base["resolution"] = analysis.resolution(base, [0, 1, 2])
        d = {"problems": ["sine", "abs"], "rules": [0, 1, 2]}
        cases = [({"sine": {0: 0, 1: 0, 2: 3}, "abs": {0: 1, 1: 2, 2: 0}}, [
            "sine: rule 2 wins every one of the 3 studies; against rule 1, the next by median, its runs end lower "
            "more often than not (P 0.80, 95% interval 0.70 - 0.90).",
            "abs: rule 1 wins 2 of 3 studies (rule 0 1): the winner changes from study to study; against rule 0, "
            "the next by median, not surely: P(its run ends lower) 0.55, 95% interval 0.40 - 0.70."]),
            # Rule 1 tied rule 2 at the lowest median in one study; rules 0 and 1 win as many studies of abs.
            ({"sine": {0: 0, 1: 1, 2: 3}, "abs": {0: 2, 1: 2, 2: 1}}, [
                "sine: rule 2 wins every one of the 3 studies (tied in some: rule 1 1); against rule 1, the next "
                "by median, its runs end lower more often than not (P 0.80, 95% interval 0.70 - 0.90).",
                "abs: rules 0 and 1 tie, each with the lowest median in 2 of 3 studies (rule 2 1): the winner "
                "changes from study to study."])]
        for wins, sentences in cases:
            with self.subTest(wins=wins):
                self.assertEqual(analysis.answer(d, dict(base, wins=wins))["problems"], sentences)
        one = dict(base, studies=[1], wins={"sine": {0: 0, 1: 1, 2: 1}, "abs": {0: 0, 1: 1, 2: 0}})
        self.assertEqual(analysis.answer(d, one)["problems"][0], "sine: rules 1 and 2 tie at the lowest median.")
        self.assertTrue(analysis.answer(d, one)["problems"][1].startswith("abs: rule 1 wins; against rule 0"))


class Cost(unittest.TestCase):
    def test_runs_epochs_and_seconds_apart(self):
        trial = types.SimpleNamespace(number=0, value=0.1, params={"eta": 0.01})
        trials = [{"problem": "a", "rule": 0, "study": s, "trial": trial, "status": "ok", "value": 0.1,
                   "results": [("ok", summary(0.1, [1.0] * 4, delta=5), {"seconds": 1.0}),
                               ("failed", None, {"seconds": 0.25})]} for s in (1, 2)]
        finals = [final("a", 0, "tuned", 1, 0.1, 1, [("eta", 0.01)], stages=[1.0] * 6, seconds=2.0),
                  final("a", 0, "default", 1, math.inf, 1, seconds=3.0), final("a", 0, "default", 2, None, 1)]
        costs = analysis.cost(definition(["a"], [0]), trials, finals)
        # Tuning: two runs of 3 stages x 5 epochs, two failed runs (no summary, no epochs known).
        self.assertEqual(costs[("a", 0)], {"tuning_runs": 4, "tuning_epochs": 30, "tuning_seconds": 2.5,
                                           "final_runs": 2, "final_epochs": 50 + 20, "final_seconds": 5.0})
        self.assertEqual(costs[("all", "all")], costs[("a", 0)])
        # A default run that two studies share (the same command) counts once, in the cost and the rows.
        for f in finals[:2]:
            f["result"][2]["command"] = ["ffnn", f["kind"], str(f["seed"])]
        shared = dict(finals[1], study=2)
        self.assertEqual(analysis.cost(definition(["a"], [0]), [], finals + [shared])[("a", 0)]["final_runs"], 2)
        result = analysis.analyse(definition(["a"], [0]), finals + [shared], resamples=0)
        self.assertEqual(row(result, "a", 0, "default")["runs"], 2)
        self.assertEqual(analysis.trial_epochs(trials[0]), 15)


class Report(unittest.TestCase):
    def test_the_wall_time_is_the_total_over_the_runs_of_the_study(self):
        import json
        import shutil
        import tempfile
        from ffnnlab.study import report
        out = tempfile.mkdtemp(prefix="study-analysis-")
        try:
            # A first `study run`, interrupted, and the one that resumes it.
            for seconds in (1.5, 2.25):
                report.add_wall_time(out, seconds)
            with open(os.path.join(out, "timing.json")) as f:
                self.assertEqual(json.load(f), {"wall_seconds": 3.75})
        finally:
            shutil.rmtree(out)

    def test_tables_of_two_studies(self):
        import csv
        import shutil
        import tempfile
        from ffnnlab.study import report
        d = definition(["a", "b"], [0, 1])
        d.update(trials=2, round=1, tuning_seeds=[1, 1], final_seeds=[1, 3], set=[], sampler="tpe", study_seed=0,
                 program="ffnn")
        trials, finals = [], []
        for p in d["problems"]:
            for r in d["rules"]:
                for s in (1, 2):
                    for number in range(2):
                        eta = 0.01 * (number + 1) * s
                        loss = 0.1 * (1 + r) / (number + s)
                        trials.append({"problem": p, "rule": r, "study": s, "status": "ok", "value": loss,
                                       "trial": types.SimpleNamespace(number=number, value=loss, params={"eta": eta}),
                                       "results": [("ok", summary(loss), {"seconds": 0.1})]})
                    for k in ("tuned", "default"):
                        for seed in (1, 2, 3):
                            finals.append(final(p, r, k, seed, 0.1 * (1 + r) * (1 + seed / 10) * (s if k == "tuned"
                                                                                                  else 3),
                                                s, [("eta", 0.02 * s)] if k == "tuned" else []))
        out = tempfile.mkdtemp(prefix="study-analysis-")
        try:
            report.report(out, d, trials, finals, resamples=50)

            def read(name):
                with open(os.path.join(out, name), newline="") as f:
                    return list(csv.DictReader(f))
            rows = read("summary.csv")
            tuned = next(r for r in rows if (r["problem"], r["rule"], r["kind"]) == ("a", "0", "tuned"))
            self.assertEqual((tuned["studies"], tuned["wins"], tuned["target_kind"]), ("2", "2", "relative"))
            self.assertEqual(tuned["settings"], "study 1: eta=0.02; study 2: eta=0.04")
            self.assertEqual((float(tuned["study_low"]), float(tuned["study_high"])), (0.12, 0.24))
            self.assertEqual({r["study"] for r in read("trials.csv")} | {r["study"] for r in read("final.csv")},
                             {"1", "2"})
            scores = read("scores.csv")
            self.assertEqual(len(scores), 4)
            # Rule 0 ahead of rule 1 on the loss score in both studies: ranked first, its neighbour rule 1.
            first = next(r for r in scores if (r["rule"], r["measure"]) == ("0", "loss"))
            self.assertEqual((first["rank"], first["next_rule"]), ("1", "1"))
            self.assertIn(first["resolved"], ("yes", "no"))
            self.assertEqual(next(r for r in scores if (r["rule"], r["measure"]) == ("1", "loss"))["next_rule"], "")
            with open(os.path.join(out, "summary.md")) as f:
                text = f.read()
            self.assertIn("median over the 2 studies", text)
            self.assertIn("## Resolution of the ranking (tuned rules)", text)
            self.assertIn("Ranking by median final best loss: rule 0 > rule 1.", text)
            self.assertEqual(read("improvement.csv")[0]["units"], "3")
            self.assertIn("| rule 0 | tuned | study 1: eta=0.02; study 2: eta=0.04 | 6/6 |", text)
            # Rule 1's tuned runs on b ten times its defaults, one of its default runs far above the rest.
            for f in finals:
                if (f["problem"], f["rule"]) == ("b", 1):
                    loss = f["result"][1]["best_loss"]
                    f["result"][1]["best_loss"] = loss * 10 if f["kind"] == "tuned" else (
                        loss * 100 if f["seed"] == 3 and study_of(f) == 1 else loss)
            report.report(out, d, trials, finals, resamples=0)
            with open(os.path.join(out, "summary.md")) as f:
                text = f.read()
            self.assertRegex(text, r"Rule 1: the tuned setting's median \(\S+\) is worse than the default's")
            self.assertIn("Rule 1 default is split: 17% of its final runs end above twice its median", text)
            with open(os.path.join(out, "report.html")) as f:
                self.assertEqual(f.read().count("<tr class=\"flagged\">"), 2)
            # A link at plots (or timing.json) that someone else put there is not followed.
            elsewhere = os.path.join(out, "elsewhere")
            os.mkdir(elsewhere)
            shutil.rmtree(os.path.join(out, "plots"), ignore_errors=True)
            os.symlink(elsewhere, os.path.join(out, "plots"))
            with open(os.path.join(elsewhere, "t.json"), "w") as f:
                f.write('{"wall_seconds": 5}')
            os.symlink(os.path.join(elsewhere, "t.json"), os.path.join(out, "timing.json"))
            report.report(out, d, trials, finals, resamples=0)
            self.assertEqual(sorted(os.listdir(elsewhere)), ["t.json"])
            self.assertEqual(read("cost.csv")[-1]["study_wall_seconds"], "")
        finally:
            shutil.rmtree(out)


class Texts(unittest.TestCase):
    def test_one_sided_shares_and_scores_at_their_ends(self):
        from ffnnlab.study import report
        self.assertEqual(report.share_text({"low": 0.0, "high": 0.2589, "side": "at most"}), "<= 0.259")
        self.assertEqual(report.share_text({"low": 0.7411, "high": 1.0, "side": "at least", "mc": (0.004, 0.0)}),
                         ">= 0.74")
        self.assertEqual(report.share_text({"low": 0.1234, "high": 0.5, "side": None, "mc": (0.004, 0.04)}),
                         "0.12 - 0.5")
        # Each end keeps the digits of its own error: a wide upper tail does not round the low end to 0.
        self.assertEqual(report.interval_text((1.0, 17.3), 4, (0.0, 3.0)), "1 - 20")
        score = {"score": 0.8, "low": 0.68, "high": 0.8, "mc": (0.004, 0.004), "end": "upper", "at_point": 0.4}
        self.assertRegex(report.score_interval_text(score),
                         r"^0\.68 - 0\.8 \(the score at its upper end: 40% of the resamples give that very score")
        self.assertEqual(report.score_interval_text(dict(score, score=1.0, low=0.9, high=1.0)),
                         "0.9 - 1 (1, the highest score: best on every problem in 40% of the resamples)")
        self.assertEqual(report.score_interval_text(dict(score, end=None, high=0.9)), "0.68 - 0.9")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
