#!/usr/bin/python3
"""The tuning study written as a researcher would write it without tools/study: PyTorch and Optuna.

The same definition as `tools/study run` with the study's built-in spaces: for every (problem, rule) an
Optuna TPE study (seeded with --study-seed) of --trials trials, each trial's objective the median over the
tuning seeds of one ensemble run's best retained mean loss; then the best trial's settings and the
defaults (eta 0.01, mu 0.5, rho 0.7) run on the final seeds. Search spaces: eta log-uniform in [1e-4, 1];
mu in [0, 0.99] for rules 1-3; rho in [0, 0.999] for rule 3. Rules 0-3 (plain, momentum,
accumulated-square, decaying-square) as the program defines them; Adam is left out.

One ensemble run, as the program runs one with its defaults but for the epochs a stage: ten 1-10-1
networks (rectifier hidden units, linear output) start from one draw of their weights (uniform in
+-sqrt(6 / fan-in), the output bias 0); stage 0 trains nothing, each of --stages stages trains every
network for --epochs epochs of one mini-batch of 100 fresh inputs uniform in [0, 1) (the batch-mean
gradient of 0.5 (y - t)^2, one update an epoch); after every stage each network's mean loss over --mean-n
fresh inputs ranks the networks (a loss that is not finite ranks last), the best weights seen are kept
(best retained loss from 10000), and rank j's weights and biases are copied over rank 9 - j for j < 5
(the rules' histories stay with each network). All ten networks are one tensor, float64; the epoch loop is
compiled by torch.jit.script.

Needs Debian's python3-torch and python3-optuna (./dev deps peer installs them). Prints the study's wall
time and, per problem, rule and kind, the median best loss over the final seeds; --json FILE writes every
trial and final run.

    bench/torch_optuna_peer.py --problems parabola,sine --rules 0,1,2,3 --trials 6 \\
        --tuning-seeds 1-2 --final-seeds 11-13 --epochs 100 --mean-n 1000 --threads 1
"""
import argparse
import json
import math
import os
import statistics
import sys
import time

try:
    import optuna
    import torch
except ImportError as e:
    sys.exit(f"torch_optuna_peer: {e.name} is missing (./dev deps peer installs python3-torch and python3-optuna)")

NETWORKS, HIDDEN, BATCH = 10, 10, 100
DEFAULTS = {"eta": 0.01, "mu": 0.5, "rho": 0.7}
BEST_START = 10000.0
# P's rows, a column a network: W[0] (one weight a hidden unit), B[0], W[1], B[1].
PARAMETERS = 3 * HIDDEN + 1

TARGETS = {
    "parabola": lambda x: (x - 0.5) * 4 * (x - 0.5),
    "sine": lambda x: torch.sin(2 * math.pi * x),
}


@torch.jit.script
def train_stage(P: torch.Tensor, G: torch.Tensor, state: torch.Tensor, x: torch.Tensor, t: torch.Tensor,
                rule: int, eta: float, mu: float, rho: float):
    """x.size(0) epochs of every network in P [3H+1, n]; x, t [epochs, 1, n, batch]; G, the gradient, like
    P. state [5, 3H+1, n]: the latest step d, the step before it p, the square sums r, r's value before
    the last rule-3 update q, and room for one step; all updated in place like P."""
    H = (P.size(0) - 1) // 3
    batch = x.size(3)
    factor = 1.0 / batch
    w0, b0 = P[0:H].unsqueeze(2), P[H:2 * H].unsqueeze(2)
    w1, wb1 = P[2 * H:3 * H].unsqueeze(2), P[2 * H:].unsqueeze(2)     # W[1], and W[1] with B[1] below it
    g_w0, g_b0, g_wb1 = G[0:H], G[H:2 * H], G[2 * H:]
    d, p, r, q, tiny = state[0], state[1], state[2], state[3], state[4]
    za = torch.ones(H + 1, P.size(1), batch, dtype=P.dtype)          # the hidden values and a row of ones
    z = za[0:H]
    scaled = t.squeeze(1).mul(-factor)                               # -t / batch, [epochs, n, batch]
    for e in range(x.size(0)):
        xe = x[e]                                                    # [1, n, batch]
        u = torch.addcmul(b0, w0, xe)                                # [H, n, batch]
        torch.clamp_min(u, 0.0, out=z)
        delta = torch.add(scaled[e], (wb1 * za).sum(0), alpha=factor)  # (y - t) / batch, [n, batch]
        torch.sum(za * delta, 2, out=g_wb1)
        hidden = (w1 * delta).mul_(u >= 0)
        torch.sum(hidden * xe, 2, out=g_w0)
        torch.sum(hidden, 2, out=g_b0)
        # The new step goes to p's place (p is read once, before), then the names swap.
        if rule == 0:
            torch.mul(G, -eta, out=p)
        elif rule == 1:
            p.mul_(mu).add_(G, alpha=-(1 - mu) * eta)
        elif rule == 2:
            torch.lt(r, 1, out=tiny)
            p.mul_(mu).sub_(G.div(tiny.add_(r).sqrt_()).mul_((1 - mu) * eta))
            r.addcmul_(G, G)
        else:
            q.mul_(rho).addcmul_(G, G, value=1 - rho)              # the new r, in q's place
            q, r = r, q
            torch.lt(r, 1, out=tiny)
            p.mul_(mu).sub_(G.div(tiny.add_(r).sqrt_()).mul_((1 - mu) * eta))
        P.add_(p)
        d, p = p, d
    # The histories where the caller keeps them.
    kept = torch.stack([d, p, r, q])
    state[0:4].copy_(kept)


