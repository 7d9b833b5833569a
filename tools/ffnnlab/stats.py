"""Statistics of samples of losses.

Quantiles interpolate linearly between the closest ranks: the p-quantile of
n sorted values x[0..n-1] is x[h] at h = (n - 1) p, interpolated between
x[floor(h)] and x[floor(h) + 1] (Hyndman and Fan's type 7, the default of R
and NumPy, Python's statistics.quantiles(method="inclusive")). The median
is the 0.5-quantile, the mean of the two middle values for an even count.

Configurations of a sweep compare paired by seed (paired_comparison); the
unpaired ratio of medians (ratio_to_reference) is kept for the older tables.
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
