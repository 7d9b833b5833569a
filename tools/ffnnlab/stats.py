"""Statistics of samples of losses.

Quantiles interpolate linearly between the closest ranks: the p-quantile of
n sorted values x[0..n-1] is x[h] at h = (n - 1) p, interpolated between
x[floor(h)] and x[floor(h) + 1] (Hyndman and Fan's type 7, the default of R
and NumPy, Python's statistics.quantiles(method="inclusive")). The median
is the 0.5-quantile, the mean of the two middle values for an even count.

Configurations of a sweep compare paired by seed (paired_comparison); the
unpaired ratio of medians (ratio_to_reference) is kept for the older tables.

The whole distribution of a sample (mean, iqm, q10, q90, tail_share), the
probability of improvement between two samples, a stratified bootstrap
(stratified_bootstrap) that resamples units within each stratum (a problem),
the crossed resampling of repeated studies that share their seeds
(crossed_resamples), intervals of shares no narrower than their units allow
(share_interval: Wilson inside, the exact one-sided bound at 0 or 1), and the
Monte Carlo error of a bootstrap's ends (quantile_mc_error, mc_rounded).

Only the standard library: the sweep runs on any Python 3.11.
"""
import bisect
import decimal
import math
import random
from statistics import NormalDist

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
# NESTED strata hold groups, each a list of units: a resample draws groups,
# then units within each drawn group, for groups that do not share their
# units. The study's repeated studies do share them (every study runs on
# the same final seeds): they are resampled crossed (crossed_resamples).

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


# --- Crossed resampling -----------------------------------------------------------
#
# A study's final seeds are crossed with its studies: every study of a
# (problem, rule) and the rule's defaults run on the same seeds. A resample
# draws, within each problem, the seeds once and the studies once, and every
# drawn study is read on that one draw of seeds: the defaults' runs, the same
# in every study, are resampled as one sample of the seeds, not as many
# independent ones (which would shrink their spread by the studies' count).

def crossed_resamples(strata, resamples=BOOTSTRAP_RESAMPLES, seed=BOOTSTRAP_SEED):
    """Yield RESAMPLES resampled copies of STRATA {key: (groups, units)} (a
    problem: its studies and its final seeds). Each copy is {key: [[(group,
    unit) for unit in the drawn units] for group in the drawn groups]}: per
    key in sorted order, first len(units) units drawn with replacement, then
    len(groups) groups (random.Random(SEED)), every drawn group on the same
    draw of units."""
    rng = random.Random(seed)
    choices = rng.choices
    keys = sorted(strata)
    populations = [(list(strata[k][0]), list(strata[k][1])) for k in keys]
    for _ in range(resamples):
        copy = {}
        for k, (groups, units) in zip(keys, populations):
            drawn = choices(units, k=len(units))
            copy[k] = [[(g, u) for u in drawn] for g in choices(groups, k=len(groups))]
        yield copy


# --- Intervals no narrower than the evidence ---------------------------------------
#
# A percentile bootstrap of a share of few units can be of zero width (every
# resample of 10 seeds where A beat B on all of them gives 1): a certainty
# the units cannot give. A share's interval is therefore never narrower than
# the one its count of units allows: the Wilson score interval of the point
# share on N units inside (0, 1) (it takes a share that is not a whole count,
# as a probability with ties counted one half is, and keeps close to its
# level where the plain normal interval does not), and the one-sided exact
# (Clopper-Pearson) bound where the point is 0 or 1: 0 of N rules out shares
# above 1 - alpha ** (1 / N) at level 1 - alpha, and N of N those below alpha ** (1 / N).

def normal_quantile(p):
    """The p-quantile of the standard normal distribution (0 < p < 1)."""
    return NormalDist().inv_cdf(p)


def wilson_interval(share, n, level=0.95):
    """The Wilson score interval (low, high) of SHARE observed on N units."""
    z = normal_quantile((1 + level) / 2)
    z2 = z * z
    centre = (share + z2 / (2 * n)) / (1 + z2 / n)
    half = z / (1 + z2 / n) * math.sqrt(share * (1 - share) / n + z2 / (4 * n * n))
    return max(0.0, centre - half), min(1.0, centre + half)


def boundary_bound(n, at_one, level=0.95):
    """The one-sided exact (Clopper-Pearson) bound of a share of 0 of N (the
    highest share it allows) or, AT_ONE, of N of N (the lowest)."""
    alpha = round(1 - level, 12)  # 0.05, not 1 - 0.95 = 0.05000000000000004
    return alpha ** (1 / n) if at_one else 1 - alpha ** (1 / n)


def share_interval(share, n, bounds=None, level=0.95):
    """The interval of a probability or share SHARE resting on N independent
    units, no narrower than N units allow: {"low", "high", "side"}. Inside
    (0, 1): the hull of BOUNDS (a bootstrap's (low, high), or None) and the
    Wilson interval, side None. At 0 (1): one-sided, side "at most" ("at
    least"), the bound the larger (smaller) of the bootstrap's far end and
    the exact bound of 0 of N (N of N) at LEVEL. None without a share or units."""
    if share is None or not n:
        return None
    if share <= 0 or share >= 1:
        at_one = share >= 1
        bound = boundary_bound(n, at_one, level)
        if bounds is not None:
            bound = min(bound, bounds[0]) if at_one else max(bound, bounds[1])
        return ({"low": bound, "high": 1.0, "side": "at least"} if at_one
                else {"low": 0.0, "high": bound, "side": "at most"})
    low, high = wilson_interval(share, n, level)
    if bounds is not None:
        low, high = min(low, bounds[0]), max(high, bounds[1])
    return {"low": low, "high": high, "side": None}


# --- The Monte Carlo error of a bootstrap's ends -----------------------------------

def quantile_mc_error(replicates, p, level=0.95):
    """How far the p-quantile of REPLICATES may move between two bootstraps
    of as many resamples: half the width of the distribution-free interval
    of that quantile from the order statistics (the rank of the p-quantile
    among R replicates is binomial, R p +- z sqrt(R p (1 - p)))."""
    xs = sorted(replicates)
    r = len(xs)
    if r < 2 or any(isinstance(x, float) and math.isinf(x) for x in xs):
        return 0.0
    z = normal_quantile((1 + level) / 2)
    spread = z * math.sqrt(r * p * (1 - p))
    low = xs[max(0, math.floor(r * p - spread))]
    high = xs[min(r - 1, math.ceil(r * p + spread))]
    return (high - low) / 2


def mc_rounded(value, error, direction=None):
    """VALUE without the digits a Monte Carlo ERROR can change: rounded to the
    decimal place above 2 x ERROR, so that a second bootstrap moves its last
    digit by one at most; DIRECTION "down" or "up" rounds that way (an
    interval's low and high end, so that rounding never narrows it), else to
    the nearest. No rounding for an error of 0 or a value that is not finite."""
    if value is None or not error or not math.isfinite(value):
        return value
    place = math.ceil(math.log10(2 * error))
    mode = {"down": decimal.ROUND_FLOOR, "up": decimal.ROUND_CEILING}.get(direction, decimal.ROUND_HALF_EVEN)
    # The shortest decimal of the double (repr), so 0.29 rounds down to 0.29 and not 0.28.
    return float(decimal.Decimal(repr(value)).quantize(decimal.Decimal(1).scaleb(place), rounding=mode))
