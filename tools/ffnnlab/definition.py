"""The sweep's definition: its grids, its seeds and the settings every run
gets, the configurations and runs they make, and the sweep's folder.

A definition is a dict, kept as OUT/sweep.json:
  {"format": 1, "program": PATH, "grid": [{"name": N, "values": [V, ...]}, ...],
   "set": [{"name": N, "value": V}, ...], "seeds": [FIRST, LAST],
   "configs": [[{"name": N, "value": V}, ...], ...], "labels": [L or null, ...]}
with the names as the program's options without the dashes. The
configurations are every combination of the grids' values (none without
grids when "configs" has any), then the explicit configurations of
"configs" (--configs FILE, one a line), in their order. The settings of
"set" are kept sorted by name, so the same settings given in another order
are the same sweep. A sweep.json without "configs" has none; "labels" (one
an explicit configuration, null for one without) only when a --configs line
names its configuration (LABEL: NAME=VALUE,...): the plots show a
configuration by its label, else by its number, C1, C2, ... A rule
program (rule=file:PATH) is named by its absolute path, and
"rule_programs" records each one's path, SHA-256 and text
([{"path", "sha256", "text"}]); its folders name it by the file's stem
(rule=lion).
With --problems, "problems" holds them ([{"label", "target"[, "sha256"]}],
see problems.py): every configuration runs on each, problem by problem, in
the folder target=LABEL,... .

A sweep may grow (grown_from): more seeds, more values of a grid, more
explicit configurations, with everything else as it was.
"""
import concurrent.futures
import hashlib
import itertools
import json
import math
import os
import re
import shutil
import subprocess
import tempfile

from . import safefs
from .deffile import Option
from .problems import LABEL
from .safefs import UsageError

DEFINITION_FORMAT = 1
# Options the sweep gives each run itself.
RESERVED_OPTIONS = {"seed", "output", "summary", "quiet", "help", "version", "dry-run", "list-settings"}
MAX_SEED = 4294967295
MAX_RUNS = 1000000
# The longest folder name most file systems take (bytes), and the room a
# run's folder leaves for the program's own paths below it.
NAME_MAX = 255
PATH_ROOM = 1024
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def option_name(name, reserved=RESERVED_OPTIONS, tool="sweep", where=""):
    """The program's option name for NAME (underscores allowed), or UsageError
    (after WHERE, when given); the RESERVED options are the TOOL's to set."""
    prefix = f"{where}: " if where else ""
    name = name.strip().replace("_", "-")
    if not re.fullmatch(r"[a-z][a-z0-9-]*", name):
        raise UsageError(f"{prefix}'{name}' is not an option name of the program (like rule, eta, delta-iterations)")
    if name in reserved:
        raise UsageError(f"{prefix}--{name} is set by the {tool} for every run; it cannot be part of the grid or --set"
                         if tool == "sweep" else f"{prefix}--{name} is set by the {tool} for every run")
    return name


def parse_grid(text):
    name, sep, values = text.partition("=")
    if not sep:
        raise UsageError(f"--grid {text}: expected NAME=V1,V2,...")
    values = [v.strip() for v in values.split(",")]
    if any(v == "" for v in values):
        raise UsageError(f"--grid {text}: an empty value")
    if len(set(values)) != len(values):
        raise UsageError(f"--grid {text}: a value given twice")
    return {"name": option_name(name), "values": values}


def parse_set(text):
    name, sep, value = text.partition("=")
    if not sep:
        raise UsageError(f"--set {text}: expected NAME=VALUE")
    return {"name": option_name(name), "value": value.strip()}


