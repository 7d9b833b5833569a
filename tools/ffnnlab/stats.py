"""Statistics of samples of losses.

Quantiles interpolate linearly between the closest ranks: the p-quantile of
n sorted values x[0..n-1] is x[h] at h = (n - 1) p, interpolated between
x[floor(h)] and x[floor(h) + 1] (Hyndman and Fan's type 7, the default of R
and NumPy, Python's statistics.quantiles(method="inclusive")). The median
is the 0.5-quantile, the mean of the two middle values for an even count.

Configurations of a sweep compare paired by seed (paired_comparison); the
unpaired ratio of medians (ratio_to_reference) is kept for the older tables.

The whole distribution of a sample (mean, iqm, q10, q90, tail_share), the
probability of improvement between two samples, and a stratified bootstrap
(stratified_bootstrap) that resamples units within each stratum (a problem)
and, for repeated studies, studies and then seeds within each study.

Only the standard library: the sweep runs on any Python 3.11.
"""
import bisect
import math
import random

BOOTSTRAP_SEED = 20261223
BOOTSTRAP_RESAMPLES = 2000


def quantile(values, p):
    """The p-quantile (0 <= p <= 1) of a non-empty sequence of numbers."""
    xs = sorted(values)
    h = (len(xs) - 1) * p
    lo = math.floor(h)
    if lo + 1 >= len(xs):
        return xs[-1]
    return xs[lo] + (h - lo) * (xs[lo + 1] - xs[lo])


def median(values):
    return quantile(values, 0.5)


def describe(values):
    """min, first quartile, median, third quartile and max; Nones when empty."""
    if not values:
        return {"min": None, "q1": None, "median": None, "q3": None, "max": None}
    return {"min": min(values), "q1": quantile(values, 0.25), "median": median(values),
            "q3": quantile(values, 0.75), "max": max(values)}


def bootstrap_ratio_interval(values, reference, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED,
                             level=0.95):
    """Percentile bootstrap interval of median(values) / median(reference).

    Each of `resamples` rounds draws len(values) values and len(reference)
    reference values with replacement (random.Random(seed), so the interval
    is the same on every call) and takes the ratio of the two medians; the
    interval runs from the (1 - level)/2 to the (1 + level)/2 quantile of the
    ratios. None when a resampled reference median is 0 or a sample is empty.
    """
    if not values or not reference:
        return None
    rng = random.Random(seed)
    ratios = []
    for _ in range(resamples):
        numerator = median(rng.choices(values, k=len(values)))
        denominator = median(rng.choices(reference, k=len(reference)))
        if denominator == 0:
            return None
        ratios.append(numerator / denominator)
    tail = (1 - level) / 2
    return quantile(ratios, tail), quantile(ratios, 1 - tail)


def ratio_to_reference(values, reference):
    """median(values) / median(reference) and its bootstrap interval (None when
    VALUES is REFERENCE itself); (None, None) when either is empty or the
    reference's median is 0."""
    if not values or not reference or median(reference) == 0:
        return None, None
    ratio = median(values) / median(reference)
    return ratio, (None if values is reference else bootstrap_ratio_interval(values, reference))


# --- Paired comparisons ------------------------------------------------------------
#
# A seed gives every configuration of a sweep the same initial networks and
# the same sample streams, so two configurations' runs pair up by seed. A
# sample here is a mapping seed -> loss, with None (or no entry) for a run
# that failed or diverged; a seed without a finite, positive loss on both
# sides is left out of the pair and counted.

def paired_ratios(values, reference):
    """([values[s] / reference[s] for the seeds usable on both sides, ascending
    seed order], the count of seeds of either side left out)."""
    def usable(sample, seed):
        loss = sample.get(seed)
        return loss is not None and math.isfinite(loss) and (sample is values or loss > 0)

    seeds = sorted(set(values) | set(reference))
    kept = [s for s in seeds if usable(values, s) and usable(reference, s)]
    return [values[s] / reference[s] for s in kept], len(seeds) - len(kept)


