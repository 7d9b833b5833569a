"""Targets, time to target, performance profiles, the positions of tuned
values in their ranges and the steps of an empirical distribution.

Pure arithmetic over numbers the study has collected, so that the tables can be
checked against values worked out by hand. A measure is "lower is better" (a
final loss, epochs to a target); float("inf") stands for "never" (a diverged
run's loss, a run that never reached the target).
"""
import math

# The profiles run over tau in [1, TAU_MAX]; a score is the area under a
# profile divided by the width of that range, so 1 is "best on every problem".
TAU_MAX = 4.0


def quantile(values, p):
    """The p-quantile of a non-empty sequence (linear between the closest ranks,
    Hyndman and Fan's type 7), where infinite values sort last and two equal
    neighbours give that value (no inf - inf)."""
    xs = sorted(values)
    h = (len(xs) - 1) * p
    lo = math.floor(h)
    if lo + 1 >= len(xs) or xs[lo] == xs[lo + 1] or h == lo:
        return xs[lo] if lo < len(xs) else xs[-1]
    if math.isinf(xs[lo + 1]):
        return xs[lo + 1]
    return xs[lo] + (h - lo) * (xs[lo + 1] - xs[lo])


def median(values):
    return quantile(values, 0.5)


def target_loss(tuned_medians):
    """A problem's target: twice the lowest median final best loss of any tuned
    rule (None when no tuned rule has a finite median)."""
    finite = [m for m in tuned_medians if m is not None and math.isfinite(m)]
    return 2.0 * min(finite) if finite else None


def epochs_to_target(stage_best_losses, delta_iterations, target):
    """The epochs of the first stage whose best loss so far is at or below the
    target (stage k has trained k * delta_iterations epochs); None when never.
    None entries (a stage whose loss was not finite) never reach it."""
    if target is None:
        return None
    best = math.inf
    for stage, loss in enumerate(stage_best_losses):
        if loss is not None and loss < best:
            best = loss
        if best <= target:
            return stage * delta_iterations
    return None


def ratios_to_best(values):
    """{key: value / the lowest value} for a {key: measure} of one problem.
    A value equal to the best has ratio 1 (also when the best is 0); any other
    value over a best of 0, and an infinite value, has ratio inf; with no finite
    value at all every ratio is inf."""
    finite = [v for v in values.values() if math.isfinite(v)]
    if not finite:
        return {k: math.inf for k in values}
    best = min(finite)
    result = {}
    for key, value in values.items():
        if value == best:
            result[key] = 1.0
        elif not math.isfinite(value) or best == 0:
            result[key] = math.inf
        else:
            result[key] = value / best
    return result


def profile_share(ratios, tau):
    """The share of problems whose ratio is at most tau (RATIOS: one per problem)."""
    return sum(1 for r in ratios if r <= tau) / len(ratios)


def profile_score(ratios):
    """The area under the profile over tau from 1 to TAU_MAX, divided by
    TAU_MAX - 1: the mean over the problems of (TAU_MAX - r) / (TAU_MAX - 1),
    0 where r > TAU_MAX (the exact integral of the step function)."""
    width = TAU_MAX - 1.0
    return sum(max(0.0, TAU_MAX - max(r, 1.0)) / width for r in ratios) / len(ratios)


def profiles(measure):
    """Performance profiles of one measure. MEASURE: {problem: {rule: value}}
    over the same rules on every problem. Returns {rule: {"ratios": [per
    problem, in the problems' order], "score": ...}}."""
    problems = list(measure)
    rules = list(measure[problems[0]]) if problems else []
    per_problem = [ratios_to_best(measure[p]) for p in problems]
    result = {}
    for rule in rules:
        ratios = [r[rule] for r in per_problem]
        result[rule] = {"ratios": ratios, "score": profile_score(ratios)}
    return result


def profile_curve(ratios):
    """The profile's steps for plotting: [(tau, share)] at tau = 1, at every
    ratio inside (1, TAU_MAX] (twice: before and after the step) and at TAU_MAX."""
    points = [(1.0, profile_share(ratios, 1.0))]
    for r in sorted(set(r for r in ratios if 1.0 < r <= TAU_MAX)):
        points.append((r, points[-1][1]))
        points.append((r, profile_share(ratios, r)))
    points.append((TAU_MAX, profile_share(ratios, TAU_MAX)))
    return points


# A tuned value within EDGE_SHARE of either end of its range (on the range's
# own scale) says the space, not the rule, may have decided it.
EDGE_SHARE = 0.05


def edge_position(value, low, high, log):
    """Where VALUE lies in [LOW, HIGH]: 0 at low, 1 at high, linear in the
    value, or in its logarithm for a log range."""
    if log:
        return (math.log(value) - math.log(low)) / (math.log(high) - math.log(low))
    return (value - low) / (high - low)


def edge_side(position):
    """"lower" or "upper" for a position in the outer EDGE_SHARE of its range, else None."""
    if position <= EDGE_SHARE:
        return "lower"
    if position >= 1.0 - EDGE_SHARE:
        return "upper"
    return None


def running_best(stage_best_losses):
    """The best loss so far after each stage (inf until a finite one), for
    stage_epochs: the same answers as epochs_to_target for any target."""
    best, result = math.inf, []
    for loss in stage_best_losses:
        if loss is not None and loss < best:
            best = loss
        result.append(best)
    return result


def stage_epochs(running, delta_iterations, target):
    """epochs_to_target from a running_best list (non-increasing): the epochs of
    the first stage at or below TARGET, None when never (or no target)."""
    if target is None or not running or running[-1] > target:
        return None
    lo, hi = 0, len(running) - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if running[mid] <= target:
            hi = mid
        else:
            lo = mid + 1
    return lo * delta_iterations


def ecdf(values):
    """The empirical distribution's steps for plotting: [(value, share of
    values at or below it)], twice at each distinct value (before and after the
    step), over the sorted VALUES."""
    xs = sorted(values)
    points = []
    for i, x in enumerate(xs):
        if i + 1 < len(xs) and xs[i + 1] == x:
            continue
        points.append((x, points[-1][1] if points else 0.0))
        points.append((x, (i + 1) / len(xs)))
    return points