def parse_configs(path):
    """--configs FILE (PATH, or a list of its lines): one configuration a line, [LABEL:] NAME=VALUE,... (blank
    lines and lines beginning with # skipped; a label is the text before a
    first colon that comes before any '='); ([[{"name", "value"}, ...], ...],
    [label or None, ...])."""
    if isinstance(path, list):
        # The lines themselves, from a definition file.
        lines, source = path, "--configs (in the definition file)"
    else:
        try:
            lines, source = safefs.read_input(path).decode("utf-8").splitlines(), f"--configs {path}"
        except OSError as e:
            raise UsageError(f"--configs {path}: cannot read it: {e.strerror or e}") from None
        except UnicodeDecodeError as e:
            raise UsageError(f"--configs {path}: cannot read it: {e}") from None
    configs, labels = [], []
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        where = f"{source}, line {number}"
        head, colon, rest = line.partition(":")
        label = None
        if colon and "=" not in head:
            label, line = head.strip(), rest.strip()
            problem = label_problem(label)
            if problem:
                raise UsageError(f"{where}: the label '{head.strip()}' {problem}")
        pairs = []
        for part in line.split(","):
            name, sep, value = part.partition("=")
            if not sep or not value.strip():
                raise UsageError(f"{where}: expected NAME=VALUE,... (like rule=1,eta=0.01), not '{part.strip()}'")
            try:
                pairs.append({"name": option_name(name), "value": value.strip()})
            except UsageError as e:
                raise UsageError(f"{where}: {e}") from None
        names = [p["name"] for p in pairs]
        if len(set(names)) != len(names):
            raise UsageError(f"{where}: a name given twice")
        configs.append(pairs)
        labels.append(label)
    if not configs:
        raise UsageError(f"{source}: no configuration in it")
    return configs, labels


def label_problem(label):
    """What is wrong with LABEL as a configuration's label, or None."""
    if not label:
        return "is empty (give a name before the colon, or no colon)"
    if re.search("[\x00-\x1f\x7f-\x9f]", label):
        return "has a control character"
    return None


def configuration_labels(definition):
    """The label of every configuration, in order: the --configs line's label,
    else "C" and its number from 1. UsageError when two configurations would
    share one."""
    product = 1
    for g in definition["grid"]:
        product *= len(g["values"])
    grid = product if definition["grid"] or not definition.get("configs") else 0
    given = definition.get("labels") or [None] * len(definition.get("configs", []))
    labels = [f"C{c + 1}" for c in range(grid)]
    labels += [label or f"C{grid + c + 1}" for c, label in enumerate(given)]
    # On problems: each problem's label, before each configuration's when there are several.
    problems = definition.get("problems") or []
    if problems:
        alone = not definition["grid"] and not definition.get("configs")
        labels = [p["label"] if alone else f"{p['label']},{label}" for p in problems for label in labels]
    seen = set()
    for label in labels:
        if label in seen:
            raise UsageError(f"two configurations are labelled {label} (the labels of --configs, "
                             f"else C and the configuration's number); give each configuration its own")
        seen.add(label)
    return labels


def parse_seeds(text):
    match = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", text)
    if not match:
        raise UsageError(f"--seeds {text}: expected A-B (integers, A <= B) or one seed")
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) is not None else first
    if first > last or last > MAX_SEED:
        raise UsageError(f"--seeds {text}: expected A <= B <= {MAX_SEED}")
    return [first, last]


def find_program(given):
    """The program to run: --program, else build/release/ffnn, else ffnn on the PATH."""
    if given:
        path = given if os.sep in given else (shutil.which(given) or given)
    else:
        path = os.path.join(SOURCE_DIR, "build", "release", "ffnn")
        if not os.path.exists(path):
            path = shutil.which("ffnn")
            if path is None:
                raise UsageError("no program: build build/release/ffnn, put ffnn on the PATH or give --program")
    path = os.path.abspath(path)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise UsageError(f"--program {path}: not an executable file")
    return path


# A rule program (rule=file:PATH): the program refuses one over 16 KiB.
MAX_RULE_PROGRAM = 16384


def rule_program_value(value):
    """The path of a rule value file:PATH, or None for a built-in rule's number."""
    return value[len("file:"):] if value.startswith("file:") and len(value) > len("file:") else None


def rule_program_label(value):
    """How folders and tables name a rule value: a program by its file's stem."""
    path = rule_program_value(value)
    if path is None:
        return value
    stem = os.path.basename(path)
    return stem[:-len(".rule")] if stem.endswith(".rule") and len(stem) > len(".rule") else stem


def recorded_inputs(definition):
    """{path: sha256} of the files the sweep's runs read whose content its
    definition records: the data files of its problems and its rule programs."""
    found = {p["target"][len("data:"):]: p["sha256"] for p in definition.get("problems") or [] if "sha256" in p}
    found.update({p["path"]: p["sha256"] for p in definition.get("rule_programs") or []})
    return found


