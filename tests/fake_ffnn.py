#!/usr/bin/env python3
"""A stand-in for the ffnn program in the sweep's tests.

It takes the program's options, as the program lists them with
--list-settings, answers --list-settings and --dry-run as the program does,
and writes the three files and the run summary the way the program does
(holding a lock on its output folder while it runs, the summary last,
whole), with losses that are a pure function of the settings and the seed.
FAKE_FFNN_PROGRAM names the real program whose --list-settings it takes
(the harness sets it).

The environment makes it misbehave on purpose:
  FAKE_FFNN_SLEEP=S            sleep S seconds before writing anything
  FAKE_FFNN_HOLD=SEEDS:DIR     a run whose seed is one of SEEDS (comma-separated)
                               creates DIR/held-PID once it holds its lock, then
                               waits for DIR/release before writing anything
  FAKE_FFNN_KILL_SEED=N        the run with seed N kills itself (SIGKILL)
  FAKE_FFNN_BAD_SUMMARY_SEED=N the run with seed N writes half a summary, exits 0
  FAKE_FFNN_DIVERGE_SEED=N     the run with seed N diverges (no finite loss)
  FAKE_FFNN_EPOCH_HEADER=TEXT  TEXT as the first lines of each epoch loss log
  FAKE_FFNN_LISTING=MODE       --list-settings prints a malformed listing (list_settings)
"""
import argparse
import fcntl
import hashlib
import json
import math
import os
import random
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the tests
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fake_listing import print_listing  # noqa: E402

STAGES = 101


def program_settings():
    done = subprocess.run([os.environ["FAKE_FFNN_PROGRAM"], "--list-settings"], capture_output=True,
                          stdin=subprocess.DEVNULL, check=True)
    return json.loads(done.stdout)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"fake_ffnn: {message}", file=sys.stderr)
        sys.exit(2)


def value_type(row):
    kind = row["type"]
    if kind in ("int", "seed"):
        return int
    if kind == "real":
        return float
    if kind == "choice":
        values = {str(c["value"]): c["value"] for c in row.get("choices", [])}

        def choice(text):
            if str(text) not in values:
                raise ValueError(text)
            return values[str(text)]
        choice.__name__ = row["name"]
        return choice
    return str


def parse(settings):
    parser = Parser(prog="fake_ffnn")
    for row in settings:
        if row["type"] == "flag":
            parser.add_argument(row["option"], dest=row["name"], action="store_true")
        else:
            parser.add_argument(row["option"], dest=row["name"], type=value_type(row), default=row["default"])
    parser.add_argument("--list-settings", action="store_true")
    parser.add_argument("--dry-run", action="store_true")
    return vars(parser.parse_args())


def config_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def list_settings(settings):
    """Prints the listing, or with FAKE_FFNN_LISTING=MODE a malformed one (fake_listing)."""
    return print_listing(settings, os.environ.get("FAKE_FFNN_LISTING"))


def main():
    settings = program_settings()
    if "--list-settings" in sys.argv[1:]:
        return list_settings(settings)
    args = parse(settings)
    if args["dry_run"]:
        for row in settings:
            if args.get(row["name"]) is not None:
                print(f"{row['name']} = {config_value(args[row['name']])}")
        return 0
    seed = args.get("seed")
    rule, structure = args.get("rule", 0), args.get("structure", "1-10-1")
    delta, post = args.get("delta_iterations", 1000), args.get("post_filename", "_xx")

    os.makedirs(args["output"], exist_ok=True)
    lock = os.open(args["output"], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    time.sleep(float(os.environ.get("FAKE_FFNN_SLEEP", "0")))
    held_seeds, _, hold_dir = os.environ.get("FAKE_FFNN_HOLD", "").partition(":")
    if seed is not None and str(seed) in held_seeds.split(","):
        open(os.path.join(hold_dir, f"held-{os.getpid()}"), "w").close()
        while not os.path.exists(os.path.join(hold_dir, "release")):
            time.sleep(0.02)
    if seed is not None and str(seed) == os.environ.get("FAKE_FFNN_KILL_SEED"):
        os.kill(os.getpid(), signal.SIGKILL)
    diverged = seed is not None and str(seed) == os.environ.get("FAKE_FFNN_DIVERGE_SEED")

    values = {row["name"]: args[row["name"]] for row in settings if row.get("summary")}
    key = json.dumps([values, seed], sort_keys=True).encode()
    rng = random.Random(hashlib.sha256(key).digest() if seed is not None else None)
    final = 5e-5 * (1 + 0.1 * rule) * math.exp(rng.gauss(0, 0.2))

    base = os.path.join(args["output"], f"FFNN_F_type{rule}_{structure}{post}")
    files = [base + ".txt", base + "_epoch.txt", base + "_weight.txt"]
    rows = []
    for stage in range(STAGES):
        loss0 = final + (0.1 - final) * math.exp(-stage / 8) * math.exp(rng.gauss(0, 0.05))
        if diverged:
            loss0 = math.nan
        rows.append([stage * delta] + [loss0 * (1 + 0.01 * r) for r in range(5)])
    with open(files[1], "w") as log:
        log.write(os.environ.get("FAKE_FFNN_EPOCH_HEADER", "##fake run\n#x:epoch\n#y:loss\n"))
        for row in rows:
            log.write(" ".join(repr(v) for v in row) + "\n")
    best = None if diverged else min(row[1] for row in rows)
    with open(files[0], "w") as table:
        table.write("##fake run\n")
        for i in range(101):
            x = i / 100
            table.write(f"{x!r} {4 * (x - 0.5) ** 2!r} {4 * (x - 0.5) ** 2 + (best or 0)!r}\n")
    with open(files[2], "w") as weights:
        weights.write("##fake run\n#W\n0.5\n#B\n0.1\n")
    summary = {
        "settings": values, "seed": seed, "best_loss": best, "diverged": diverged,
        "table_loss": None if diverged else best * 1.1,
        "last_stage_losses": [None if diverged else v for v in rows[-1][1:]], "wall_seconds": 0.01,
        "clock_ticks": 10000, "threads": int(os.environ.get("OMP_NUM_THREADS", "10")), "files": files,
        "version": "fake",
    }
    if diverged:
        print("fake_ffnn: the training diverged: no stage's loss was finite", file=sys.stderr)
    if args.get("summary"):
        text = json.dumps(summary, indent=2)
        if seed is not None and str(seed) == os.environ.get("FAKE_FFNN_BAD_SUMMARY_SEED"):
            text = text[: len(text) // 2]
        with open(args["summary"] + ".tmp", "w") as out:
            out.write(text)
        os.replace(args["summary"] + ".tmp", args["summary"])
    if not args.get("quiet"):
        print(f"Loss={summary['table_loss']}")
    print("finish")
    return 0


if __name__ == "__main__":
    sys.exit(main())