def mean_losses(P, target, x):
    """Each network's mean of 0.5 (y - t)^2 over x [n, m], a list."""
    H = HIDDEN
    u = torch.addcmul(P[H:2 * H].unsqueeze(2), P[0:H].unsqueeze(2), x)
    y = (P[2 * H:3 * H].unsqueeze(2) * u.clamp_min_(0.0)).sum(0) + P[3 * H].unsqueeze(1)
    return (0.5 * (y - target(x)).square()).mean(1).tolist()


def ensemble_run(problem, rule, eta, mu, rho, seed, epochs, stages, mean_n):
    """The best retained mean loss of one run, or inf when no stage's loss was finite or the last is not."""
    target = TARGETS[problem]
    gen = torch.Generator().manual_seed(seed)
    limit0, limit1 = math.sqrt(6.0), math.sqrt(6.0 / HIDDEN)
    one = torch.cat([(torch.rand(HIDDEN, generator=gen, dtype=torch.float64) - 0.5) * 2 * limit0,
                     (torch.rand(HIDDEN, generator=gen, dtype=torch.float64) - 0.5) * 2 * limit0,
                     (torch.rand(HIDDEN, generator=gen, dtype=torch.float64) - 0.5) * 2 * limit1,
                     torch.zeros(1, dtype=torch.float64)])
    P = one.unsqueeze(1).repeat(1, NETWORKS)
    G = torch.zeros_like(P)
    state = torch.zeros(5, PARAMETERS, NETWORKS, dtype=torch.float64)
    best, any_finite, last = BEST_START, False, math.inf
    with torch.no_grad():
        for s in range(stages + 1):
            if s > 0:
                x = torch.rand(epochs, 1, NETWORKS, BATCH, generator=gen, dtype=torch.float64)
                train_stage(P, G, state, x, target(x), rule, eta, mu, rho)
            losses = mean_losses(P, target, torch.rand(NETWORKS, mean_n, generator=gen, dtype=torch.float64))
            losses = [v if math.isfinite(v) else math.inf for v in losses]
            order = sorted(range(NETWORKS), key=losses.__getitem__)
            last = losses[order[0]]
            any_finite = any_finite or math.isfinite(last)
            if last < best:
                best = last
            half = NETWORKS // 2
            P[:, order[::-1][:half]] = P[:, order[:half]]
    return best if any_finite and math.isfinite(last) else math.inf


def seed_range(text):
    first, _, end = text.partition("-")
    return list(range(int(first), int(end or first) + 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--problems", default="parabola,sine")
    ap.add_argument("--rules", default="0,1,2,3")
    ap.add_argument("--trials", type=int, default=6)
    ap.add_argument("--tuning-seeds", default="1-2")
    ap.add_argument("--final-seeds", default="11-13")
    ap.add_argument("--epochs", type=int, default=100, help="epochs a stage")
    ap.add_argument("--stages", type=int, default=100)
    ap.add_argument("--mean-n", type=int, default=1000)
    ap.add_argument("--study-seed", type=int, default=7)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--json", metavar="FILE")
    a = ap.parse_args()
    problems, rules = a.problems.split(","), [int(r) for r in a.rules.split(",")]
    if any(p not in TARGETS for p in problems) or any(r not in range(4) for r in rules):
        ap.error(f"--problems takes {', '.join(TARGETS)}; --rules takes 0 to 3")
    torch.set_num_threads(a.threads)
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    tuning, final = seed_range(a.tuning_seeds), seed_range(a.final_seeds)
    run = lambda p, r, v, s: ensemble_run(p, r, v["eta"], v["mu"], v["rho"], s, a.epochs, a.stages, a.mean_n)
    start = time.perf_counter()
    record, table = {"trials": [], "finals": []}, []
    for problem in problems:
        for rule in rules:
            def objective(trial):
                values = dict(DEFAULTS, eta=trial.suggest_float("eta", 1e-4, 1.0, log=True))
                if rule in (1, 2, 3):
                    values["mu"] = trial.suggest_float("mu", 0.0, 0.99)
                if rule == 3:
                    values["rho"] = trial.suggest_float("rho", 0.0, 0.999)
                loss = statistics.median(run(problem, rule, values, s) for s in tuning)
                record["trials"].append(dict(problem=problem, rule=rule, trial=trial.number, objective=loss, **values))
                return loss if math.isfinite(loss) else 1e300
            study = optuna.create_study(sampler=optuna.samplers.TPESampler(seed=a.study_seed))
            study.optimize(objective, n_trials=a.trials)
            for kind, values in (("tuned", dict(DEFAULTS, **study.best_params)), ("default", DEFAULTS)):
                losses = [run(problem, rule, values, s) for s in final]
                record["finals"] += [dict(problem=problem, rule=rule, kind=kind, seed=s, best_loss=v, **values)
                                     for s, v in zip(final, losses)]
                table.append((problem, rule, kind, values["eta"], statistics.median(losses)))
    wall = time.perf_counter() - start
    runs = len(problems) * len(rules) * (a.trials * len(tuning) + 2 * len(final))
    print(f"peer study: torch {torch.__version__}, optuna {optuna.__version__}, {a.threads} thread(s), "
          f"{runs} runs: {wall:.1f} s")
    for problem, rule, kind, eta, loss in table:
        print(f"{problem:9s} rule {rule} {kind:7s} eta {eta:.3g}  median best loss {loss:.4g}")
    if a.json:
        record["wall_seconds"] = wall
        tmp = f"{a.json}.tmp{os.getpid()}"
        with open(tmp, "w") as f:
            json.dump(record, f, indent=1)
        os.replace(tmp, a.json)


if __name__ == "__main__":
    main()
