"""The study's definition: its problems, rules, trials, seeds, fixed settings,
search spaces, sampler, repeated studies, tuning objective, default points and
fixed targets, from the command line (make_definition) or from OUT/study.json
(load_definition), and the names the rest of the study derives from it (the
studies, the seeds, the searched settings).

study.json holds "format": 2. A format 1 file (written before --studies,
--objective, --targets and the default point as trial 0) is read as one study
per (problem, rule), objective median, relative targets and "defaults" null:
its trials keep being asked as they were, with no default trial, so such a
study resumes to the same trials.

The study knows no rule by heart: the rules are the choices of the program's
rule setting, and a rule's default search space is every coefficient that
`PROGRAM --list-settings` lists with the rule's choice, with its range
("low", "high", "log"), in that order. study.json keeps the spaces
the study searched, so a study goes on with them as it began."""
import csv
import hashlib
import io
import json
import math
import os
import re
import subprocess
import sys

from .. import safefs
from ..deffile import Option
from ..problems import LABEL, builtin_targets, parse_problems
from ..definition import (MAX_RULE_PROGRAM, MAX_RUNS, UsageError, find_program, program_settings,
                          read_definition_file, rule_program_label)
from ..definition import option_name as definition_option_name
from .floor import loss_floors

PROGRAM_NAME = "study"
DEFINITION_FORMAT = 2
SAMPLERS = ("tpe", "random", "qmc")
OBJECTIVES = ("median", "mean", "max")
# The most a --targets file or a study's summary.csv may hold.
MAX_USER_FILE = 1 << 20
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
    entry a coefficient the program lists with the rule's choice (the
    coefficients the rule reads, each with its range), in that order."""
    setting = next(s for s in settings if s["name"] == "rule")
    choice = next((c for c in setting["choices"] if c["value"] == rule), {})
    return [{"name": c["name"], "low": float(c["low"]), "high": float(c["high"]), "log": bool(c.get("log", False))}
            for c in choice.get("coefficients") or []]


def default_point(settings, space, rule=None):
    """The program's defaults of the settings of SPACE (its --list-settings;
    a rule program's params their declared defaults, from RULE's choice),
    each clipped into its range: {"NAME": value}, in the space's order."""
    listed = {s["name"]: s for s in settings}
    setting = next((s for s in settings if s["name"] == "rule"), {})
    choice = next((c for c in setting.get("choices") or [] if c["value"] == rule), {})
    params = {c["name"]: c for c in choice.get("coefficients") or [] if c.get("param")}
    point = {}
    for e in space:
        value = float(params[e["name"]]["default"] if e["name"] in params else listed[e["name"]]["default"])
        point[e["name"]] = min(max(value, e["low"]), e["high"])
    return point


NUMBER = r"(-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"


def accepted_bounds(settings):
    """{NAME: (lowest, highest)} of the real settings of a listing, as their
    "accepted" texts give them ("a number >= 0 and < 1": (0.0, 1.0)), None
    for a side the text leaves open."""
    bounds = {}
    for s in settings or []:
        text = s.get("accepted")
        if s.get("type") != "real" or not isinstance(text, str):
            continue
        low, high = re.search(r">=?\s*" + NUMBER, text), re.search(r"<=?\s*" + NUMBER, text)
        bounds[s["name"]] = (float(low.group(1)) if low else None, float(high.group(1)) if high else None)
    return bounds


