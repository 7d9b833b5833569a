#!/usr/bin/python3
"""Tests of ffnnlab.stats beyond the sweep's quantiles and paired ratios: the
whole distribution (mean, IQM, q10, q90, tail share), the probability of
improvement and its interval, the stratified bootstrap, and ties in the
paired comparison; against hand values, SciPy and the older bootstraps.

  stats_test.py TOOLS_DIR [unittest arguments, e.g. a class name]
"""
import os
import random
import sys
import unittest

TOOLS = sys.argv[1]
sys.dont_write_bytecode = True
try:
    import numpy
    import scipy.stats
except ImportError:
    print("no SciPy for this python3 (Debian: apt-get install python3-scipy): skipped")
    sys.exit(77)
sys.path.insert(0, os.path.realpath(TOOLS))
from ffnnlab import stats  # noqa: E402


def tables():
    """Small samples of every size from 1 to 13: spread over decades, and rounded so that values tie."""
    rng = random.Random(29)
    for n in range(1, 14):
        yield [10 ** rng.uniform(-6, -2) for _ in range(n)]
        yield [round(rng.uniform(0, 3)) / 4 for _ in range(n)]


class Distribution(unittest.TestCase):
    def test_by_hand(self):
        # Cut n // 4 from each end: 2 of 8, 1 of 5, none of 3.
        self.assertEqual(stats.iqm([8, 1, 7, 2, 6, 3, 5, 4]), 4.5)
        self.assertEqual(stats.iqm([100, 2, 3, 4, -50]), 3)
        self.assertEqual(stats.iqm([1, 2, 6]), 3)
        # A correctly rounded sum: sum() would give 0.9999999999999999 and a mean below 0.1.
        self.assertEqual(stats.mean([0.1] * 10), 0.1)
        # h = 0.1 * 10 = 1 and 0.9 * 10 = 9 on 0 .. 10; between ranks on 0 .. 4.
        self.assertEqual((stats.q10(range(11)), stats.q90(range(11))), (1, 9))
        self.assertAlmostEqual(stats.q10([4, 0, 2, 1, 3]), 0.4, places=15)
        # Median 1.5: only 10 exceeds 3. Twice the median itself is not beyond it.
        self.assertEqual(stats.tail_share([1, 1, 1, 2, 2.5, 10]), 1 / 6)
        self.assertEqual(stats.tail_share([1, 2, 3, 4, 6]), 0)
        self.assertEqual(stats.tail_share([1, 2, 3, 4, 6.5]), 1 / 5)
        self.assertEqual(stats.tail_share([1, 5, 9], median=2), 2 / 3)
        self.assertIsNone(stats.tail_share([]))
        row = stats.describe_distribution([1, 1, 1, 2, 2.5, 10])
        self.assertEqual((row["median"], row["tail_share"], row["iqm"]), (1.5, 1 / 6, 1.625))
        self.assertEqual(set(stats.describe_distribution([]).values()), {None})

    def test_against_scipy_and_numpy(self):
        for values in tables():
            with self.subTest(values=values):
                self.assertAlmostEqual(stats.iqm(values), scipy.stats.trim_mean(values, 0.25),
                                       delta=1e-14 * max(values))
                self.assertAlmostEqual(stats.mean(values), numpy.mean(values), delta=1e-14 * max(values))
                self.assertAlmostEqual(stats.q10(values), numpy.quantile(values, 0.1), delta=1e-14 * max(values))
                self.assertAlmostEqual(stats.q90(values), numpy.quantile(values, 0.9), delta=1e-14 * max(values))
                m = numpy.median(values)
                self.assertEqual(stats.tail_share(values), numpy.mean(numpy.array(values) > 2 * m))


