"""Definition files: a sweep's or a study's definition as a small TOML file,
one key an option of `run` under its own name (`tuning-seeds = "1-3"`), read
with Python's own tomllib (read_file) into the values the command line gives,
so that the one definition object the options build is built from it too
(merge: an option given on the command line wins over the file's), and
written back from sweep.json or study.json (dumps: the standard library has
no TOML writer, so this one writes the few kinds of value a definition has,
and refuses any other).

A key's value has one kind: an integer, a string, true or false, an array
(of strings, or of integers), or, for the options that name a file (--space,
--targets, --configs), either the file's name or its content inline. A file
named in a definition file is found from the definition file's folder: the
file of an option, the program, and a relative data file (LABEL=data:FILE in
problems) or rule program (file:PATH, a value of rule in grid, set or
configs, or an item of rules), each made an absolute path there."""
import math
import os
import re
import tomllib

from . import safefs
from .problems import split_items
from .safefs import UsageError

MAX_FILE = 1 << 20


class Option:
    """An option of `run` as a definition file gives it: KEY (the option's
    name without its dashes), its KIND (int, str, choice, bool, list, strings,
    path, program, path-or-table, path-or-strings), its DEFAULT when neither
    the command line nor the file gives it, whether it is REQUIRED then."""

    def __init__(self, key, kind, default=None, required=False, choices=(), files=None):
        self.key, self.dest, self.kind = key, key.replace("-", "_"), kind
        self.default, self.required, self.choices = default, required, tuple(choices)
        # How the option's text names files (see rebased): None, "problems",
        # "settings" (NAME=VALUE,... items), "configs" (lines of them) or "rules".
        self.files = files

    def convert(self, value, where, base):
        """VALUE (from the file) as argparse would hold the option, or UsageError;
        a file it names relative to BASE (the definition file's folder) made absolute."""
        converted = self._convert(value, where, base)
        if base is None or self.files is None or not isinstance(value, (str, list)) or self.kind == "path-or-strings" \
                and isinstance(value, str):
            return converted
        if isinstance(converted, list):
            return [rebased(v, self.files, base) for v in converted]
        return rebased(converted, self.files, base)

    def _convert(self, value, where, base):
        kind = self.kind
        if kind == "int" and type(value) is int:
            return value
        if kind == "bool" and isinstance(value, bool):
            return value
        if kind == "str" and isinstance(value, str):
            return value
        if kind == "choice" and isinstance(value, str):
            if value not in self.choices:
                raise UsageError(f"{where}: {value!r} is not one of {', '.join(self.choices)}")
            return value
        if kind == "list" and isinstance(value, list) and value and (
                all(isinstance(v, str) for v in value) or all(type(v) is int for v in value)):
            return ",".join(map(str, value))
        if kind in ("strings", "path-or-strings") and isinstance(value, list) and all(
                isinstance(v, str) for v in value):
            return list(value)
        if kind in ("path", "path-or-table", "path-or-strings") and isinstance(value, str) and value:
            return value if os.path.isabs(value) or base is None else os.path.join(base, value)
        if kind == "program" and isinstance(value, str) and value:
            # A bare name is looked for on the PATH, as --program's is.
            return value if os.sep not in value or os.path.isabs(value) or base is None \
                else os.path.join(base, value)
        if kind == "path-or-table" and isinstance(value, dict):
            return value
        raise UsageError(f"{where}: expected {EXPECTED[kind]}, not {kind_name(value)}")


def rebased_value(value, prefix, base):
    """VALUE (PREFIX then a path, blanks around it kept) with a relative path
    joined to BASE; any other value as it is."""
    text = value.strip()
    path = text[len(prefix):]
    if not text.startswith(prefix) or not path or os.path.isabs(path):
        return value
    return value.replace(text, prefix + os.path.join(base, path), 1)


def rebased(text, files, base):
    """An option's TEXT with the relative files it names joined to BASE. FILES
    says where they are: "problems", LABEL=data:FILE items; "settings", a
    NAME=VALUE,VALUE... whose NAME is rule; "configs", a line of NAME=VALUE
    pairs parted by commas ("LABEL: " first allowed); "rules", a list of
    values parted by commas."""
    if files == "problems":
        items = []
        for item in split_items(text):
            label, sep, target = item.partition("=")
            items.append(label + sep + rebased_value(target, "data:", base) if sep else item)
        return ",".join(items)
    if files == "rules":
        return ",".join(rebased_value(v, "file:", base) for v in text.split(","))
    if files == "settings":
        name, sep, values = text.partition("=")
        if not sep or name.strip() != "rule":
            return text
        return name + sep + ",".join(rebased_value(v, "file:", base) for v in values.split(","))
    if files == "configs":
        head, colon, rest = text.partition(":")
        label, pairs = (head + colon, rest) if colon and "=" not in head else ("", text)
        return label + ",".join(rebased(p, "settings", base) for p in pairs.split(","))
    return text