def with_rule_programs(definition):
    """DEFINITION with every rule program of its grid, set and configurations
    named by its absolute path (the runs start in their own folders) and
    recorded in "rule_programs" ([{"path", "sha256", "text"}], by path): a
    changed file is a changed definition. UsageError for a file that cannot be read."""
    found = {}

    def resolve(name, value):
        path = rule_program_value(value) if name == "rule" else None
        if path is None:
            return value
        where = f"rule=file:{path}"
        absolute = os.path.realpath(path)
        if absolute not in found:
            try:
                data = safefs.read_input(absolute, MAX_RULE_PROGRAM + 1)
            except OSError as e:
                raise UsageError(f"{where}: cannot read it: {e.strerror or e}") from None
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                raise UsageError(f"{where}: not UTF-8 text") from None
            found[absolute] = {"path": absolute, "sha256": hashlib.sha256(data).hexdigest(), "text": text}
        return "file:" + absolute

    for g in definition["grid"]:
        g["values"] = [resolve(g["name"], v) for v in g["values"]]
    for f in definition["set"]:
        f["value"] = resolve(f["name"], f["value"])
    for config in definition.get("configs", []):
        for p in config:
            p["value"] = resolve(p["name"], p["value"])
    if found:
        definition["rule_programs"] = [found[k] for k in sorted(found)]
    return definition


def make_definition(program, grid, fixed, seeds, configs=(), labels=(), problems=()):
    """A definition from parsed parts (LABELS: one an explicit configuration, or
    none; PROBLEMS: parsed --problems, or none); UsageError for a name given
    twice, a configuration given twice, a label given twice or too many runs."""
    names = [g["name"] for g in grid] + [s["name"] for s in fixed]
    if problems and ("target" in names or any(p["name"] == "target" for c in configs for p in c)):
        raise UsageError("--problems gives every run its target; --target cannot be in --grid, --set or --configs too")
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise UsageError(f"--{repeated[0]} is given more than once in --grid/--set")
    for config in configs:
        both = [p["name"] for p in config if p["name"] in {s["name"] for s in fixed}]
        if both:
            raise UsageError(f"--{both[0]} is given both in --set and in --configs")
    definition = {"format": DEFINITION_FORMAT, "program": program, "grid": grid,
                  "set": sorted(fixed, key=lambda s: s["name"]), "seeds": seeds,
                  "configs": [list(c) for c in configs]}
    if any(labels):
        definition["labels"] = list(labels)
    with_rule_programs(definition)
    if problems:
        definition["problems"] = [dict(p) for p in problems]
    count = run_count(definition)
    if count > MAX_RUNS:
        raise UsageError(f"the sweep would have {count} runs; at most {MAX_RUNS} are taken "
                         f"(fewer seeds or grid values)")
    configurations(definition)
    configuration_labels(definition)
    return definition


def run_count(definition):
    product = 1
    for g in definition["grid"]:
        product *= len(g["values"])
    if definition["configs"] and not definition["grid"]:
        product = 0
    return ((definition["seeds"][1] - definition["seeds"][0] + 1) * (product + len(definition["configs"]))
            * max(1, len(definition.get("problems") or [])))