def read_user_file(path, what):
    """The text of a regular file of at most MAX_USER_FILE bytes (safefs's
    bounded read: opened without blocking on a FIFO), or UsageError naming WHAT."""
    try:
        data = safefs.read_input(path, MAX_USER_FILE)
    except OSError as e:
        raise UsageError(f"{what}: {safefs.describe_error(e)}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise UsageError(f"{what}: not UTF-8 text") from None


def target_value(value):
    """VALUE as a target loss (a finite positive number), or None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) and value > 0 else None


def parse_targets(text, source, problems, builtins=()):
    """The fixed targets of a --targets file (TEXT, or its object from a
    definition file): {"PROBLEM": LOSS} with a finite positive loss for every
    problem of PROBLEMS (by label); a built-in target of the program
    (BUILTINS) that the study does not have is left out, any other key is
    refused."""
    try:
        given = safefs.loads(text) if isinstance(text, str) else text
    except ValueError as e:
        raise UsageError(f"--targets {source}: not JSON or a key given twice: {e}") from None
    if not isinstance(given, dict):
        raise UsageError(f"--targets {source}: expected an object {{\"PROBLEM\": LOSS, ...}}")
    for key, value in given.items():
        if key not in problems and key not in builtins:
            known = list(problems) + [b for b in builtins if b not in problems]
            raise UsageError(f"--targets {source}: {key} is not a problem ({', '.join(known)})")
        if target_value(value) is None:
            raise UsageError(f"--targets {source}: {key}: {json.dumps(value)} is not a finite positive loss")
    for problem in problems:
        if problem not in given:
            raise UsageError(f"--targets {source}: no target for problem {problem}")
    return {p: target_value(given[p]) for p in problems}


def targets_from(folder, problems):
    """The targets of the finished study in FOLDER, for PROBLEMS: those its
    study.json records, else its summary.csv's target column; and where they
    were read. UsageError when neither has a finite positive target for each."""
    what = f"--targets-from {folder}"
    path = os.path.join(folder, "study.json")
    try:
        kept = safefs.loads(read_user_file(path, f"{what}: {path}"))
    except ValueError as e:
        raise UsageError(f"{what}: {path}: not JSON or a key given twice: {e}") from None
    except UsageError:
        kept = None
    recorded = kept.get("targets") if isinstance(kept, dict) else None
    if isinstance(recorded, dict):
        for problem in problems:
            if target_value(recorded.get(problem)) is None:
                raise UsageError(f"{what}: {path} records no finite positive target for problem {problem}")
        return {p: target_value(recorded[p]) for p in problems}, path
    path = os.path.join(folder, "summary.csv")
    rows = list(csv.DictReader(io.StringIO(read_user_file(path, f"{what}: {path}"), newline="")))
    if not rows or "target" not in rows[0] or "problem" not in rows[0]:
        raise UsageError(f"{what}: {path} has no problem and target columns")
    found = {}
    for row in rows:
        try:
            value = target_value(float(row["target"]))
        except (TypeError, ValueError):
            value = None
        if row["problem"] in problems and value is not None:
            if found.setdefault(row["problem"], value) != value:
                raise UsageError(f"{what}: {path} gives problem {row['problem']} two targets")
    for problem in problems:
        if problem not in found:
            raise UsageError(f"{what}: {path} has no finite positive target for problem {problem}")
    return {p: found[p] for p in problems}, path


def option_name(name, what):
    return definition_option_name(name, reserved=RESERVED, tool="study", where=what)


def parse_space(text, source, rules, settings):
    """The search spaces of a --space file (TEXT, or its object from a
    definition file): {"RULE": {"NAME": {"low", "high", "log"}}},
    for RULES; every key a rule of the program, every name a real setting of
    it that the rule reads (a setting that names no rules is read by all)."""
    try:
        given = safefs.loads(text) if isinstance(text, (str, bytes)) else text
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
            # A rule program's params are its own real-valued settings.
            choice = next((c for c in next(x for x in settings if x["name"] == "rule")["choices"]
                           if c["value"] == rule), {})
            if any(c.get("param") and c["name"] == name for c in choice.get("coefficients") or []):
                option, setting = name, {"type": "real"}
            else:
                option = option_name(name, what)
                setting = listed.get(option.replace("-", "_"))
            if setting is None or setting.get("type") != "real":
                raise UsageError(f"{what}: {name} is not a real-valued setting of the program (--list-settings)")
            readers = setting.get("rules")
            if isinstance(rule, str):
                # A rule program reads the settings its listing gives as its coefficients.
                read = [c["name"] for c in choice.get("coefficients") or []]
                if name not in read:
                    raise UsageError(f"{what}: rule {rule} does not read {name} (it reads "
                                     f"{', '.join(read) or 'none'})")
            elif readers is not None and rule not in readers:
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


def rule_programs_of(text, program, settings):
    """--rules TEXT with its rule programs (file:PATH): [rule], each a rule
    number or a program's label (its file's stem), and {label: {"path",
    "sha256", "text", "params"}}; each program is added to SETTINGS' rule
    choices as the program lists it with --rule file:PATH (value: its label),
    so its params are searched as a built-in rule's coefficients."""
    numbers, programs, rules = [], {}, []
    choices = next(s for s in settings if s["name"] == "rule")["choices"]
    for item in [v.strip() for v in text.split(",")]:
        if not item.startswith("file:"):
            numbers.append(item)
            rules.append(item)
            continue
        path = os.path.realpath(item[len("file:"):])
        label = rule_program_label("file:" + path)
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.-]*", label) or label in programs:
            raise UsageError(f"--rules {text}: {item}: the file's name must be a label of its own "
                             f"(letters, digits, _ . -; not two programs of one name)")
        try:
            data = safefs.read_input(path, MAX_RULE_PROGRAM + 1)
        except OSError as e:
            raise UsageError(f"--rules {text}: {item}: cannot read it: {e.strerror or e}") from None
        try:
            listed = subprocess.run([program, "--rule", "file:" + path, "--list-settings"], capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise UsageError(f"--rules {text}: {item}: the program cannot list it: {e}") from None
        if listed.returncode != 0:
            complaint = listed.stderr.decode("utf-8", "replace").strip().splitlines()
            raise UsageError(f"--rules {text}: {item}: the program refuses it: "
                             f"{complaint[0] if complaint else listed.returncode}")
        try:
            rule_setting = next(s for s in json.loads(listed.stdout) if s["name"] == "rule")
            choice = next(c for c in rule_setting["choices"] if c["value"] == "file:" + path)
        except (ValueError, StopIteration, KeyError, TypeError):
            raise UsageError(f"--rules {text}: {item}: the program does not list it as a rule") from None
        choices.append(dict(choice, value=label))
        programs[label] = {"path": path, "sha256": hashlib.sha256(data).hexdigest(),
                           "text": data.decode("utf-8", "replace"),
                           "params": [c["name"] for c in choice.get("coefficients") or [] if c.get("param")]}
        rules.append(label)
    parse_list(",".join(numbers) or "0", "--rules", program_rules(settings), int)
    rules = [r if r in programs else int(r) for r in rules]
    if len(set(map(str, rules))) != len(rules):
        raise UsageError(f"--rules {text}: a value given twice")
    return rules, programs


def recorded_inputs(definition):
    """{path: sha256} of the files the study's runs read whose content its
    definition records: the data files of its problems and its rule programs."""
    found = {t["target"][len("data:"):]: t["sha256"]
             for t in (definition.get("problem_targets") or {}).values() if "sha256" in t}
    found.update({p["path"]: p["sha256"] for p in (definition.get("rule_programs") or {}).values()})
    return found


def rule_option(definition, rule):
    """The program's --rule value of RULE: a number, or file:PATH of a rule program's label."""
    program = (definition.get("rule_programs") or {}).get(str(rule))
    return "file:" + program["path"] if program else str(rule)


def searched_option(definition, rule, name, value):
    """(option, value) of a searched setting: --param NAME=VALUE for a rule program's param."""
    program = (definition.get("rule_programs") or {}).get(str(rule))
    if program and name in program["params"]:
        return "param", f"{name}={value}"
    return name.replace("_", "-"), value


def make_definition(args):
    """The study's definition from the command line (what study.json keeps)."""
    program = find_program(args.program)
    settings = listed_settings(program)
    # The problems by label; what a label names when it is not a built-in name alone.
    given = parse_problems(args.problems, builtin_targets(settings))
    problems = [p["label"] for p in given]
    problem_targets = {p["label"]: {k: v for k, v in p.items() if k != "label"}
                       for p in given if p != {"label": p["label"], "target": p["label"]}}
    if "file:" in args.rules:
        rules, programs = rule_programs_of(args.rules, program, settings)
    else:
        rules, programs = parse_list(args.rules, "--rules", program_rules(settings), int), {}
    if args.trials < 1:
        raise UsageError(f"--trials {args.trials}: expected at least 1")
    if args.round < 1:
        raise UsageError(f"--round {args.round}: expected at least 1")
    if args.studies < 1:
        raise UsageError(f"--studies {args.studies}: expected at least 1")
    if args.targets is not None and args.targets_from is not None:
        raise UsageError("--targets and --targets-from: give one of them")
    if args.jobs is not None and args.jobs < 1:
        raise UsageError(f"--jobs {args.jobs}: expected at least 1")
    if args.slurm_option and not args.slurm:
        raise UsageError("--slurm-option needs --slurm")
    tuning = parse_seeds(args.tuning_seeds, "--tuning-seeds")
    final = parse_seeds(args.final_seeds, "--final-seeds")
    count = run_count(len(problems) * len(rules), args.trials, tuning, final, args.studies)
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
    if isinstance(args.space, dict):
        space = parse_space(args.space, "(in the definition file)", rules, settings)
    elif args.space:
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
    targets = None
    if isinstance(args.targets, dict):
        targets = parse_targets(args.targets, "(in the definition file)", problems, builtin_targets(settings))
    elif args.targets is not None:
        targets = parse_targets(read_user_file(args.targets, f"--targets {args.targets}"), args.targets, problems,
                                builtin_targets(settings))
    elif args.targets_from is not None:
        targets, source = targets_from(args.targets_from, problems)
        print(f"{PROGRAM_NAME}: targets from {source}", file=sys.stderr)
    definition = {"format": DEFINITION_FORMAT, "program": program,
                  "problems": problems, "rules": rules, "trials": args.trials, "round": args.round,
                  "tuning_seeds": tuning, "final_seeds": final, "set": fixed, "space": space,
                  "sampler": args.sampler, "study_seed": args.study_seed, "studies": args.studies,
                  "objective": args.objective, "targets": targets,
                  "defaults": {rule: default_point(settings, entries, rule if rule in programs else int(rule))
                               for rule, entries in space.items()},
                  "loss_floor": loss_floors({"problems": problems, "set": fixed}),
                  **({"problem_targets": problem_targets} if problem_targets else {})}
    if programs:
        definition["rule_programs"] = programs
    return definition


def problem_target(definition, problem):
    """The program's --target of PROBLEM (a label of the study): a built-in
    name is its own target; the others are in "problem_targets"."""
    return (definition.get("problem_targets") or {}).get(problem, {}).get("target", problem)


def same_study(kept, definition):
    """Whether DEFINITION (from the command line) is the study KEPT in
    study.json. A study kept before the default points were recorded has none
    ("defaults" null) and goes on without them."""
    if kept.get("defaults") is None:
        definition = dict(definition, defaults=None)
    return comparable(kept) == comparable(definition)


def describe_definition(d):
    fixed = " ".join(f"{s['name']}={s['value']}" for s in d["set"])
    return (f"problems {','.join(d['problems'])}, rules {','.join(map(str, d['rules']))}, "
            f"{plural(d['trials'], 'trial')} in rounds of {d['round']}, tuning seeds {d['tuning_seeds'][0]}-"
            f"{d['tuning_seeds'][1]}, final seeds {d['final_seeds'][0]}-{d['final_seeds'][1]}, "
            f"sampler {d['sampler']} seed {d['study_seed']}"
            + (f", {d['studies']} studies each" if d.get("studies", 1) != 1 else "")
            + (f", objective {d['objective']}" if d.get("objective", "median") != "median" else "")
            + (", targets " + ",".join(f"{p}={v!r}" for p, v in d["targets"].items()) if d.get("targets") else "")
            + (f", set {fixed}" if fixed else "")
            + (f", pruner {d['pruner']} over {','.join(map(str, d['rungs']))} stages (reduction "
               f"{d['reduction']})" if d.get("pruner", "none") != "none" else "")
            + f", program {d['program']}")


def plural(count, word, many=None):
    """COUNT WORD, WORD made plural (MANY, else WORD + "s") unless COUNT is 1."""
    return f"{count} {word if count == 1 else many or word + 's'}"


def run_count(pairs, trials, tuning, final, studies=1):
    """The runs a study can have over PAIRS (problem, rule) with STUDIES
    studies each: every trial on every tuning seed and the tuned final runs on
    every final seed in each study, and the defaults' final runs once per pair
    (seed ranges as [A, B])."""
    finals = final[1] - final[0] + 1
    return pairs * (studies * (trials * (tuning[1] - tuning[0] + 1) + finals) + finals)


def seeds_of(pair):
    return list(range(pair[0], pair[1] + 1))


def study_indices(definition):
    return range(1, definition["studies"] + 1)


def study_name(problem, rule, study=1):
    """The Optuna study's name: PROBLEM-rule-R, and -study-S for the studies
    after the first (so a study of one keeps the names it always had)."""
    return f"{problem}-rule-{rule}" + (f"-study-{study}" if study > 1 else "")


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


# What two definitions of one study may differ in: the format, what identifies
# its database, and the loss floors (from its problems and fixed settings; a
# study kept before the floors were recorded has none).
NOT_COMPARED = ("format", "database", "loss_floor")


def comparable(definition):
    """DEFINITION without its format and what identifies its database (two
    definitions are the same study when these parts are equal)."""
    return {k: v for k, v in definition.items() if k not in NOT_COMPARED}


# What may grow on a study's folder: more trials, seeds that hold the old
# ones, more studies (a field a definition has only when its tool has it).
GROWING = ("trials", "tuning_seeds", "final_seeds", "studies")


def differences(kept, definition, where=""):
    """[(field, KEPT's value, DEFINITION's value)] wherever the two differ, an
    object compared key by key (field "space.3" for rule 3's space), a value
    missing from one of them None there; what identifies the database aside."""
    found = []
    for key in list(kept) + [k for k in definition if k not in kept]:
        if not where and key in NOT_COMPARED:
            continue
        old, new = kept.get(key), definition.get(key)
        if old == new:
            continue
        if isinstance(old, dict) and isinstance(new, dict):
            found += differences(old, new, f"{where}{key}.")
        else:
            found.append((f"{where}{key}", old, new))
    return found


def grows(field, old, new):
    """Whether NEW is OLD grown in FIELD (one of GROWING)."""
    if field in ("tuning_seeds", "final_seeds"):
        return new[0] <= old[0] and old[1] <= new[1]
    return isinstance(old, int) and isinstance(new, int) and new >= old


def value_shown(field, value):
    if value is None:
        return "(none)"
    if field.endswith("seeds") and isinstance(value, list) and len(value) == 2:
        return f"{value[0]}-{value[1]}"
    return json.dumps(value, separators=(",", ":"))


def grown_definition(kept, definition, out):
    """KEPT (study.json) grown to DEFINITION (the command line): KEPT with
    DEFINITION's values of the GROWING fields, and the changes as text
    ("trials 4 -> 6, ..."). UsageError naming every other field that differs,
    and a growing one that shrinks, with both values."""
    if kept.get("defaults") is None:
        definition = dict(definition, defaults=None)  # as same_study: a study of before the default points
    changes = differences(kept, definition)
    refused = [(f, a, b) for f, a, b in changes if f not in GROWING or not grows(f, a, b)]
    # A rule program's changed text is said by its hash.
    hashed = {f[:-len(".sha256")] for f, _, _ in refused if f.startswith("rule_programs.") and f.endswith(".sha256")}
    refused = [(f, a, b) for f, a, b in refused if not (f.endswith(".text") and f[:-len(".text")] in hashed)]
    if refused:
        shown = "; ".join(f"{f} {value_shown(f, a)} there, {value_shown(f, b)} here" for f, a, b in refused)
        raise UsageError(f"{out} holds another study: study.json differs in {shown}. A study grows only in "
                         f"--trials, --tuning-seeds, --final-seeds (ranges that hold the old ones) and "
                         f"--studies; use another folder, or delete {out} first")
    # Written in this format (a first-format study.json would be read back as one study per (problem, rule)).
    grown = dict(kept, format=DEFINITION_FORMAT, **{f: definition[f] for f, _, _ in changes})
    return grown, ", ".join(f"{f} {value_shown(f, a)} -> {value_shown(f, b)}" for f, a, b in changes)


# The keys a study.json may hold: those of every study, then the pruner's (all or none).
DEFINITION_KEYS = ("format", "program", "problems", "rules", "trials", "round", "tuning_seeds", "final_seeds",
                   "set", "space", "sampler", "study_seed", "studies", "objective", "targets", "defaults",
                   "database", "loss_floor")
# Keys a study kept from before them lacks.
# problem_targets: kept only when a problem is not a built-in name alone,
# {LABEL: {"target"[, "sha256"]}}.
OPTIONAL_KEYS = ("database", "loss_floor", "problem_targets")
PRUNER_KEYS = ("pruner", "min_stages", "reduction", "rungs")
MAX_SEED = 4294967295


def definition_problem(d):
    """What is wrong with D, a study.json read back (as user input: it may be
    edited by hand), or None: the key and what it should be."""
    def integer(v, low=None):
        return type(v) is int and (low is None or v >= low)

    def number(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    def seeds(v):
        return isinstance(v, list) and len(v) == 2 and all(integer(x, 0) and x <= MAX_SEED for x in v) \
            and v[0] <= v[1]

    unknown = sorted(set(d) - set(DEFINITION_KEYS) - set(PRUNER_KEYS) - set(OPTIONAL_KEYS) - {"rule_programs"})
    if unknown:
        return f"{unknown[0]}: not a key of a study definition"
    programs = d.get("rule_programs", {})
    if not (isinstance(programs, dict) and all(
            isinstance(v, dict) and set(v) == {"path", "sha256", "text", "params"} and isinstance(v["path"], str)
            and isinstance(v["sha256"], str) and isinstance(v["text"], str) and isinstance(v["params"], list)
            and all(isinstance(n, str) for n in v["params"]) for v in programs.values())):
        return "rule_programs: expected {LABEL: {\"path\", \"sha256\", \"text\", \"params\"}}"
    missing = [k for k in DEFINITION_KEYS if k not in OPTIONAL_KEYS and k not in d]
    if missing:
        return f"{missing[0]}: missing"
    checks = [
        ("program", isinstance(d["program"], str) and d["program"] != "", "a path"),
        ("problems", isinstance(d["problems"], list) and d["problems"]
         and all(isinstance(p, str) and LABEL.fullmatch(p) for p in d["problems"])
         and len(set(d["problems"])) == len(d["problems"]), "a list of distinct problem labels"),
        ("rules", isinstance(d["rules"], list) and d["rules"]
         and all(integer(r, 0) or (isinstance(r, str) and r in programs) for r in d["rules"])
         and len(set(map(str, d["rules"]))) == len(d["rules"]), "a list of distinct rule numbers or rule programs"),
        ("trials", integer(d["trials"], 1), "an integer of at least 1"),
        ("round", integer(d["round"], 1), "an integer of at least 1"),
        ("tuning_seeds", seeds(d["tuning_seeds"]), f"[A, B], integers 0 <= A <= B <= {MAX_SEED}"),
        ("final_seeds", seeds(d["final_seeds"]), f"[C, D], integers 0 <= C <= D <= {MAX_SEED}"),
        ("set", isinstance(d["set"], list) and all(
            isinstance(x, dict) and set(x) == {"name", "value"} and isinstance(x["name"], str)
            and isinstance(x["value"], str) for x in d["set"]), "a list of {\"name\", \"value\"} texts"),
        ("sampler", d["sampler"] in SAMPLERS, f"one of {', '.join(SAMPLERS)}"),
        ("study_seed", integer(d["study_seed"]), "an integer"),
        ("studies", integer(d["studies"], 1), "an integer of at least 1"),
        ("objective", d["objective"] in OBJECTIVES, f"one of {', '.join(OBJECTIVES)}"),
    ]
    for key, good, what in checks:
        if not good:
            return f"{key}: {json.dumps(d[key])[:60]}: expected {what}"
    if d["tuning_seeds"][0] <= d["final_seeds"][1] and d["final_seeds"][0] <= d["tuning_seeds"][1]:
        return "final_seeds: overlaps tuning_seeds"
    for s in d["set"]:
        try:
            option_name(s["name"], "set")
        except UsageError as e:
            return str(e)
    space, defaults, targets = d["space"], d["defaults"], d["targets"]
    if not isinstance(space, dict) or sorted(space) != sorted(str(r) for r in d["rules"]):
        return "space: expected one search space for each rule"
    for rule, entries in space.items():
        if not isinstance(entries, list) or not entries:
            return f"space.{rule}: expected a list of settings"
        for e in entries:
            if not (isinstance(e, dict) and set(e) == {"name", "low", "high", "log"} and isinstance(e["name"], str)
                    and number(e["low"]) and number(e["high"]) and e["low"] < e["high"]
                    and isinstance(e["log"], bool) and (not e["log"] or e["low"] > 0)):
                return (f"space.{rule}: {json.dumps(e)[:60]}: expected {{\"name\", \"low\", \"high\", \"log\"}}, "
                        f"finite low < high (low > 0 when log)")
        names = [e["name"] for e in entries]
        if len(set(names)) != len(names):
            return f"space.{rule}: a setting searched twice"
    if defaults is not None:
        if not isinstance(defaults, dict) or sorted(defaults) != sorted(space):
            return "defaults: expected a default point for each rule, or null"
        for rule, point in defaults.items():
            entries = space[rule]
            if not (isinstance(point, dict) and sorted(point) == sorted(e["name"] for e in entries)
                    and all(number(point[e["name"]]) and e["low"] <= point[e["name"]] <= e["high"] for e in entries)):
                return f"defaults.{rule}: expected a value in its range for each setting of space.{rule}"
    if targets is not None:
        if not isinstance(targets, dict) or sorted(targets) != sorted(d["problems"]):
            return "targets: expected a target loss for each problem, or null"
        for problem, value in targets.items():
            if target_value(value) is None:
                return f"targets.{problem}: {json.dumps(value)[:60]}: expected a finite positive loss"
    floors = d.get("loss_floor")
    if floors is not None and not (isinstance(floors, dict) and sorted(floors) == sorted(d["problems"])
                                   and all(number(v) and v >= 0 for v in floors.values())):
        return "loss_floor: expected a finite loss of at least 0 for each problem"
    kept = d.get("problem_targets", {})
    if not (isinstance(kept, dict) and set(kept) <= set(d["problems"]) and all(
            isinstance(t, dict) and set(t) - {"sha256"} == {"target"} and isinstance(t["target"], str)
            and t["target"] and ("sha256" not in t or re.fullmatch(r"[0-9a-f]{64}", str(t["sha256"])))
            for t in kept.values())):
        return "problem_targets: expected {\"LABEL\": {\"target\": TEXT[, \"sha256\": HEX]}} for problems of the study"
    identity = d.get("database")
    if identity is not None and not (isinstance(identity, dict) and set(identity) == {"id", "studies"}
                                     and isinstance(identity["id"], str)
                                     and isinstance(identity["studies"], list)
                                     and all(isinstance(n, str) for n in identity["studies"])):
        return "database: expected {\"id\", \"studies\"}"
    pruner = [k for k in PRUNER_KEYS if k in d]
    if pruner:
        if len(pruner) != len(PRUNER_KEYS):
            return f"{next(k for k in PRUNER_KEYS if k not in d)}: missing (a pruned study has {', '.join(PRUNER_KEYS)})"
        rungs = d["rungs"]
        if d["pruner"] not in ("sha", "hyperband"):
            return f"pruner: {json.dumps(d['pruner'])[:60]}: expected sha or hyperband"
        if not integer(d["reduction"], 2):
            return "reduction: expected an integer of at least 2"
        if not (isinstance(rungs, list) and rungs and all(integer(k, 1) for k in rungs)
                and all(a < b for a, b in zip(rungs, rungs[1:]))):
            return "rungs: expected increasing stage counts"
        if not (integer(d["min_stages"], 1) and d["min_stages"] == rungs[0]):
            return "min_stages: expected the first rung"
    return None


def load_definition(out):
    """OUT/study.json, checked whole as user input (definition_problem): UsageError
    naming the first key that is wrong; nothing is written."""
    path = os.path.join(out, "study.json")
    definition = read_definition_file(out, "study.json", "study")
    if not isinstance(definition, dict) or definition.get("format") not in (1, DEFINITION_FORMAT):
        raise UsageError(f"{path}: not a study definition of this version")
    if definition["format"] == 1:
        definition.update(studies=1, objective="median", targets=None, defaults=None)
    problem = definition_problem(definition)
    if problem:
        raise UsageError(f"{path}: not a study definition of this version ({problem})")
    count = run_count(len(definition["problems"]) * len(definition["rules"]), definition["trials"],
                      definition["tuning_seeds"], definition["final_seeds"], definition["studies"])
    # A study.json edited by hand is held to the count a new study is.
    if count > MAX_RUNS:
        raise UsageError(f"{path}: not a study definition of this version (more than {MAX_RUNS} runs)")
    return definition


# The options of `study run` as a definition file (--definition FILE) and
# `study definition OUT` give them, under their own names.
RUN_OPTIONS = (
    Option("program", "program"), Option("problems", "list", required=True, files="problems"),
    Option("rules", "list", required=True, files="rules"), Option("trials", "int", required=True),
    Option("round", "int", 4), Option("tuning-seeds", "str", required=True),
    Option("final-seeds", "str", required=True), Option("studies", "int", 1),
    Option("sampler", "choice", "tpe", choices=SAMPLERS), Option("study-seed", "int", 0),
    Option("objective", "choice", "median", choices=OBJECTIVES),
    Option("pruner", "choice", "none", choices=("none", "sha", "hyperband")),
    Option("min-stages", "int"), Option("reduction", "int"), Option("set", "strings", [], files="settings"),
    Option("targets", "path-or-table"), Option("targets-from", "path"), Option("space", "path-or-table"),
    Option("jobs", "int"), Option("slurm", "bool", False), Option("slurm-option", "strings", []))


def seeds_text(pair):
    return f"{pair[0]}-{pair[1]}"


def definition_options(definition):
    """DEFINITION (study.json's) as the options of `study run` that make it:
    {key: value} in RUN_OPTIONS' order, what the definition derives (the
    default points, the rungs) and what is not the study's (jobs, Slurm) left out."""
    d = definition
    named = d.get("problem_targets") or {}
    problems = [f"{p}={named[p]['target']}" if p in named else p for p in d["problems"]]
    # A rule program's label back as the file:PATH that names it.
    # (All texts then: a definition file's list is of texts or of integers.)
    rules = [rule_option(d, r) for r in d["rules"]] if d.get("rule_programs") else list(d["rules"])
    options = {"program": d["program"], "problems": problems, "rules": rules,
               "trials": d["trials"], "round": d["round"], "tuning-seeds": seeds_text(d["tuning_seeds"]),
               "final-seeds": seeds_text(d["final_seeds"]), "studies": d["studies"], "sampler": d["sampler"],
               "study-seed": d["study_seed"], "objective": d["objective"]}
    if d.get("pruner", "none") != "none":
        options.update({"pruner": d["pruner"], "min-stages": d["min_stages"], "reduction": d["reduction"]})
    if d["set"]:
        options["set"] = [f"{s['name']}={s['value']}" for s in d["set"]]
    if d.get("targets") is not None:
        options["targets"] = dict(d["targets"])
    options["space"] = {rule: {e["name"]: {"low": e["low"], "high": e["high"], "log": e["log"]} for e in entries}
                        for rule, entries in d["space"].items()}
    return options
