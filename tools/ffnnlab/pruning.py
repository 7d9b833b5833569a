"""The rung arithmetic of a pruned study: successive halving (Jamieson and
Talwalkar 2016) and Hyperband (Li et al. 2018) over the program's stages.

A trial is cut short by running it with fewer stages. A run with --stages k is
an exact prefix of the same run with more (its stage_best_losses are the first
k + 1 of the longer run's), so a trial's objective at k stages is the same
whether its runs stopped there or went on. The rungs are stage counts; at each
rung the best 1/F of a round's trials go on to the next, F times as many
stages, up to the study's full --stages.

Pure functions of the numbers given, with no import from the rest of the
package: no files, no clock, and every decision depends on the objectives and
the trial numbers alone, never on the order in which runs came back.

  default_min_stages  the smallest rung when none is given
  rungs               the stage counts a round's trials may stop at
  survivors           how many of a round's trials reach each rung
  plan                the stage counts a round's runs are made at, and how many
  promote             which trials go on from a rung
  successive_halving  the stage count every trial of a round reaches
  hyperband_brackets  Li et al.'s brackets over the same rungs
  hyperband_schedule  a study's trials dealt out to brackets in Li et al.'s order
  run_epochs          the epochs one run of k stages trains
  trial_costs         per trial: the stages it reached, the epochs it trained

Epochs are counted per network, as the epoch file's first column counts them:
stage 0 only measures the drawn weights (it trains no epoch), every later
stage trains --delta-iterations epochs, so a run with --stages k trains
k x delta_iterations. A study's trial costs that times its tuning seeds.

A promoted trial is re-run from the start with the longer stage count, so it
trains the stages of its earlier rungs again. With rungs a factor F apart
(r, rF, ..., rF^j) a trial that reaches rF^j trains
r (F^(j+1) - 1) / (F - 1) stages in all against rF^j for its last run alone:
the repeated prefix is less than 1/(F - 1) of the last run (half of it with
F = 3) and less than 1/F of all the trial trained (a third with F = 3). A last
rung less than F above the one before it (--stages not the smallest rung times
a power of F) raises that share, towards F / (2F - 1) (three fifths with F = 3)
as the last two rungs draw together; the default smallest rung keeps the last
step near F.
"""
import collections
import math

DEFAULT_REDUCTION = 3
# The default smallest rung is this fraction of the stages (1/F^2 for the
# default F: three rungs), rounded up.
DEFAULT_MIN_STAGES_DIVISOR = 9
# Epochs stage 0 trains: none, it measures the drawn weights.
STAGE_ZERO_EPOCHS = 0

# One bracket of Hyperband: s (it makes s + 1 rungs), n (trials it starts),
# rungs (its stage counts, smallest first), counts (trials at each rung).
Bracket = collections.namedtuple("Bracket", "s n rungs counts")
# One trial's share of a round: the stages it reached, the epochs its runs
# trained (per network), and whether it stopped short of the full stages.
Cost = collections.namedtuple("Cost", "stages epochs pruned")


def _count(name, value, low):
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ValueError(f"{name} {value!r}: expected an integer of at least {low}")
    return value


