#!/usr/bin/python3
"""The prefix property a pruned study stands on, through the program: a seeded
run with --stages k is the first k + 1 stages of the same run with more
stages. For every update rule (the choices of --list-settings' `rule`), every
target (the names its `target` accepts) and --copy-half on and off, the
summary's stage_best_losses of the shorter run are the first k + 1 of the
longer run's, and its stage log's lines (stage, epochs, the five best losses,
the best so far; not the wall time) the first k + 1 of the longer log, every
number as the program wrote it, so bit for bit.

  stage_prefix_test.py PROGRAM WORK_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

PROGRAM, WORK = sys.argv[1:3]
SEED = 7
LONG = 6             # stages of the longer run
SHORT = (1, 3)       # stages of the shorter ones
COMMON = ["--seed", str(SEED), "--delta-iterations", "20", "--mean-n", "200", "--quiet"]


def as_written(text):
    """A JSON text with every number kept as the text the program wrote."""
    return json.loads(text, parse_float=str, parse_int=str)


def settings_list():
    done = subprocess.run([PROGRAM, "--list-settings"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=True)
    return {entry["name"]: entry for entry in json.loads(done.stdout)}


def rules_and_targets():
    """The rules' numbers and the targets' names, as the program lists them."""
    table = settings_list()
    rules = [choice["value"] for choice in table["rule"]["choices"]]
    accepted = table["target"]["accepted"]
    # The built-in names where the listing gives them apart from formulas and data files.
    targets = table["target"].get("builtins") or re.split(r", | or ", accepted)
    if len(targets) < 2 or not all(re.fullmatch(r"[a-z][a-z0-9_-]*", t) for t in targets):
        raise AssertionError(f"the target's accepted names are not a list of names: {accepted!r}")
    return rules, targets


def run(folder, stages, options):
    """(stage_best_losses, stage log lines without the wall time) of one run."""
    os.makedirs(folder)
    summary, events = os.path.join(folder, "summary.json"), os.path.join(folder, "events.jsonl")
    command = [PROGRAM, *COMMON, *options, "--stages", str(stages), "--output", os.path.join(folder, "output"),
               "--summary", summary, "--events", events]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="2"), timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command[1:])}: exit {done.returncode}: {done.stderr.strip()}")
    with open(summary, encoding="utf-8") as f:
        best = as_written(f.read())["stage_best_losses"]
    with open(events, encoding="utf-8") as f:
        lines = [as_written(line) for line in f]
    for line in lines:
        del line["wall_seconds"]
    return best, lines


def first_difference(short, long):
    return next(i for i, (a, b) in enumerate(zip(short, long)) if a != b)


class StagePrefix(unittest.TestCase):
    def test_a_shorter_run_is_a_prefix_of_a_longer_one(self):
        rules, targets = rules_and_targets()
        for rule in rules:
            for target in targets:
                for copy_half in ("on", "off"):
                    options = ["--rule", str(rule), "--target", target, "--copy-half", copy_half]
                    name = f"rule{rule}_{target}_copy-{copy_half}"
                    with self.subTest(rule=rule, target=target, copy_half=copy_half):
                        long_best, long_lines = run(os.path.join(WORK, name, str(LONG)), LONG, options)
                        self.assertEqual(len(long_best), LONG + 1)
                        self.assertEqual(len(long_lines), LONG + 1)
                        # It trains: the last stage's losses are not the first's.
                        self.assertNotEqual(long_lines[0]["losses"], long_lines[-1]["losses"])
                        for k in SHORT:
                            best, lines = run(os.path.join(WORK, name, str(k)), k, options)
                            self.assertEqual((len(best), len(lines)), (k + 1, k + 1))
                            if best != long_best[:k + 1]:
                                i = first_difference(best, long_best)
                                self.fail(f"--stages {k}: stage_best_losses differ from stage {i} on: "
                                          f"{best[i]} against {long_best[i]} with --stages {LONG}")
                            if lines != long_lines[:k + 1]:
                                i = first_difference(lines, long_lines)
                                self.fail(f"--stages {k}: the stage log differs at stage {i}: "
                                          f"{lines[i]} against {long_lines[i]} with --stages {LONG}")


if __name__ == "__main__":
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    unittest.main(argv=[sys.argv[0]])
