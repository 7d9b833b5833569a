"""Statistics of samples of losses.

Quantiles interpolate linearly between the closest ranks: the p-quantile of
n sorted values x[0..n-1] is x[h] at h = (n - 1) p, interpolated between
x[floor(h)] and x[floor(h) + 1] (Hyndman and Fan's type 7, the default of R
and NumPy, Python's statistics.quantiles(method="inclusive")). The median
is the 0.5-quantile, the mean of the two middle values for an even count.
"""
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