def paired_comparison(values, reference, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, level=0.95):
    """VALUES against REFERENCE (mappings seed -> loss or None), paired by seed:

      {"ratio_median": the median of the per-seed ratios values / reference,
       "ratio_low", "ratio_high": its paired percentile bootstrap interval
           (each of RESAMPLES rounds draws as many seeds as there are pairs,
           with replacement, random.Random(SEED), and takes the median of
           their ratios; the (1 - LEVEL)/2 and (1 + LEVEL)/2 quantiles),
       "better_share": the share of the paired seeds on which VALUES' loss is
           lower than REFERENCE's,
       "pairs": the number of paired seeds, "left_out": the seeds left out}

    The statistics are None when no seed pairs up; with VALUES the same
    object as REFERENCE the ratio is 1 and the interval and share are None."""
    ratios, left_out = paired_ratios(values, reference)
    result = {"ratio_median": None, "ratio_low": None, "ratio_high": None, "better_share": None,
              "pairs": len(ratios), "left_out": left_out}
    if not ratios:
        return result
    if values is reference:
        result["ratio_median"] = 1.0
        return result
    rng = random.Random(seed)
    medians = [median(rng.choices(ratios, k=len(ratios))) for _ in range(resamples)]
    tail = (1 - level) / 2
    result.update(ratio_median=median(ratios), ratio_low=quantile(medians, tail),
                  ratio_high=quantile(medians, 1 - tail),
                  better_share=sum(1 for r in ratios if r < 1) / len(ratios))
    return result


def paired_against(samples, baseline):
    """Every sample of SAMPLES (a list of mappings seed -> loss) against the one at index BASELINE."""
    return [paired_comparison(sample, samples[baseline]) for sample in samples]


def paired_pairs(samples):
    """[(i, j, paired_comparison(samples[i], samples[j])) for every i < j], i slowest."""
    return [(i, j, paired_comparison(samples[i], samples[j]))
            for i in range(len(samples)) for j in range(i + 1, len(samples))]


# --- The whole distribution -------------------------------------------------------

def mean(values):
    """The arithmetic mean of a non-empty sequence: its correctly rounded sum
    (math.fsum, so the order of the values does not matter) over its count."""
    return math.fsum(values) / len(values)


def iqm(values):
    """The interquartile mean of a non-empty sequence: the mean of the sorted
    values left after cutting floor(n / 4) from each end (whole values, no
    fractional weights), which is scipy.stats.trim_mean(values, 0.25) and so
    rliable's IQM for every n. It keeps exactly the middle half when n is a
    multiple of 4, more otherwise (6 of 10, 3 of 5), and is the plain mean
    for n < 4."""
    xs = sorted(values)
    cut = len(xs) // 4
    return mean(xs[cut:len(xs) - cut])


def q10(values):
    """The 0.1-quantile of quantile() (linear between the closest ranks, type 7)."""
    return quantile(values, 0.1)


def q90(values):
    """The 0.9-quantile of quantile() (linear between the closest ranks, type 7)."""
    return quantile(values, 0.9)


def tail_share(values, median=None):
    """The share of VALUES strictly greater than twice MEDIAN (by default
    the values' own median); None for an empty sequence."""
    if not values:
        return None
    limit = 2 * (quantile(values, 0.5) if median is None else median)
    return sum(1 for v in values if v > limit) / len(values)


def describe_distribution(values):
    """describe(values) and the mean, iqm, q10, q90 and tail_share; Nones when empty."""
    result = describe(values)
    names = ("mean", "iqm", "q10", "q90", "tail_share")
    if not values:
        result.update(dict.fromkeys(names))
        return result
    result.update(mean=mean(values), iqm=iqm(values), q10=q10(values), q90=q90(values),
                  tail_share=tail_share(values, result["median"]))
    return result


# --- Probability of improvement ---------------------------------------------------

def probability_of_improvement(a, b):
    """P(A < B): over all len(a) * len(b) pairs (x of A, y of B), the share
    with x < y, a tie (x == y) counting one half; lower is better, so this is
    the chance that a run of A beats a run of B. Equal to the Mann-Whitney U
    of B against A over len(a) * len(b) (scipy.stats.mannwhitneyu(b, a)
    .statistic / (n m)). Counted exactly in integers, one division at the end;
    None when either side is empty. Values must be ordered (no NaN; infinity
    is fine)."""
    if not a or not b:
        return None
    ys = sorted(b)
    m = len(ys)
    twice = 0  # 2 * (pairs with x < y) + (ties)
    for x in a:
        low = bisect.bisect_left(ys, x)
        high = bisect.bisect_right(ys, x, low)
        twice += 2 * (m - high) + (high - low)
    return twice / (2 * len(a) * m)