def check_shape(definition, where):
    """UsageError unless DEFINITION has the shape of a definition (from a sweep.json at WHERE)."""
    def bad(what):
        return UsageError(f"{where}: not a sweep definition of this version ({what})")

    if not isinstance(definition, dict) or definition.get("format") != DEFINITION_FORMAT:
        raise bad("no \"format\": 1")
    if set(definition) - {"configs", "labels", "rule_programs", "problems"} != {"format", "program", "grid", "set", "seeds"}:
        raise bad("keys " + ", ".join(sorted(definition)))
    if not isinstance(definition["program"], str) or not definition["program"]:
        raise bad("program")
    seeds = definition["seeds"]
    if not (isinstance(seeds, list) and len(seeds) == 2
            and all(type(s) is int and 0 <= s <= MAX_SEED for s in seeds) and seeds[0] <= seeds[1]):
        raise bad("seeds")
    grid, fixed = definition["grid"], definition["set"]
    if not isinstance(grid, list) or not isinstance(fixed, list):
        raise bad("grid or set")
    try:
        for g in grid:
            if not (isinstance(g, dict) and set(g) == {"name", "values"} and isinstance(g["name"], str)
                    and isinstance(g["values"], list) and g["values"]
                    and all(isinstance(v, str) and v for v in g["values"])):
                raise bad("grid")
            option_name(g["name"])
        for s in fixed:
            if not (isinstance(s, dict) and set(s) == {"name", "value"} and isinstance(s["name"], str)
                    and isinstance(s["value"], str)):
                raise bad("set")
            option_name(s["name"])
        configs = definition.get("configs", [])
        if not isinstance(configs, list):
            raise bad("configs")
        for config in configs:
            if not (isinstance(config, list) and config
                    and all(isinstance(p, dict) and set(p) == {"name", "value"} and isinstance(p["name"], str)
                            and isinstance(p["value"], str) and p["value"] for p in config)):
                raise bad("configs")
            for p in config:
                option_name(p["name"])
        labels = definition.get("labels", [None] * len(configs))
        if not (isinstance(labels, list) and len(labels) == len(configs)
                and all(label is None or (isinstance(label, str) and not label_problem(label)) for label in labels)):
            raise bad("labels")
        problems = definition.get("problems", [{"label": "x", "target": "x"}])
        if not (isinstance(problems, list) and problems
                and all(isinstance(p, dict) and set(p) - {"sha256"} == {"label", "target"}
                        and all(isinstance(v, str) and v for v in p.values()) and LABEL.fullmatch(p["label"])
                        for p in problems)):
            raise bad("problems")
        configuration_labels(definition)
    except UsageError as e:
        if str(e).startswith(where):
            raise
        raise bad(str(e)) from None


def read_definition_file(out, name, command):
    """The JSON of OUT/NAME, a definition that `COMMAND run` wrote; a
    UsageError when it is missing or unreadable."""
    path = os.path.join(out, name)
    try:
        with safefs.Folder.open(out) as folder:
            return safefs.loads(folder.read(name, safefs.MAX_INPUT_BYTES))
    except FileNotFoundError:
        raise UsageError(f"{out}: no {name}; start a {command} there with '{command} run'") from None
    except OSError as e:
        raise UsageError(f"{path}: cannot read it: {e.strerror or e}") from None
    except ValueError as e:
        raise UsageError(f"{path}: cannot read it: {e}") from None


def load_definition(out):
    path = os.path.join(out, "sweep.json")
    definition = read_definition_file(out, "sweep.json", "sweep")
    check_shape(definition, path)
    # Definitions written before "set" was kept sorted, or before "configs".
    definition["set"] = sorted(definition["set"], key=lambda s: s["name"])
    definition.setdefault("configs", [])
    # A sweep.json edited by hand is held to the count a new sweep is.
    if run_count(definition) > MAX_RUNS:
        raise UsageError(f"{path}: not a sweep definition of this version (more than {MAX_RUNS} runs)")
    return definition


def grown_from(kept, definition):
    """Whether DEFINITION is KEPT grown: the same program, settings and grids
    but for more seeds (a range that holds KEPT's), more values of a grid (KEPT's
    still there, in their order) or more explicit configurations (KEPT's still
    there, in their order), and not the same. The labels may differ: they name
    the configurations, they do not make them, and the newer ones are kept."""
    def holds(longer, shorter):
        rest = iter(longer)
        return all(any(item == other for other in rest) for item in shorter)

    if kept == definition:
        return False
    # A program the sweep ran is the same file still; a grown grid may add others.
    programs = {p["path"]: p for p in definition.get("rule_programs", [])}
    if any(programs.get(p["path"]) != p for p in kept.get("rule_programs", [])):
        return False
    same = ("format", "program", "set", "problems")
    if any(kept.get(k) != definition.get(k) for k in same):
        return False
    if [g["name"] for g in kept["grid"]] != [g["name"] for g in definition["grid"]]:
        return False
    if not all(holds(new["values"], old["values"]) for old, new in zip(kept["grid"], definition["grid"])):
        return False
    if not holds(definition["configs"], kept["configs"]):
        return False
    if bool(kept["configs"]) != bool(definition["configs"]) and not kept["grid"]:
        return False
    (first, last), (new_first, new_last) = kept["seeds"], definition["seeds"]
    return new_first <= first and last <= new_last