class Improvement(unittest.TestCase):
    def test_by_hand(self):
        # 1 beats both 2s, 2 ties both: (2 + 2 * 0.5) / 6.
        self.assertEqual(stats.probability_of_improvement([1, 2, 3], [2, 2]), 0.5)
        self.assertEqual(stats.probability_of_improvement([3], [1, 3, 5]), 0.5)
        self.assertEqual(stats.probability_of_improvement([1, 2], [3, 4]), 1.0)
        self.assertEqual(stats.probability_of_improvement([2, 2], [2]), 0.5)
        inf = float("inf")
        self.assertEqual(stats.probability_of_improvement([inf, 1], [inf, 2]), 0.625)
        self.assertIsNone(stats.probability_of_improvement([], [1]))

    def test_against_mann_whitney(self):
        samples = list(tables())
        for a, b in zip(samples, samples[3:]):
            with self.subTest(a=a, b=b):
                u = scipy.stats.mannwhitneyu(b, a).statistic
                p = stats.probability_of_improvement(a, b)
                self.assertAlmostEqual(p, u / (len(a) * len(b)), places=14)
                self.assertAlmostEqual(p + stats.probability_of_improvement(b, a), 1.0, places=14)

    def test_interval(self):
        # Paired by seed, seed 1 (1 against 2) and seed 2 (3 against 4) move together: a draw of
        # both seeds gives 3/4, of one seed twice 1. Unpaired, A's [3, 3] meets B's [2, 2] (1/16).
        a, b = {1: 1.0, 2: 3.0, 3: None, 4: 0.5}, {1: 2.0, 2: 4.0, 3: 1.0}
        self.assertEqual(stats.improvement_interval(a, b), (0.75, 1.0))
        self.assertEqual(stats.improvement_interval([1.0, 3.0], [2.0, 4.0]), (0.0, 1.0))
        self.assertEqual(stats.improvement_interval([1.0, 1.0], [2.0]), (1.0, 1.0))
        self.assertIsNone(stats.improvement_interval({1: 1.0}, {2: 1.0}))
        self.assertIsNone(stats.improvement_interval([], [1.0]))
        rng = random.Random(33)
        a, b = [rng.lognormvariate(0, 1) for _ in range(20)], [rng.lognormvariate(0.5, 1) for _ in range(30)]
        low, high = stats.improvement_interval(a, b)
        self.assertEqual((low, high), stats.improvement_interval(a, b))
        self.assertLess(low, stats.probability_of_improvement(a, b))
        self.assertLess(stats.probability_of_improvement(a, b), high)


class Bootstrap(unittest.TestCase):
    def test_strata_never_mix(self):
        # Units are (seed, tuned, default) per seed; the two strata lie in disjoint ranges.
        low = [(s, s / 100, s / 100 + 0.001) for s in range(10)]
        high = [(s, 100 + s / 100, 100 + s / 100 + 0.001) for s in range(7)]
        strata = {"parabola": low, "sine": high}
        seen = []

        def statistic(copy):
            seen.append(copy)
            return {key: stats.median([u[1] for u in units]) for key, units in copy.items()}

        intervals = stats.stratified_bootstrap(strata, statistic, resamples=500)
        self.assertEqual(len(seen), 500)
        for copy in seen:
            self.assertEqual(list(copy), ["parabola", "sine"])
            for key, units in copy.items():
                self.assertEqual(len(units), len(strata[key]))
                # Whole units from its own stratum: a seed's tuned and default runs stay together.
                self.assertTrue(set(units) <= set(strata[key]))
        self.assertLess(intervals["parabola"][1], 0.1)
        self.assertGreaterEqual(intervals["sine"][0], 100)

    def test_nested_studies_then_seeds(self):
        # Two studies of one problem in disjoint ranges: each resampled study holds one study's seeds only.
        studies = [[1.0 + s / 100 for s in range(5)], [10.0 + s / 100 for s in range(3)]]
        seen = []
        stats.stratified_bootstrap({"abs": studies}, lambda c: seen.append(c) or 0.0, resamples=300, nested=True)
        kinds = set()
        for copy in seen:
            self.assertEqual(len(copy["abs"]), 2)
            homes = []
            for group in copy["abs"]:
                home = next(i for i, study in enumerate(studies) if group[0] in study)
                self.assertTrue(set(group) <= set(studies[home]))
                self.assertEqual(len(group), len(studies[home]))
                homes.append(home)
            kinds.add(tuple(sorted(homes)))
        # Studies are drawn with replacement: both twice the same study and one of each occur.
        self.assertTrue(kinds == {(0, 0), (0, 1), (1, 1)})

    def test_matches_the_older_bootstraps(self):
        # Two strata drawn in key order are the unpaired ratio's draws; one stratum of ratios the paired one's.
        a, b = [5.0, 7.0, 6.0, 9.0, 4.0, 8.0], [10.0, 12.0, 9.0, 11.0, 14.0]
        self.assertEqual(stats.stratified_bootstrap({0: a, 1: b}, lambda s: stats.median(s[0]) / stats.median(s[1])),
                         stats.bootstrap_ratio_interval(a, b))
        values = {s: v for s, v in enumerate(a)}
        reference = {s: v for s, v in enumerate(b)}
        paired = stats.paired_comparison(values, reference)
        ratios, _ = stats.paired_ratios(values, reference)
        self.assertEqual(stats.stratified_bootstrap({"p": ratios}, lambda s: stats.median(s["p"])),
                         (paired["ratio_low"], paired["ratio_high"]))
        # Resampled medians of [1, 3] are 1, 2 or 3 (chance 1/4, 1/2, 1/4).
        self.assertEqual(stats.stratified_bootstrap({"x": [1.0, 3.0]}, lambda s: stats.median(s["x"])), (1.0, 3.0))

    def test_deterministic_and_shaped(self):
        rng = random.Random(7)
        strata = {p: [rng.random() for _ in range(12)] for p in ("step", "abs", "sine")}
        backwards = dict(reversed(list(strata.items())))

        def statistic(copy):
            return [stats.iqm(copy["abs"]), stats.mean(copy["sine"] + copy["step"])]

        first = stats.stratified_bootstrap(strata, statistic, seed=5)
        self.assertEqual(first, stats.stratified_bootstrap(strata, statistic, seed=5))
        self.assertEqual(first, stats.stratified_bootstrap(backwards, statistic, seed=5))
        self.assertNotEqual(first, stats.stratified_bootstrap(strata, statistic, seed=6))
        self.assertEqual(len(first), 2)
        for low, high in first:
            self.assertLess(low, high)
        # A figure undefined on some resample has no interval; the others keep theirs.
        undefined = stats.stratified_bootstrap(
            {"x": [0.0, 1.0]}, lambda s: {"ratio": None if 0.0 in s["x"] else 1.0, "mean": stats.mean(s["x"])})
        self.assertEqual(undefined, {"ratio": None, "mean": (0.0, 1.0)})


