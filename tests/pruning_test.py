#!/usr/bin/python3
"""Tests of tools/ffnnlab/pruning.py against tables worked out by hand: the
rungs, successive halving's counts and decisions (ties, failed trials, a
round smaller than F), Hyperband's brackets (Li et al.'s table for R = 81,
eta = 3 among them) and what every trial trained.

  pruning_test.py TOOLS_DIR [unittest arguments, e.g. a class name]
"""
import math
import os
import sys
import unittest

TOOLS = sys.argv[1]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.realpath(TOOLS))
from ffnnlab import pruning  # noqa: E402
from ffnnlab.pruning import Bracket, Cost  # noqa: E402

INF = math.inf
NAN = math.nan


def curves_at(table):
    """{trial: {stages: objective}} from {stages: [objective of trial 0, 1, ...]}."""
    trials = len(next(iter(table.values())))
    return {t: {stages: values[t] for stages, values in table.items()} for t in range(trials)}


class Rungs(unittest.TestCase):
    def test_default_smallest_rung_is_a_ninth_rounded_up(self):
        for stages, expected in ((1, 1), (8, 1), (9, 1), (10, 2), (18, 2), (19, 3), (100, 12)):
            self.assertEqual(pruning.default_min_stages(stages), expected, stages)

    def test_rungs(self):
        # (stages, min_stages, reduction): the rungs
        table = {
            (100, None, 3): (12, 36, 100),
            (100, 11, 3): (11, 33, 99, 100),   # a last rung one stage above the one before
            (81, 1, 3): (1, 3, 9, 27, 81),
            (9, None, 3): (1, 3, 9),
            (10, 1, 2): (1, 2, 4, 8, 10),
            (20, None, 4): (3, 12, 20),
            (5, 5, 3): (5,),
            (5, 7, 3): (5,),
            (1, None, 3): (1,),
        }
        for (stages, low, f), expected in table.items():
            self.assertEqual(pruning.rungs(stages, low, f), expected, (stages, low, f))

    def test_refused_arguments(self):
        for args in ((0,), (10, 0), (10, None, 1), (10, 2.0), (True,), ("10",)):
            with self.assertRaises(ValueError, msg=args):
                pruning.rungs(*args)


