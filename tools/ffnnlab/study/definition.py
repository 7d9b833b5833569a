"""The study's definition: its problems, rules, trials, seeds, fixed settings,
search spaces and sampler, from the command line (make_definition) or from
OUT/study.json (load_definition), and the names the rest of the study derives
from it (the studies, the seeds, the searched settings).

The study knows no rule by heart: the rules are the choices of the program's
rule setting, and a rule's default search space is every setting whose
entry in `PROGRAM --list-settings` names the rule among its "rules" and
gives a "search" range, in the listing's order. study.json keeps the spaces
the study searched, so a study goes on with them as it began."""
import math
import os
import re

from .. import safefs
from ..definition import MAX_RUNS, UsageError, find_program, program_settings, read_definition_file
from ..definition import option_name as definition_option_name

PROGRAM_NAME = "study"
DEFINITION_FORMAT = 1
SAMPLERS = ("tpe", "random", "qmc")
PROBLEMS = ("parabola", "sine", "abs", "step", "gauss")
# Options the study gives every run itself.
RESERVED = {"seed", "output", "summary", "quiet", "help", "version", "target", "rule", "config",
            "dry-run", "events", "list-settings"}
# The final runs of every study: the best trial's settings, then the rule's defaults.
KINDS = ("tuned", "default")


def listed_settings(program):
    """The program's settings (its --list-settings), or UsageError when it
    lists no rules to tune."""
    settings = program_settings(program)
    rule = next((s for s in settings or [] if s["name"] == "rule"), None)
    if rule is None or not isinstance(rule.get("choices"), list) or not rule["choices"]:
        raise UsageError(f"{program} does not list its rules (--list-settings): not a program the study can tune")
    return settings


def program_rules(settings):
    """The rules of the program: the values of its rule setting's choices, in order."""
    rule = next(s for s in settings if s["name"] == "rule")
    return [c["value"] for c in rule["choices"]]


def default_space(settings, rule):
    """The default search space of RULE: [{"name", "low", "high", "log"}], one
    entry a setting that reads the rule and has a search range, in order."""
    return [{"name": s["name"], "low": float(s["search"]["low"]), "high": float(s["search"]["high"]),
             "log": bool(s["search"].get("log", False))}
            for s in settings if rule in (s.get("rules") or []) and s.get("search")]


def option_name(name, what):
    return definition_option_name(name, reserved=RESERVED, tool="study", where=what)


def parse_space(text, source, rules, settings):
    """The search spaces of a --space file: {"RULE": {"NAME": {"low", "high", "log"}}},
    for RULES; every key a rule of the program, every name a real setting of
    it that the rule reads (a setting that names no rules is read by all)."""
    try:
        given = safefs.loads(text)
    except ValueError as e:
        raise UsageError(f"--space {source}: not JSON: {e}") from None
    if not isinstance(given, dict):
        raise UsageError(f"--space {source}: expected an object of rules")
    known = [str(r) for r in program_rules(settings)]
    for key in given:
        if key not in known:
            raise UsageError(f"--space {source}: {key} is not a rule of the program ({', '.join(known)})")
    listed = {s["name"]: s for s in settings}
    spaces = {}
    for rule in rules:
        entries = given.get(str(rule))
        if not isinstance(entries, dict) or not entries:
            raise UsageError(f"--space {source}: no search space for rule {rule}")
        space = []
        for name, bounds in entries.items():
            what = f"--space {source}, rule {rule}"
            option = option_name(name, what)
            setting = listed.get(option.replace("-", "_"))
            if setting is None or setting.get("type") != "real":
                raise UsageError(f"{what}: {name} is not a real-valued setting of the program (--list-settings)")
            readers = setting.get("rules")
            if readers is not None and rule not in readers:
                raise UsageError(f"{what}: rule {rule} does not read {name} (rules "
                                 f"{', '.join(map(str, readers))} do)")
            if not isinstance(bounds, dict) or set(bounds) - {"low", "high", "log"}:
                raise UsageError(f"{what}: {name}: expected {{\"low\": X, \"high\": Y, \"log\": true|false}}")
            low, high, log = bounds.get("low"), bounds.get("high"), bounds.get("log", False)
            numbers = all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
                          for v in (low, high))
            if not numbers or not low < high or not isinstance(log, bool) or (log and low <= 0):
                raise UsageError(f"{what}: {name}: expected finite low < high (low > 0 when log)")
            space.append({"name": option.replace("-", "_"), "low": float(low), "high": float(high),
                          "log": log})
        spaces[str(rule)] = space
    return spaces


def parse_seeds(text, what):
    match = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", text)
    if not match:
        raise UsageError(f"{what} {text}: expected A-B (integers, A <= B) or one seed")
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) is not None else first
    if first > last or last > 4294967295:
        raise UsageError(f"{what} {text}: expected A <= B <= 4294967295")
    return [first, last]


def parse_list(text, what, allowed, convert=str):
    items = [v.strip() for v in text.split(",")]
    try:
        values = [convert(v) for v in items]
    except ValueError:
        values = [None]
    if not items or any(v not in allowed for v in values):
        raise UsageError(f"{what} {text}: expected a comma-separated list of {', '.join(map(str, allowed))}")
    if len(set(values)) != len(values):
        raise UsageError(f"{what} {text}: a value given twice")
    return values