EXPECTED = {"int": "an integer", "bool": "true or false", "str": "a string", "choice": "a string",
            "list": "an array of strings or of integers", "strings": "an array of strings",
            "path": "a file's name (a string)", "program": "the program (a string)",
            "path-or-table": "a file's name or a table", "path-or-strings": "a file's name or an array of strings"}


def kind_name(value):
    if isinstance(value, bool):
        return "true or false"
    if isinstance(value, int):
        return f"the integer {value}"
    if isinstance(value, float):
        return f"the number {value!r}"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array" if value else "an empty array"
    if isinstance(value, dict):
        return "a table"
    return "a date or time"


def read_file(path, options):
    """The values of the definition file PATH for OPTIONS: {dest: value}, as
    argparse gives them; UsageError (one line) for a file that cannot be read,
    is not TOML, has a key that is not an option or a value of another kind."""
    where = f"--definition {path}"
    try:
        data = safefs.read_input(path, MAX_FILE)
    except OSError as e:
        raise UsageError(f"--definition {safefs.describe_error(e)}") from None
    try:
        doc = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise UsageError(f"{where}: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as e:
        raise UsageError(f"{where}: not TOML: {e}") from None
    return values_of(doc, options, where, os.path.dirname(os.path.abspath(path)))


def values_of(doc, options, where, base=None):
    by_key = {o.key: o for o in options}
    values = {}
    for key, value in doc.items():
        option = by_key.get(key)
        if option is None:
            hint = f" (the key is {key.replace('_', '-')})" if key.replace("_", "-") in by_key else ""
            raise UsageError(f"{where}: {key!r} is not an option of run{hint}; the keys are "
                             f"{', '.join(by_key)}")
        values[option.dest] = option.convert(value, f"{where}: {key}", base)
    return values


# The options of how a definition runs, not of what it is.
RUNNING = ("jobs", "slurm", "slurm-option", "baseline")


def definition_given(args, options):
    """Whether the command line gives an option of the definition (not one of RUNNING)."""
    return any(getattr(args, o.dest, None) is not None for o in options if o.key not in RUNNING)


def merge(args, values, options, source):
    """ARGS with every option the command line left out (None) taken from
    VALUES, else its default; UsageError naming the required ones neither
    gives (SOURCE: where else they could have come from)."""
    for o in options:
        if getattr(args, o.dest, None) is None:
            value = values.get(o.dest, o.default)
            setattr(args, o.dest, list(value) if isinstance(value, list) else value)
    missing = [f"--{o.key}" for o in options if o.required and getattr(args, o.dest) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} ({source})")
    return args


# --- Writing ---------------------------------------------------------------------------

BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def key_text(key):
    if not isinstance(key, str):
        raise TypeError(f"a TOML key is a string, not {key!r}")
    return key if BARE_KEY.fullmatch(key) else string_text(key)


def string_text(text):
    out = []
    for c in text:
        if c in ESCAPES:
            out.append(ESCAPES[c])
        elif ord(c) < 0x20 or ord(c) == 0x7f:
            out.append(f"\\u{ord(c):04X}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def value_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        # repr is the shortest text that reads back as the same double, and
        # each of its forms (0.1, 1e-05, 1e+16, 2.5e-07) is a TOML float.
        return repr(value)
    if isinstance(value, str):
        return string_text(value)
    if isinstance(value, list):
        return "[" + ", ".join(value_text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{key_text(k)} = {value_text(v)}" for k, v in value.items()) + "}"
    raise TypeError(f"no TOML for {value!r}")


def is_section(value):
    """A table written as a [section]: one that holds a table (the rest inline)."""
    return isinstance(value, dict) and any(isinstance(v, dict) for v in value.values())


def dumps(doc, comment=""):
    """DOC (a dict of strings, integers, floats, booleans, arrays and tables)
    as TOML that tomllib reads back to DOC; COMMENT, lines of text, first."""
    lines = [f"# {line}".rstrip() for line in comment.splitlines()]

    def table(path, values):
        plain = [(k, v) for k, v in values.items() if not is_section(v)]
        if path and plain:
            lines.append("")
            lines.append("[" + ".".join(key_text(k) for k in path) + "]")
        for k, v in plain:
            lines.append(f"{key_text(k)} = {value_text(v)}")
        for k, v in values.items():
            if is_section(v):
                table(path + [k], v)

    table([], doc)
    return "\n".join(lines) + "\n"