class SuccessiveHalving(unittest.TestCase):
    def test_survivors_are_floor_n_over_f_to_the_i_but_at_least_one(self):
        # (n, rungs, reduction): trials at each rung
        table = {
            (9, 3, 3): (9, 3, 1),
            (10, 3, 3): (10, 3, 1),
            (27, 4, 3): (27, 9, 3, 1),
            (30, 4, 3): (30, 10, 3, 1),
            (2, 3, 3): (2, 1, 1),
            (5, 5, 2): (5, 2, 1, 1, 1),
            (1, 3, 3): (1, 1, 1),
        }
        for (n, count, f), expected in table.items():
            self.assertEqual(pruning.survivors(n, count, f), expected, (n, count, f))

    def test_plan_leaves_out_the_rungs_that_decide_nothing(self):
        ladder = (12, 36, 100)
        self.assertEqual(pruning.plan(9, ladder), ((12, 9), (36, 3), (100, 1)))
        self.assertEqual(pruning.plan(4, ladder), ((12, 4), (100, 1)))
        self.assertEqual(pruning.plan(2, ladder), ((12, 2), (100, 1)))
        self.assertEqual(pruning.plan(1, ladder), ((100, 1),))
        self.assertEqual(pruning.plan(5, (1, 2, 4, 8, 10), 2), ((1, 5), (2, 2), (10, 1)))
        self.assertEqual(pruning.plan(4, (5,)), ((5, 4),))

    def test_promote_by_objective_ties_to_the_lower_trial_never_a_failed_one(self):
        objectives = {3: 0.2, 1: 0.2, 2: 0.1, 0: INF, 4: None, 5: NAN}
        self.assertEqual(pruning.promote(objectives, 2), [1, 2])
        self.assertEqual(pruning.promote(objectives, 3), [1, 2, 3])
        self.assertEqual(pruning.promote(objectives, 6), [1, 2, 3])
        self.assertEqual(pruning.promote(objectives, 0), [])
        self.assertEqual(pruning.promote(dict(reversed(objectives.items())), 2), [1, 2])
        self.assertEqual(pruning.promote({7: INF, 8: None}, 1), [])

    def test_round_of_nine(self):
        # Trials 0-8 over 12, 36, 100: three go on from 12 (0.1, 0.2 and the
        # lowest-numbered of the three at 0.3), one from 36 (the tie at 0.05
        # to trial 1).
        curves = curves_at({
            12: [0.5, 0.3, 0.3, INF, 0.9, 0.1, 0.3, None, 0.2],
            36: [0.4, 0.05, 0.2, INF, 0.8, 0.08, 0.01, None, 0.05],
            100: [0.0] * 9,
        })
        reached = pruning.successive_halving(curves, (12, 36, 100))
        self.assertEqual(reached, {0: 12, 1: 100, 2: 12, 3: 12, 4: 12, 5: 36, 6: 12, 7: 12, 8: 36})
        self.assertEqual(pruning.successive_halving(dict(reversed(curves.items())), (12, 36, 100)), reached)
        costs = pruning.trial_costs(reached, (12, 36, 100), 10)
        self.assertEqual(costs[1], Cost(100, 1480, False))     # 12 + 36 + 100 stages
        self.assertEqual(costs[5], Cost(36, 480, True))        # 12 + 36
        self.assertEqual(costs[0], Cost(12, 120, True))
        self.assertEqual(sum(c.epochs for c in costs.values()), 3160)   # against 9000 unpruned

    def test_curves_as_stage_best_losses(self):
        # Sequences indexed by stage, as the summaries give them (null: None).
        curves = {0: [None, None, 0.5, 0.4], 1: [0.9, 0.6, 0.6, 0.3], 2: [0.9, 0.7, 0.5, 0.2]}
        self.assertEqual(pruning.successive_halving(curves, (2, 3), 3), {0: 3, 1: 2, 2: 2})
        self.assertEqual(pruning.successive_halving({0: None, 1: curves[1]}, (1, 3), 3), {0: 1, 1: 3})

    def test_round_smaller_than_f(self):
        ladder = (12, 36, 100)
        self.assertEqual(pruning.successive_halving(curves_at({12: [0.4, 0.4]}), ladder), {0: 100, 1: 12})
        self.assertEqual(pruning.successive_halving(curves_at({12: [INF, 0.4]}), ladder), {0: 12, 1: 100})
        # Nobody goes on from a rung where every run failed or diverged.
        self.assertEqual(pruning.successive_halving(curves_at({12: [INF, NAN]}), ladder), {0: 12, 1: 12})
        self.assertEqual(pruning.successive_halving(curves_at({12: [0.4]}), ladder), {0: 100})
        costs = pruning.trial_costs({0: 100, 1: 12}, ladder, 10)
        self.assertEqual(costs, {0: Cost(100, 1120, False), 1: Cost(12, 120, True)})
        self.assertEqual(pruning.trial_costs({0: 100}, ladder, 10), {0: Cost(100, 1000, False)})

    def test_halving_with_f_two(self):
        # 5 trials over 1, 2, 4, 8, 10 with F = 2: 5 at 1, 2 at 2, then the
        # best straight to 10 (4 and 8 would keep the one there).
        ladder = pruning.rungs(10, 1, 2)
        curves = curves_at({1: [0.9, 0.8, 0.7, 0.6, 0.5], 2: [0.9, 0.8, 0.7, 0.3, 0.4]})
        reached = pruning.successive_halving(curves, ladder, 2)
        self.assertEqual(reached, {0: 1, 1: 1, 2: 1, 3: 10, 4: 2})
        costs = pruning.trial_costs(reached, ladder, 5, 2)
        self.assertEqual({t: c.epochs for t, c in costs.items()}, {0: 5, 1: 5, 2: 5, 3: 65, 4: 15})

    def test_a_single_rung_prunes_nothing(self):
        reached = pruning.successive_halving(curves_at({5: [0.3, INF, 0.1, 0.2]}), (5,))
        self.assertEqual(reached, {0: 5, 1: 5, 2: 5, 3: 5})
        self.assertEqual(set(pruning.trial_costs(reached, (5,), 7).values()), {Cost(5, 35, False)})

    def test_a_stage_count_off_the_plan_is_refused(self):
        with self.assertRaises(ValueError):
            pruning.trial_costs({0: 36, 1: 12}, (12, 36, 100), 10)   # a round of 2 runs at 12 and 100

    def test_repeated_prefix_is_under_a_third_with_rungs_a_factor_three_apart(self):
        ladder = (1, 3, 9, 27, 81)
        curves = {t: {k: t for k in ladder} for t in range(81)}
        costs = pruning.trial_costs(pruning.successive_halving(curves, ladder), ladder, 1)
        self.assertEqual(costs[0], Cost(81, 121, False))    # 40 of 121 repeated: under 1/3, under 1/2 of 81
        # 54 trials stop at 1, 18 at 3 (1 + 3), 6 at 9 (13), 2 at 27 (40): 405
        # stages in all against 81 x 81 unpruned.
        self.assertEqual(sum(c.epochs for c in costs.values()), 54 * 1 + 18 * 4 + 6 * 13 + 2 * 40 + 121)
        self.assertEqual(pruning.run_epochs(100, 1000), 100000)


