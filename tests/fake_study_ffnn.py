#!/usr/bin/env python3
"""A stand-in for the ffnn program in the study's tests, for the options the
study gives it: the settings, --target, --rule with the rules and learning
coefficients the real program lists (FAKE_STUDY_PROGRAM names it; the harness
sets it), --stages (a run with fewer is the prefix of one with more, as the
program's are), --list-settings (the real program's), --dry-run, and the
run summary with "diverged" and "stage_best_losses". Each stage's loss is a
pure function of the settings and the seed; an eta above 0.3 diverges (no
finite loss, best_loss null).

  FAKE_STUDY_FAIL=RULE:SEED,...  the runs of that rule and seed exit 1, no summary
  FAKE_STUDY_SUMMARY=MODE     the summary has a shape the study cannot read:
                              no-delta (settings without delta_iterations),
                              string-delta, string-stages, object-stages,
                              short-stages (one loss too few), negative (best_loss);
                              or formula: a text setting that a spreadsheet
                              would read as a formula
  FAKE_STUDY_NEW_RULE=1       the program has one rule more, "nesterov", past
                              its last, reading eta and mu
  FAKE_STUDY_LOG=FILE         every run appends its --summary path (made
                              absolute: the run's folder by its path) to
                              FILE as it starts
  FAKE_STUDY_HOLD=PART:FILE   a run whose absolute --summary path holds
                              /PART/ waits until FILE exists before it does
                              anything
  FAKE_STUDY_LISTING=MODE     --list-settings prints a malformed listing (list_settings)
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the tests
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fake_listing import print_listing  # noqa: E402

TARGETS = ("parabola", "sine", "abs", "step", "gauss")
# The stage count the noise of every run is drawn for.
NOISE_STAGES = 5


def program_settings():
    done = subprocess.run([os.environ["FAKE_STUDY_PROGRAM"], "--list-settings"], capture_output=True,
                          stdin=subprocess.DEVNULL, check=True)
    settings = json.loads(done.stdout)
    if os.environ.get("FAKE_STUDY_NEW_RULE"):
        rule = next(s for s in settings if s["name"] == "rule")
        new = rule["choices"][-1]["value"] + 1
        momentum = next(c for c in rule["choices"] if c["value"] == 1)
        rule["choices"].append({"value": new, "name": "nesterov", "coefficients": momentum["coefficients"]})
        for s in settings:
            if s["name"] in ("eta", "mu"):
                s["rules"].append(new)
    return settings


def list_settings(settings):
    """Prints the listing, or with FAKE_STUDY_LISTING=MODE a malformed one (fake_listing)."""
    return print_listing(settings, os.environ.get("FAKE_STUDY_LISTING"))


def main():
    settings = program_settings()
    if "--list-settings" in sys.argv[1:]:
        return list_settings(settings)
    rules = [c["value"] for c in next(s for s in settings if s["name"] == "rule")["choices"]]
    coefficients = [s for s in settings if "rules" in s]
    p = argparse.ArgumentParser(prog="fake_study_ffnn")
    for name, kind, default in (("delta-iterations", int, 1000), ("batch-size", int, 100),
                                ("lambda", float, 0.0), ("rule", int, 0), ("mean-n", int, 1000),
                                ("stages", int, 100), ("networks", int, 10), ("seed", int, None)):
        p.add_argument("--" + name, dest=name.replace("-", "_"), type=kind, default=default)
    for s in coefficients:
        p.add_argument(s["option"], dest=s["name"], type=float, default=s["default"])
    p.add_argument("--target", default="parabola")
    p.add_argument("--post-filename", default="_xx")
    p.add_argument("--output", default="output")
    p.add_argument("--summary")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--dry-run", action="store_true")
    a = p.parse_args()
    if a.rule not in rules or a.target not in TARGETS or a.stages < 1 or a.batch_size < 1 or not 0 < a.eta:
        print("fake_study_ffnn: a setting out of range", file=sys.stderr)
        return 2
    settings = {"delta_iterations": a.delta_iterations, "batch_size": a.batch_size,
                **{s["name"]: getattr(a, s["name"]) for s in coefficients}, "lambda": getattr(a, "lambda"),
                "rule": a.rule, "mean_n": a.mean_n, "target": a.target, "stages": a.stages,
                "networks": a.networks}
    if a.dry_run:
        for name, value in settings.items():
            print(f"{name} = {value}")
        return 0
    if os.environ.get("FAKE_STUDY_LOG"):
        fd = os.open(os.environ["FAKE_STUDY_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, f"{os.path.abspath(a.summary)}\n".encode())
        os.close(fd)
    part, _, release = os.environ.get("FAKE_STUDY_HOLD", "").partition(":")
    if part and a.summary and f"/{part}/" in os.path.abspath(a.summary):
        while not os.path.exists(release):
            time.sleep(0.02)
    if f"{a.rule}:{a.seed}" in os.environ.get("FAKE_STUDY_FAIL", "").split(","):
        print("fake_study_ffnn: failing on purpose", file=sys.stderr)
        return 1
    # The same whatever --stages is (drawn as for the tests' 5 stages, which keeps their values):
    # a run with fewer stages is the first stages of a longer one.
    unstaged = dict(settings, stages=NOISE_STAGES)
    digest = hashlib.sha256(json.dumps([unstaged, a.seed], sort_keys=True).encode()).digest()
    noise = int.from_bytes(digest[:8], "little") / 2.0 ** 64
    diverged = a.eta > 0.3
    # Best near eta = 0.05 (rule 3 likes it ten times smaller), momentum helps a bit.
    eta_opt = 0.005 if a.rule == 3 else 0.05
    floor = 1e-4 * (1 + (math.log(a.eta / eta_opt)) ** 2) * (1 + 0.2 * noise) * (1 + TARGETS.index(a.target))
    floor *= 1 - 0.5 * a.mu if a.rule in (1, 3) else 1
    losses = []
    for stage in range(a.stages + 1):
        losses.append(None if diverged else floor + 0.1 * math.exp(-stage * a.delta_iterations / 20))
    best = None if diverged else min(losses)
    running, stage_best = math.inf, []
    for loss in losses:
        running = min(running, loss) if loss is not None else running
        stage_best.append(running if math.isfinite(running) else None)
    os.makedirs(a.output, exist_ok=True)
    summary = {"settings": settings, "seed": a.seed, "best_loss": best, "diverged": diverged,
               "table_loss": best if best is not None else 0.0, "last_stage_losses": [best],
               "stage_best_losses": stage_best, "wall_seconds": 0.001, "files": []}
    mode = os.environ.get("FAKE_STUDY_SUMMARY")
    if mode == "no-delta":
        del settings["delta_iterations"]
    elif mode == "string-delta":
        settings["delta_iterations"] = str(a.delta_iterations)
    elif mode == "string-stages":
        summary["stage_best_losses"] = "0.1 0.05"
    elif mode == "object-stages":
        summary["stage_best_losses"] = [{"loss": v} for v in stage_best]
    elif mode == "short-stages":
        summary["stage_best_losses"] = stage_best[:-1]
    elif mode == "formula":
        settings["post_filename"] = "=HYPERLINK(\"http://x\")"
    elif mode == "negative" and best is not None:
        summary["best_loss"] = summary["table_loss"] = -best
    if a.summary:
        with open(a.summary + ".tmp", "w") as f:
            json.dump(summary, f)
        os.replace(a.summary + ".tmp", a.summary)
    if diverged:
        print("fake_study_ffnn: the run diverged", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