def improvement_interval(a, b, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, level=0.95):
    """Percentile bootstrap interval of probability_of_improvement(A, B).

    A and B as sequences: unpaired, each side resampled on its own (two
    strata). A and B as mappings unit -> value (a seed, or a (study, seed)):
    paired, the units with a value (not None) on both sides resampled
    together, so the two runs of one seed move as one; the units on one side
    only are left out. None when a side (or the pairing) is empty.
    stratified_bootstrap's draws, seed and level."""
    if isinstance(a, dict) != isinstance(b, dict):
        raise TypeError("improvement_interval: A and B are both sequences or both mappings")
    if isinstance(a, dict):
        units = [(a[k], b[k]) for k in sorted(set(a) & set(b)) if a[k] is not None and b[k] is not None]
        if not units:
            return None
        return stratified_bootstrap(
            {0: units}, lambda s: probability_of_improvement([u[0] for u in s[0]], [u[1] for u in s[0]]),
            resamples, seed, level)
    if not a or not b:
        return None
    return stratified_bootstrap({0: list(a), 1: list(b)}, lambda s: probability_of_improvement(s[0], s[1]),
                                resamples, seed, level)


# --- Stratified bootstrap ---------------------------------------------------------
#
# A stratum is a problem; its units are what one draw picks: a run, or a
# tuple of every figure that shares one seed (a rule's tuned and default runs,
# two rules' runs on that seed), so that figures paired by seed stay paired.
# With repeated studies a stratum holds studies, each a list of units: a
# resample draws studies, then seeds within each drawn study. For a study of
# S studies and final seeds F, strata = {problem: [[unit(problem, s, f) for f
# in F] for s in 1..S]} with nested=True, where unit(...) carries every rule's
# tuned and default loss of study s on seed f; with S = 1 the same without
# the outer list (nested=False), so a single study is not resampled.

def stratified_resamples(strata, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, nested=False):
    """Yield RESAMPLES resampled copies of STRATA (a mapping key -> list of units).

    Each copy is a dict with the same keys, in sorted key order (keys must be
    sortable), each holding as many units as that stratum has, drawn with
    replacement from that stratum only (random.Random(SEED), so the copies
    are the same on every call). NESTED: each stratum is a list of groups
    (studies), each a list of units; a copy draws as many groups as the
    stratum has, with replacement, then within each drawn group as many of
    its units as it has, with replacement (a group drawn twice is resampled
    twice), and holds the list of those resampled groups."""
    rng = random.Random(seed)
    choices = rng.choices
    keys = sorted(strata)
    populations = [list(strata[k]) for k in keys]
    for _ in range(resamples):
        if nested:
            yield {k: [choices(g, k=len(g)) for g in choices(p, k=len(p))] for k, p in zip(keys, populations)}
        else:
            yield {k: choices(p, k=len(p)) for k, p in zip(keys, populations)}


def percentile_interval(replicates, level=0.95):
    """The (1 - LEVEL)/2 and (1 + LEVEL)/2 quantiles of REPLICATES; None when
    there are none or any is None (a figure undefined on some resample)."""
    if not replicates or any(r is None for r in replicates):
        return None
    tail = (1 - level) / 2
    return quantile(replicates, tail), quantile(replicates, 1 - tail)


def stratified_bootstrap(strata, statistic, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED, level=0.95,
                         nested=False):
    """Percentile bootstrap intervals of STATISTIC over stratified_resamples().

    STATISTIC is called on each resampled copy of STRATA (a dict of the same
    shape: key -> units, or key -> groups of units when NESTED) and returns
    one number, a tuple or list of numbers, or a dict name -> number, the
    same shape every time (None where a figure is undefined). The result has
    that shape with each number replaced by its percentile_interval over the
    RESAMPLES copies: (low, high), or None where some copy gave None. The
    point estimate is STATISTIC(STRATA), which the caller computes."""
    replicates = [statistic(copy) for copy in stratified_resamples(strata, resamples, seed, nested)]
    if not replicates:
        return None
    first = replicates[0]
    if isinstance(first, dict):
        return {name: percentile_interval([r[name] for r in replicates], level) for name in first}
    if isinstance(first, (tuple, list)):
        return [percentile_interval([r[i] for r in replicates], level) for i in range(len(first))]
    return percentile_interval(replicates, level)