def default_min_stages(stages):
    """A ninth of the stages, rounded up and at least 1 (12 for 100 stages).

    Rounded up so that the smallest rung times 9 is at least the stages: with
    F = 3 the rungs are then m, 3m and the stages, the last step at most F
    (rounded down, 100 stages would give 11, 33, 99 and a fourth rung, 100,
    one stage above the third)."""
    _count("stages", stages, 1)
    return max(1, -(-stages // DEFAULT_MIN_STAGES_DIVISOR))


def rungs(stages, min_stages=None, reduction=DEFAULT_REDUCTION):
    """The rungs of a study of `stages` stages: min_stages, min_stages x F,
    min_stages x F^2, ... while below `stages`, then `stages` itself, so the
    last rung is always the full stage count (a tuple, smallest first).
    min_stages defaults to default_min_stages(stages); one of at least
    `stages` leaves the single rung (stages,): no pruning."""
    _count("stages", stages, 1)
    _count("reduction", reduction, 2)
    low = default_min_stages(stages) if min_stages is None else _count("min_stages", min_stages, 1)
    ladder = []
    while low < stages:
        ladder.append(low)
        low *= reduction
    ladder.append(stages)
    return tuple(ladder)


def survivors(n, rung_count, reduction=DEFAULT_REDUCTION):
    """How many of a round of n trials reach each of rung_count rungs: the
    best floor(n / F^i) at rung i, as Li et al. keep them (n_i = floor(n
    eta^-i)), but at least 1, so that a round smaller than F^(rung_count - 1)
    still brings its best trial to the full stages, as Jamieson and
    Talwalkar's halving ends with the single best arm and never with none.
    Where Li et al.'s brackets apply (n >= F^(rung_count - 1)) the two agree."""
    _count("n", n, 1)
    _count("rung_count", rung_count, 1)
    _count("reduction", reduction, 2)
    return tuple(max(1, n // reduction ** i) for i in range(rung_count))


def plan(n, ladder, reduction=DEFAULT_REDUCTION):
    """The runs of a successive-halving round of n trials over the rungs
    `ladder`: ((stages, trials), ...), the stage counts at which runs are made,
    smallest first, and how many trials run at each. A rung where every trial
    would go on is left out, since its runs would decide nothing: its trials
    run at the next rung straight away (a round of 2 with F = 3 over 12, 36,
    100 runs both at 12 and the better at 100; a round of 1 runs at the full
    stages only)."""
    counts = survivors(n, len(ladder), reduction)
    return tuple((ladder[i], counts[i]) for i in range(len(ladder))
                 if i + 1 == len(ladder) or counts[i + 1] < counts[i])


def _objective(value):
    """A loss as the decisions compare it: None and NaN (no finite loss, a
    failed run) count as +inf."""
    if value is None or math.isnan(value):
        return math.inf
    return float(value)


def promote(objectives, keep):
    """The trials that go on from a rung: of {trial number: objective} the
    `keep` lowest objectives, ties to the lower trial number, as a sorted list
    of trial numbers. A trial whose objective is +inf, None or NaN (a failed or
    diverged run, no finite loss so far) never goes on, so fewer than `keep`
    may: its longer run would begin with the same failed stages."""
    _count("keep", keep, 0)
    ranked = sorted((_objective(v), t) for t, v in objectives.items())
    return sorted(t for v, t in ranked[:keep] if v < math.inf)


def successive_halving(curves, ladder, reduction=DEFAULT_REDUCTION):
    """The stage count each trial of one round reaches: {trial number: stages}.

    curves maps each trial of the round to its objective after every stage,
    stage 0 first (the median over the tuning seeds of stage_best_losses): a
    sequence or a mapping indexed by stage count that holds every stage count
    it is read at, or None for a failed trial. Every trial starts at the first rung of
    plan(len(curves), ladder, reduction); at each rung the best of those
    there (promote, by the objective at that rung's stage count) go on to the
    next. By the prefix property the curves of runs made at the full stages
    give the decisions a round of shorter runs makes."""
    steps = plan(len(curves), ladder, reduction)
    reached = {}
    going = sorted(curves)
    for i, (stages, _) in enumerate(steps):
        for t in going:
            reached[t] = stages
        if i + 1 == len(steps):
            break
        at_rung = {t: None if curves[t] is None else curves[t][stages] for t in going}
        going = promote(at_rung, steps[i + 1][1])
    return reached


def hyperband_brackets(ladder, reduction=DEFAULT_REDUCTION):
    """Li et al.'s brackets over the rungs `ladder` (Hyperband, Algorithm 1),
    most aggressive first: with s_max = len(ladder) - 1 (R = the full stages
    over the smallest rung, s_max = log_F R when that is a power of F), bracket
    s = s_max, ..., 0 starts n = ceil((s_max + 1) F^s / (s + 1)) trials at rung
    s_max - s and runs successive halving over the last s + 1 rungs with
    floor(n F^-i) trials at its rung i. So each bracket runs about s_max + 1
    times the full stages at its rungs (the budget B = (s_max + 1) R of their
    paper, the same for every bracket; the repeated prefixes come on top). With F = 3 over 12, 36, 100:
    9 trials at 12, 3 at 36, 1 at 100; 5 at 36, 1 at 100; 3 at 100."""
    top = len(ladder) - 1
    brackets = []
    for s in range(top, -1, -1):
        n = -(-((top + 1) * reduction ** s) // (s + 1))
        brackets.append(Bracket(s, n, tuple(ladder[top - s:]), survivors(n, s + 1, reduction)))
    return brackets


def hyperband_schedule(trials, ladder, reduction=DEFAULT_REDUCTION):
    """A study's trials dealt out to Hyperband's brackets: [(bracket, trial
    numbers), ...]. The trials (numbers, in the order the study asks them) fill
    the brackets of hyperband_brackets in turn, s_max first, and over again
    from s_max when all are full; the trials left for the last bracket, fewer
    than it takes, make a smaller one over the same rungs (its n and counts
    those of the trials it has). Each bracket is one successive-halving round:
    successive_halving(curves, bracket.rungs, reduction)."""
    brackets = hyperband_brackets(ladder, reduction)
    trials = list(trials)
    dealt = []
    while trials:
        b = brackets[len(dealt) % len(brackets)]
        taken, trials = trials[:b.n], trials[b.n:]
        if len(taken) < b.n:
            b = Bracket(b.s, len(taken), b.rungs, survivors(len(taken), len(b.rungs), reduction))
        dealt.append((b, tuple(taken)))
    return dealt


def run_epochs(stages, delta_iterations):
    """The epochs (per network) a run with --stages `stages` trains: none in
    stage 0, delta_iterations in each later stage."""
    _count("stages", stages, 1)
    _count("delta_iterations", delta_iterations, 1)
    return STAGE_ZERO_EPOCHS + stages * delta_iterations


def trial_costs(reached, ladder, delta_iterations, reduction=DEFAULT_REDUCTION):
    """{trial number: Cost(stages, epochs, pruned)} of a successive-halving
    round over the rungs `ladder` whose trials reached {trial number: stages}
    (successive_halving's answer). A trial made a run at each stage count of
    the round's plan up to the one it reached, each from the start (the
    repeated prefix, see the top of this file), so it trained the sum of those
    runs' epochs. Pruned: it stopped short of the last rung (whether its runs
    failed is the study's to say)."""
    steps = [stages for stages, _ in plan(len(reached), ladder, reduction)]
    costs = {}
    for t, stages in reached.items():
        if stages not in steps:
            raise ValueError(f"trial {t}: {stages} stages is not a rung this round runs ({steps})")
        runs = steps[:steps.index(stages) + 1]
        costs[t] = Cost(stages, sum(run_epochs(k, delta_iterations) for k in runs), stages < ladder[-1])
    return costs