class Hyperband(unittest.TestCase):
    def test_brackets_of_li_et_al_for_r_81_and_eta_3(self):
        self.assertEqual(pruning.hyperband_brackets((1, 3, 9, 27, 81)), [
            Bracket(4, 81, (1, 3, 9, 27, 81), (81, 27, 9, 3, 1)),
            Bracket(3, 34, (3, 9, 27, 81), (34, 11, 3, 1)),
            Bracket(2, 15, (9, 27, 81), (15, 5, 1)),
            Bracket(1, 8, (27, 81), (8, 2)),
            Bracket(0, 5, (81,), (5,)),
        ])

    def test_brackets_over_capped_rungs(self):
        self.assertEqual(pruning.hyperband_brackets((12, 36, 100)), [
            Bracket(2, 9, (12, 36, 100), (9, 3, 1)),
            Bracket(1, 5, (36, 100), (5, 1)),
            Bracket(0, 3, (100,), (3,)),
        ])
        self.assertEqual(pruning.hyperband_brackets((11, 33, 99, 100)), [
            Bracket(3, 27, (11, 33, 99, 100), (27, 9, 3, 1)),
            Bracket(2, 12, (33, 99, 100), (12, 4, 1)),
            Bracket(1, 6, (99, 100), (6, 2)),
            Bracket(0, 4, (100,), (4,)),
        ])
        self.assertEqual(pruning.hyperband_brackets((1, 2, 4, 8), 2), [
            Bracket(3, 8, (1, 2, 4, 8), (8, 4, 2, 1)),
            Bracket(2, 6, (2, 4, 8), (6, 3, 1)),
            Bracket(1, 4, (4, 8), (4, 2)),
            Bracket(0, 4, (8,), (4,)),
        ])
        self.assertEqual(pruning.hyperband_brackets((5,)), [Bracket(0, 1, (5,), (1,))])

    def test_schedule_fills_the_brackets_in_turn_the_last_one_smaller(self):
        ladder = (12, 36, 100)
        dealt = pruning.hyperband_schedule(range(20), ladder)
        self.assertEqual(dealt, [
            (Bracket(2, 9, (12, 36, 100), (9, 3, 1)), tuple(range(0, 9))),
            (Bracket(1, 5, (36, 100), (5, 1)), tuple(range(9, 14))),
            (Bracket(0, 3, (100,), (3,)), (14, 15, 16)),
            (Bracket(2, 3, (12, 36, 100), (3, 1, 1)), (17, 18, 19)),
        ])
        self.assertEqual(pruning.hyperband_schedule([], ladder), [])

    def test_a_bracket_is_one_successive_halving_round(self):
        bracket, trials = pruning.hyperband_schedule(range(20), (12, 36, 100))[1]
        curves = {t: {36: v, 100: 0.0} for t, v in zip(trials, (0.2, 0.1, 0.3, 0.1, 0.05))}
        reached = pruning.successive_halving(curves, bracket.rungs)
        self.assertEqual(reached, {9: 36, 10: 36, 11: 36, 12: 36, 13: 100})
        costs = pruning.trial_costs(reached, bracket.rungs, 1)
        self.assertEqual(costs[13], Cost(100, 136, False))
        self.assertEqual(costs[9], Cost(36, 36, True))
        # The smaller last bracket runs 3 at 12 and its best at 100.
        bracket, trials = pruning.hyperband_schedule(range(20), (12, 36, 100))[3]
        curves = {t: {12: v} for t, v in zip(trials, (0.3, 0.2, 0.1))}
        reached = pruning.successive_halving(curves, bracket.rungs)
        self.assertEqual(reached, {17: 12, 18: 12, 19: 100})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