def make_definition(args):
    """The study's definition from the command line (what study.json keeps)."""
    problems = parse_list(args.problems, "--problems", PROBLEMS)
    program = find_program(args.program)
    settings = listed_settings(program)
    rules = parse_list(args.rules, "--rules", program_rules(settings), int)
    if args.trials < 1:
        raise UsageError(f"--trials {args.trials}: expected at least 1")
    if args.round < 1:
        raise UsageError(f"--round {args.round}: expected at least 1")
    if args.jobs is not None and args.jobs < 1:
        raise UsageError(f"--jobs {args.jobs}: expected at least 1")
    if args.slurm_option and not args.slurm:
        raise UsageError("--slurm-option needs --slurm")
    tuning = parse_seeds(args.tuning_seeds, "--tuning-seeds")
    final = parse_seeds(args.final_seeds, "--final-seeds")
    count = run_count(len(problems) * len(rules), args.trials, tuning, final)
    if count > MAX_RUNS:
        raise UsageError(f"the study would have {count} runs; at most {MAX_RUNS} are taken "
                         f"(fewer trials or seeds)")
    if tuning[0] <= final[1] and final[0] <= tuning[1]:
        raise UsageError(f"--final-seeds {args.final_seeds} overlaps --tuning-seeds {args.tuning_seeds}: "
                         f"the final runs need fresh seeds")
    fixed = []
    for text in args.set:
        name, sep, value = text.partition("=")
        if not sep:
            raise UsageError(f"--set {text}: expected NAME=VALUE")
        fixed.append({"name": option_name(name, "--set"), "value": value.strip()})
    names = [s["name"] for s in fixed]
    if len(set(names)) != len(names):
        raise UsageError("--set: a setting given twice")
    if args.space:
        try:
            text = safefs.read_input(args.space)
        except OSError as e:
            raise UsageError(f"--space {safefs.describe_error(e)}") from None
        space = parse_space(text, args.space, rules, settings)
    else:
        space = {str(r): default_space(settings, r) for r in rules}
        for rule, entries in space.items():
            if not entries:
                raise UsageError(f"--rules {args.rules}: the program gives rule {rule} no default search space; "
                                 f"give one with --space")
    for rule, entries in space.items():
        clash = [e["name"] for e in entries if e["name"].replace("_", "-") in names]
        if clash:
            raise UsageError(f"--set {clash[0]}: searched for rule {rule}; it cannot be fixed too")
    return {"format": DEFINITION_FORMAT, "program": program,
            "problems": problems, "rules": rules, "trials": args.trials, "round": args.round,
            "tuning_seeds": tuning, "final_seeds": final, "set": fixed, "space": space,
            "sampler": args.sampler, "study_seed": args.study_seed}


def describe_definition(d):
    fixed = " ".join(f"{s['name']}={s['value']}" for s in d["set"])
    return (f"problems {','.join(d['problems'])}, rules {','.join(map(str, d['rules']))}, "
            f"{d['trials']} trials in rounds of {d['round']}, tuning seeds {d['tuning_seeds'][0]}-"
            f"{d['tuning_seeds'][1]}, final seeds {d['final_seeds'][0]}-{d['final_seeds'][1]}, "
            f"sampler {d['sampler']} seed {d['study_seed']}" + (f", set {fixed}" if fixed else "")
            + (f", pruner {d['pruner']} over {','.join(map(str, d['rungs']))} stages (reduction "
               f"{d['reduction']})" if d.get("pruner", "none") != "none" else "")
            + f", program {d['program']}")


def run_count(studies, trials, tuning, final):
    """The runs a study can have: every trial on every tuning seed, and two
    kinds of final runs on every final seed, in each study (seed ranges as [A, B])."""
    return studies * (trials * (tuning[1] - tuning[0] + 1) + len(KINDS) * (final[1] - final[0] + 1))


def seeds_of(pair):
    return list(range(pair[0], pair[1] + 1))


def study_name(problem, rule):
    return f"{problem}-rule-{rule}"


def value_text(value):
    """A searched value as the program reads it back exactly."""
    return repr(float(value))


def searched_names(definition):
    names = []
    for rule in definition["rules"]:
        for e in definition["space"][str(rule)]:
            if e["name"] not in names:
                names.append(e["name"])
    return names


def comparable(definition):
    """DEFINITION without what identifies its database (two definitions are the
    same study when these parts are equal)."""
    return {k: v for k, v in definition.items() if k != "database"}


def load_definition(out):
    path = os.path.join(out, "study.json")
    definition = read_definition_file(out, "study.json", "study")
    if not isinstance(definition, dict) or definition.get("format") != DEFINITION_FORMAT:
        raise UsageError(f"{path}: not a study definition of this version")
    try:
        count = run_count(len(definition["problems"]) * len(definition["rules"]), definition["trials"],
                          definition["tuning_seeds"], definition["final_seeds"])
    except (KeyError, TypeError, IndexError):
        raise UsageError(f"{path}: not a study definition of this version") from None
    # A study.json edited by hand is held to the count a new study is.
    if count > MAX_RUNS:
        raise UsageError(f"{path}: not a study definition of this version (more than {MAX_RUNS} runs)")
    return definition