class Paired(unittest.TestCase):
    def test_a_tie_is_not_better(self):
        # Ratios 1 (a tie), 0.75 and 0.5: two of three seeds better.
        paired = stats.paired_comparison({1: 2.0, 2: 3.0, 3: 1.0}, {1: 2.0, 2: 4.0, 3: 2.0})
        self.assertEqual((paired["ratio_median"], paired["better_share"]), (0.75, 2 / 3))



class Boundaries(unittest.TestCase):
    def test_shares_at_0_and_1_and_inside(self):
        # 0 of 10: one-sided, up to 1 - 0.05^(1/10) = 0.2589 (a bootstrap of 0 - 0 widened, a wider one kept).
        self.assertEqual(stats.share_interval(0.0, 10, (0.0, 0.0)),
                         {"low": 0.0, "high": 1 - 0.05 ** 0.1, "side": "at most"})
        self.assertEqual(stats.share_interval(0.0, 10, (0.0, 0.4))["high"], 0.4)
        # 10 of 10: at least 0.05^(1/10) = 0.7411.
        self.assertEqual(stats.share_interval(1.0, 10, (1.0, 1.0)),
                         {"low": 0.05 ** 0.1, "high": 1.0, "side": "at least"})
        self.assertAlmostEqual(stats.share_interval(1.0, 10)["low"], 0.7411344491069477, places=15)
        # Inside: Wilson's interval of 0.3 on 10 units (hand: centre (0.3 + z^2/20) / (1 + z^2/10)).
        z = 1.959963984540054
        centre = (0.3 + z * z / 20) / (1 + z * z / 10)
        half = z / (1 + z * z / 10) * (0.3 * 0.7 / 10 + z * z / 400) ** 0.5
        low, high = stats.wilson_interval(0.3, 10)
        self.assertAlmostEqual(low, centre - half, places=14)
        self.assertAlmostEqual(high, centre + half, places=14)
        self.assertAlmostEqual(low, 0.10779, places=5)
        self.assertAlmostEqual(high, 0.60322, places=5)
        # A bootstrap interval wider than Wilson's on one side is kept there.
        self.assertEqual(stats.share_interval(0.3, 10, (0.05, 0.5)), {"low": 0.05, "high": high, "side": None})
        self.assertIsNone(stats.share_interval(None, 10))

    def test_monte_carlo_error_and_digits(self):
        # 1000 replicates 0, 1, ..., 999: the 2.5% quantile's rank 25 +- 1.96 sqrt(24.375) = 15.3 .. 34.7.
        replicates = [float(i) for i in range(1000)]
        self.assertEqual(stats.quantile_mc_error(replicates, 0.025), (35 - 15) / 2)
        self.assertEqual(stats.quantile_mc_error([1.0] * 50, 0.025), 0.0)
        # An error of 0.0165 leaves one decimal (2 x 0.0165 = 0.033 < 0.1); 0.004 leaves two.
        self.assertEqual(stats.mc_rounded(0.7349, 0.0165), 0.7)
        self.assertEqual(stats.mc_rounded(0.7349, 0.004), 0.73)
        self.assertEqual(stats.mc_rounded(123456.0, 400.0), 123000.0)
        self.assertEqual(stats.mc_rounded(0.7349, 0.0), 0.7349)
        # An interval's ends round outward: never narrower for the rounding (0.29 stays 0.29 going down).
        self.assertEqual((stats.mc_rounded(0.7349, 0.004, "down"), stats.mc_rounded(0.7301, 0.004, "up")),
                         (0.73, 0.74))
        self.assertEqual(stats.mc_rounded(0.29, 0.004, "down"), 0.29)
        self.assertEqual(stats.mc_rounded(2.5893e-13, 2e-16, "up"), 2.59e-13)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
