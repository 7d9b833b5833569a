#!/usr/bin/env python3
"""A stand-in for the ffnn program in the sweep's tests.

It takes the program's options, checks the few that the tests make invalid,
and writes the three files and the run summary the way the program does
(the summary last, whole), with losses that are a pure function of the
settings and the seed. The environment makes it misbehave on purpose:

  FAKE_FFNN_SLEEP=S            sleep S seconds before writing anything
  FAKE_FFNN_KILL_SEED=N        the run with seed N kills itself (SIGKILL)
  FAKE_FFNN_BAD_SUMMARY_SEED=N the run with seed N writes half a summary, exits 0
"""
import argparse
import hashlib
import json
import math
import os
import random
import signal
import sys
import time

STAGES = 101


def main():
    parser = argparse.ArgumentParser(prog="fake_ffnn")
    parser.add_argument("--delta-iterations", type=int, default=1000)
    parser.add_argument("--batch-size", type=int, default=100)
    parser.add_argument("--eta", type=float, default=0.01)
    parser.add_argument("--mu", type=float, default=0.5)
    parser.add_argument("--rho", type=float, default=0.7)
    parser.add_argument("--lambda", dest="lambda_", type=float, default=0.0)
    parser.add_argument("--rule", type=int, default=0)
    parser.add_argument("--weight-factor", type=float, default=1.0)
    parser.add_argument("--bias-factor", type=float, default=1.0)
    parser.add_argument("--structure", default="1-10-1")
    parser.add_argument("--mean-n", type=int, default=1000)
    parser.add_argument("--x-min", type=float, default=0.0)
    parser.add_argument("--x-max", type=float, default=1.0)
    parser.add_argument("--post-filename", default="_xx")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--output", default="output")
    parser.add_argument("--summary")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    if not 0 <= args.rule <= 3:
        print(f"fake_ffnn: --rule {args.rule}: not an update rule (0 to 3)", file=sys.stderr)
        return 2

    time.sleep(float(os.environ.get("FAKE_FFNN_SLEEP", "0")))
    if args.seed is not None and str(args.seed) == os.environ.get("FAKE_FFNN_KILL_SEED"):
        os.kill(os.getpid(), signal.SIGKILL)

    settings = {
        "delta_iterations": args.delta_iterations, "batch_size": args.batch_size, "eta": args.eta,
        "mu": args.mu, "rho": args.rho, "lambda": args.lambda_, "rule": args.rule,
        "weight_factor": args.weight_factor, "bias_factor": args.bias_factor,
        "structure": args.structure, "mean_n": args.mean_n, "x_min": args.x_min,
        "x_max": args.x_max, "post_filename": args.post_filename,
    }
    key = json.dumps([settings, args.seed], sort_keys=True).encode()
    rng = random.Random(hashlib.sha256(key).digest() if args.seed is not None else None)
    final = 5e-5 * (1 + 0.1 * args.rule) * math.exp(rng.gauss(0, 0.2))

    os.makedirs(args.output, exist_ok=True)
    base = os.path.join(args.output, f"FFNN_F_type{args.rule}_{args.structure}{args.post_filename}")
    files = [base + ".txt", base + "_epoch.txt", base + "_weight.txt"]
    rows = []
    for stage in range(STAGES):
        loss0 = final + (0.1 - final) * math.exp(-stage / 8) * math.exp(rng.gauss(0, 0.05))
        rows.append([stage * args.delta_iterations] + [loss0 * (1 + 0.01 * r) for r in range(5)])
    with open(files[1], "w") as log:
        log.write("##fake run\n#x:epoch\n#y:loss\n")
        for row in rows:
            log.write(" ".join(repr(v) for v in row) + "\n")
    best = min(row[1] for row in rows)
    with open(files[0], "w") as table:
        table.write("##fake run\n")
        for i in range(101):
            x = i / 100
            table.write(f"{x!r} {4 * (x - 0.5) ** 2!r} {4 * (x - 0.5) ** 2 + best!r}\n")
    with open(files[2], "w") as weights:
        weights.write("##fake run\n#W\n0.5\n#B\n0.1\n")
    summary = {
        "settings": settings, "seed": args.seed, "best_loss": best, "table_loss": best * 1.1,
        "last_stage_losses": rows[-1][1:], "wall_seconds": 0.01, "clock_ticks": 10000,
        "threads": int(os.environ.get("OMP_NUM_THREADS", "10")), "files": files, "version": "fake",
    }
    if args.summary:
        text = json.dumps(summary, indent=2)
        if args.seed is not None and str(args.seed) == os.environ.get("FAKE_FFNN_BAD_SUMMARY_SEED"):
            text = text[: len(text) // 2]
        with open(args.summary + ".tmp", "w") as out:
            out.write(text)
        os.replace(args.summary + ".tmp", args.summary)
    if not args.quiet:
        print(f"Loss={summary['table_loss']}")
    print("finish")
    return 0


if __name__ == "__main__":
    sys.exit(main())
