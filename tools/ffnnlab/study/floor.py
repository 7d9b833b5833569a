"""The loss floor of each problem.

The program writes every number to six significant digits: a network whose
outputs are within half a unit of the sixth significant digit of the
target's largest value (5e-6 of it) computes, for all the program shows,
the target exactly. Its loss (one half of the squared error) is at most
FLOOR_SHARE^2 / 2 x scale^2, and losses below that are differences of
rounding, not of learning: on a problem a network can fit exactly (abs: two
rectifiers), final losses spread over twenty orders of magnitude down to
the double's rounding, and the rule whose median lands lowest there would
win the problem by luck. So every loss below its problem's floor counts as
the floor itself (ties), before the medians, ratios, profiles and the rest;
study.json records the floors ("loss_floor"), and `--no-loss-floor` leaves
the losses as they are.
"""
import math

FLOOR_SHARE = 5e-6
# The targets of the program (--target), for their largest absolute value over [x_min, x_max].
TARGET_FUNCTIONS = {"parabola": lambda x: (x - 0.5) * 4 * (x - 0.5), "sine": lambda x: math.sin(2 * math.pi * x),
                    "abs": lambda x: abs(2 * x - 1), "step": lambda x: 0.0 if x < 0.5 else 1.0,
                    "gauss": lambda x: math.exp(-50 * ((x - 0.5) * (x - 0.5)))}
# The program's default x range, where the definition fixes none.
X_RANGE = (0.0, 1.0)


def target_scale(problem, low, high, points=10000):
    """The largest |f(x)| of PROBLEM's target over [LOW, HIGH]: on POINTS + 1
    even steps, the ends, and the extremes of the targets (x = 0.5, and the
    quarters where the sine peaks) that lie inside."""
    f = TARGET_FUNCTIONS[problem]
    xs = [low + (high - low) * i / points for i in range(points + 1)] + [0.5]
    xs += [k / 4 for k in range(math.floor(4 * low), math.ceil(4 * high) + 1)]
    return max(abs(f(x)) for x in xs if low <= x <= high)


def loss_floors(definition):
    """{problem: floor} for the problems of DEFINITION: FLOOR_SHARE^2 / 2 x
    target_scale^2, over the x range its fixed settings give (x-min, x-max;
    X_RANGE where not fixed). A problem the table does not know has none (0)."""
    fixed = {s["name"]: s["value"] for s in definition.get("set") or []}
    try:
        low, high = float(fixed.get("x-min", X_RANGE[0])), float(fixed.get("x-max", X_RANGE[1]))
    except ValueError:
        low, high = X_RANGE
    floors = {}
    for p in definition["problems"]:
        if p not in TARGET_FUNCTIONS or not low < high:
            floors[p] = 0.0
            continue
        scale = target_scale(p, low, high)
        floors[p] = float(f"{0.5 * (FLOOR_SHARE * scale) ** 2:.12g}")
    return floors


def floors_of(definition, use=True):
    """The floors the analysis applies: study.json's ("loss_floor"), else
    loss_floors(definition); all 0 when not USE (--no-loss-floor)."""
    if not use:
        return {p: 0.0 for p in definition["problems"]}
    recorded = definition.get("loss_floor")
    if isinstance(recorded, dict):
        derived = loss_floors(definition)
        return {p: float(recorded.get(p, derived[p])) for p in definition["problems"]}
    return loss_floors(definition)


def floored(loss, floor):
    """LOSS, or FLOOR where LOSS lies below it (None and infinity as they are)."""
    return loss if loss is None or not floor or loss >= floor else floor