def describe_definition(definition):
    grid = " ".join(f"{g['name']}={','.join(g['values'])}" for g in definition["grid"]) or "(no grid)"
    fixed = " ".join(f"{s['name']}={s['value']}" for s in definition["set"])
    seeds = definition["seeds"]
    text = f"grid {grid}, seeds {seeds[0]}-{seeds[1]}"
    configs = definition.get("configs", [])
    if configs:
        shown = "; ".join(",".join(f"{p['name']}={p['value']}" for p in c) for c in configs[:3])
        text += f", {len(configs)} configs {shown}{'; ...' if len(configs) > 3 else ''}"
    if fixed:
        text += f", set {fixed}"
    if definition.get("problems"):
        text += ", problems " + ",".join(
            f"{p['label']}={p['target']}" + (f" (sha256 {p['sha256'][:12]})" if "sha256" in p else "")
            for p in definition["problems"])
    return text + f", program {definition['program']}"


# The options of `sweep run` as a definition file (--definition FILE) and
# `sweep definition OUT` give them, under their own names.
RUN_OPTIONS = (
    Option("program", "program"), Option("seeds", "str", required=True),
    Option("grid", "strings", [], files="settings"), Option("configs", "path-or-strings", files="configs"),
    Option("set", "strings", [], files="settings"), Option("baseline", "str"),
    Option("jobs", "int"), Option("slurm", "bool", False), Option("slurm-option", "strings", []),
    Option("problems", "str", files="problems"))


def definition_options(definition):
    """DEFINITION (sweep.json's) as the options of `sweep run` that make it:
    {key: value} in RUN_OPTIONS' order, --configs as its lines."""
    seeds = definition["seeds"]
    options = {"program": definition["program"], "seeds": f"{seeds[0]}-{seeds[1]}"}
    if definition["grid"]:
        options["grid"] = [f"{g['name']}={','.join(g['values'])}" for g in definition["grid"]]
    configs = definition.get("configs", [])
    if configs:
        labels = definition.get("labels") or [None] * len(configs)
        options["configs"] = [(f"{label}: " if label is not None else "")
                              + ",".join(f"{p['name']}={p['value']}" for p in c) for c, label in zip(configs, labels)]
    if definition["set"]:
        options["set"] = [f"{s['name']}={s['value']}" for s in definition["set"]]
    if definition.get("problems"):
        options["problems"] = ",".join(p["label"] if p["label"] == p["target"] else f"{p['label']}={p['target']}"
                                       for p in definition["problems"])
    return options


def safe_name(text):
    """A folder name for a configuration: only letters, digits and . _ , = + -"""
    name = re.sub(r"[^A-Za-z0-9._,=+-]", "_", text)
    if name.startswith("."):
        name = "_" + name[1:]
    return name


class Run:
    """One run of the sweep: a configuration and a seed."""

    def __init__(self, index, config_index, config, options, seed, out, folder=None):
        self.index = index
        self.config_index = config_index
        self.config = config            # the configuration's folder name
        self.options = options          # [(option name, value)], fixed settings first
        self.seed = seed
        self.dir = folder or os.path.join(out, "runs", config, f"seed-{seed}")
        # Every folder from the sweep's down to the run's is reached without following a link.
        self.root = out

    def label(self):
        return f"{self.config} seed {self.seed}"

    def task(self):
        """How a Slurm task list names the run: its folder under OUT/runs, which
        stays the run's when the sweep grows (its index need not)."""
        return f"{self.config}/seed-{self.seed}"


def configurations(definition):
    """[(folder name, [(name, value)])]: the grid's combinations in the grid's
    order, the last name fastest, then the explicit configurations.
    UsageError for a configuration given twice or a folder name too long or shared."""
    grid = definition["grid"]
    combinations = []
    if grid or not definition.get("configs"):
        for values in itertools.product(*[g["values"] for g in grid]):
            combinations.append(list(zip([g["name"] for g in grid], values)))
    combinations += [[(p["name"], p["value"]) for p in c] for c in definition.get("configs", [])]
    # Each configuration on every problem, problem by problem; the folder
    # names the problem by its label.
    problems = definition.get("problems") or []
    labels = {p["target"]: p["label"] for p in problems}
    if problems:
        combinations = [[("target", p["target"])] + pairs for p in problems for pairs in combinations]
    seen = set()
    for pairs in combinations:
        key = frozenset(pairs)
        if key in seen:
            raise UsageError(f"configuration {','.join(f'{n}={v}' for n, v in pairs)} is given twice "
                             f"(by --grid or --configs)")
        seen.add(key)
    result = []
    for pairs in combinations:
        def value_shown(n, v):
            if n == "target" and problems:
                return labels[v]
            return rule_program_label(v) if n == "rule" else v
        name = safe_name(",".join(f"{n}={value_shown(n, v)}" for n, v in pairs)) if pairs else "default"
        if len(name.encode()) > NAME_MAX:
            raise UsageError(f"configuration {name[:60]}...: its folder name would be {len(name.encode())} "
                             f"bytes long, more than {NAME_MAX}; use shorter grid values")
        result.append((name, pairs))
    names = [name for name, _ in result]
    if len(set(names)) != len(names):
        raise UsageError("two configurations would share a folder name; use values that differ in letters or digits")
    return result


def configuration_options(definition, pairs):
    return [(s["name"], s["value"]) for s in definition["set"]] + list(pairs)


def all_runs(definition, out):
    """Every run of the sweep in OUT, in order: configuration by configuration, seed by seed.
    UsageError when a run's folder would leave the program too short a path."""
    first, last = definition["seeds"]
    configs = configurations(definition)
    longest = max(configs, key=lambda c: len(c[0].encode()))[0]
    folder = os.path.join(out, "runs", longest, f"seed-{last}")
    if len(os.fsencode(folder)) + PATH_ROOM > os.pathconf("/", "PC_PATH_MAX"):
        raise UsageError(f"{folder}: too long a path for a run's folder; use a shorter OUT or shorter grid values")
    runs = []
    for c, (name, pairs) in enumerate(configs):
        options = configuration_options(definition, pairs)
        for seed in range(first, last + 1):
            runs.append(Run(len(runs), c, name, options, seed, out))
    return runs


# --- The program's own description of its settings ------------------------------

# The most of a --list-settings listing read (bytes), and how long it is waited for.
MAX_LISTING = 1 << 20
LISTING_SECONDS = 30


def read_listing(program):
    """(exit status, the standard output of `PROGRAM --list-settings`), read
    at most MAX_LISTING bytes; (None, None) when it cannot start or does not
    end in LISTING_SECONDS; UsageError for a longer listing (the program is
    stopped)."""
    import selectors
    import time
    try:
        proc = subprocess.Popen([program, "--list-settings"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    except OSError:
        return None, None
    data, deadline, too_long = bytearray(), time.monotonic() + LISTING_SECONDS, False
    with proc, selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                proc.kill()
                return None, None
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            data += chunk
            if len(data) > MAX_LISTING:
                too_long = True
                proc.kill()
                break
        status = proc.wait()
    if too_long:
        raise UsageError(f"{program} --list-settings: more than {MAX_LISTING} bytes; not a listing of settings")
    return status, bytes(data)


def listing_problem(settings):
    """What is wrong with SETTINGS (a --list-settings listing parsed) as a
    list of settings, or None: every entry an object with a name; "type" a
    text, "summary" true or false, "rules" a list of integers; the "rule"
    setting's "choices" objects with an integer "value", each rule's
    "coefficients" settings of the listing with a number as their default,
    each with a finite range low < high (low > 0 when log)."""
    def number(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    if not isinstance(settings, list):
        return "not a list of settings"
    for s in settings:
        if not (isinstance(s, dict) and isinstance(s.get("name"), str) and re.fullmatch(r"[a-z][a-z0-9_]*", s["name"])):
            return f"{json.dumps(s)[:60]}: not a setting with a name"
        name = s["name"]
        if "type" in s and not isinstance(s["type"], str):
            return f"{name}: its type is not a text"
        if "summary" in s and not isinstance(s["summary"], bool):
            return f"{name}: its summary is not true or false"
        rules = s.get("rules")
        if rules is not None and not (isinstance(rules, list) and all(type(r) is int for r in rules)):
            return f"{name}: its rules are not a list of integers"
        choices = s.get("choices")
        if choices is not None and not (isinstance(choices, list) and all(isinstance(c, dict) and "value" in c
                                                                        for c in choices)):
            return f"{name}: its choices are not a list of {{\"value\": V, ...}}"
    listed = {s["name"]: s for s in settings}
    rule = listed.get("rule")
    for choice in (rule or {}).get("choices") or []:
        if type(choice["value"]) is not int:
            return f"rule: the choice {json.dumps(choice['value'])[:30]} is not an integer"
        coefficients = choice.get("coefficients", [])
        if not isinstance(coefficients, list):
            return f"rule {choice['value']}: its coefficients are not a list"
        for c in coefficients:
            what = f"rule {choice['value']}: {json.dumps(c)[:60]}"
            if not (isinstance(c, dict) and isinstance(c.get("name"), str) and number(c.get("low"))
                    and number(c.get("high")) and isinstance(c.get("log", False), bool)):
                return f"{what}: not a coefficient {{\"name\", \"low\": X, \"high\": Y, \"log\": true|false}} of numbers"
            if not c["low"] < c["high"] or (c.get("log") and c["low"] <= 0):
                return f"rule {choice['value']}: {c['name']}: its range has not low < high (low > 0 when log)"
            if c["name"] not in listed or not number(listed[c["name"]].get("default")):
                return f"rule {choice['value']}: {c['name']}: not a setting of the listing with a number as its default"
    return None


def program_settings(program):
    """The program's settings as `PROGRAM --list-settings` gives them (a list of
    dicts with name, option, type, default, summary, ...), or None when the
    program does not give them (it fails, or prints no JSON). The listing is
    read bounded (read_listing) and checked for its shape: UsageError, one
    line, for a listing the tools cannot use."""
    status, listing = read_listing(program)
    if status != 0:
        return None
    try:
        settings = safefs.loads(listing)
    except ValueError:
        return None
    problem = listing_problem(settings)
    if problem:
        raise UsageError(f"{program} --list-settings: {problem}")
    return settings


def summary_settings(settings):
    """The names of the settings a run summary holds, in its order."""
    return [s["name"] for s in settings if s.get("summary")]


def dry_run(program, options, seed):
    """None when `PROGRAM OPTIONS --seed SEED --dry-run` takes them, else its first line of complaint."""
    with tempfile.TemporaryDirectory(prefix="sweep-dry-run-") as scratch:
        command = [program]
        for name, value in options:
            command += [f"--{name}", value]
        command += ["--seed", str(seed), "--output", os.path.join(scratch, "output"),
                    "--summary", os.path.join(scratch, "summary.json"), "--quiet", "--dry-run"]
        try:
            done = subprocess.run(command, cwd=scratch, capture_output=True, stdin=subprocess.DEVNULL,
                                  timeout=60)
        except OSError as e:
            return f"cannot start {program}: {e.strerror}"
        except subprocess.TimeoutExpired:
            return "the program's --dry-run did not end within 60 s"
    if done.returncode == 0:
        return None
    lines = [line.strip() for line in done.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[0] if lines else f"exit status {done.returncode}"


def check_configurations(definition, jobs):
    """UsageError naming the first configuration the program refuses (with --dry-run)."""
    configs = configurations(definition)
    seed = definition["seeds"][0]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(jobs, 8))) as pool:
        answers = pool.map(lambda c: dry_run(definition["program"], configuration_options(definition, c[1]),
                                             seed), configs)
        for (name, _), answer in zip(configs, answers):
            if answer is not None:
                raise UsageError(f"configuration {name}: the program refuses it: {answer}")


# --- The sweep's folder ----------------------------------------------------------------

def write_whole(path, data):
    """Writes a file whole under its name (safefs.publish_path)."""
    safefs.publish_path(path, data)


def lock_folder(out, name, what):
    """An exclusive lock on the file OUT/NAME (safefs.lock), held until the
    returned lock is closed; UsageError when another WHAT ('sweep', 'study')
    holds it, or when the lock file is a link or not a regular file."""
    with safefs.Folder.open(out) as folder:
        return safefs.lock(folder, name, what)


def lock_sweep(out):
    """Keeps a second 'sweep run' out of OUT while this one runs. The lock
    file's time of change is when this sweep started (see report.collect_results)."""
    handle = lock_folder(out, ".sweep.lock", "sweep")
    handle.write_pid()
    return handle


def sweep_running(out):
    """Whether a 'sweep run' holds OUT now."""
    try:
        with safefs.Folder.open(out) as folder:
            return safefs.held(folder, ".sweep.lock")
    except OSError:
        return False
