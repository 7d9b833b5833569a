"""The problems a sweep or a study runs: --problems LIST, items parted by
commas outside parentheses (a formula's min(a, b) keeps its comma):

  NAME                   a built-in target of the program (its --list-settings
                         names them), labelled by its name
  LABEL=formula:EXPR     a formula in x
  LABEL=data:FILE        the points of a data file

A problem is {"label": L, "target": T}, and for a data file also "sha256",
the hash of its content when the definition was made: a changed file is a
changed definition. A data file's path is made absolute, as every run starts
in its own folder. The label names the problem's folders and its rows in the
tables, so it is a folder name: a letter or digit, then letters, digits and
. _ + -, at most 64 bytes."""
import hashlib
import os
import re

from . import safefs
from .safefs import UsageError

LABEL = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]{0,63}")
# The most a data file may hold (the program's own limit).
MAX_DATA_BYTES = 64 * 1024 * 1024


def builtin_targets(settings):
    """The built-in target names of the program's --list-settings, or () when it lists none."""
    target = next((s for s in settings or [] if s.get("name") == "target"), None)
    names = target.get("builtins") if isinstance(target, dict) else None
    return tuple(n for n in names if isinstance(n, str)) if isinstance(names, list) else ()


def split_items(text):
    """TEXT parted at its commas outside parentheses (a formula's min(a, b)
    keeps its comma), each item as written."""
    items, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth = max(0, depth - 1)
        elif c == "," and depth == 0:
            items.append(text[start:i])
            start = i + 1
    items.append(text[start:])
    return items


def data_hash(path, what):
    """The SHA-256 of the data file at PATH (a regular file of at most
    MAX_DATA_BYTES), or UsageError naming WHAT."""
    try:
        return hashlib.sha256(safefs.read_input(path, MAX_DATA_BYTES)).hexdigest()
    except OSError as e:
        raise UsageError(f"{what}: {safefs.describe_error(e)}") from None


def parse_problems(text, builtins, what="--problems"):
    """The problems of a --problems LIST (see the module), for a program whose
    built-in targets are BUILTINS; UsageError for a malformed item, an unknown
    name, a bad label, a label or a target given twice, a data file that cannot
    be read."""
    problems = []
    for item in (i.strip() for i in split_items(text)):
        where = f"{what} {item!r}"
        if not item:
            raise UsageError(f"{what} {text}: an empty item")
        label, sep, target = item.partition("=")
        label, target = label.strip(), target.strip()
        if not sep:
            if item not in builtins:
                raise UsageError(f"{where}: not a built-in target of the program ({', '.join(builtins)}); "
                                 f"give LABEL=formula:EXPR or LABEL=data:FILE for another")
            problems.append({"label": item, "target": item})
            continue
        if label in builtins and target != label:
            raise UsageError(f"{where}: {label} is a built-in target's name; give this problem another label")
        if not LABEL.fullmatch(label):
            raise UsageError(f"{where}: the label {label!r} is not a folder name a problem may have (a letter "
                             f"or digit, then letters, digits and . _ + -, at most 64 bytes)")
        if target.startswith("formula:"):
            if not target[len("formula:"):].strip():
                raise UsageError(f"{where}: no formula after formula:")
            problems.append({"label": label, "target": target})
        elif target.startswith("data:"):
            path = target[len("data:"):]
            if not path:
                raise UsageError(f"{where}: no file after data:")
            path = os.path.abspath(path)
            problems.append({"label": label, "target": "data:" + path, "sha256": data_hash(path, where)})
        elif target in builtins:
            problems.append({"label": label, "target": target})
        else:
            raise UsageError(f"{where}: expected LABEL=formula:EXPR, LABEL=data:FILE or LABEL=NAME of a "
                             f"built-in target ({', '.join(builtins)})")
    labels = [p["label"] for p in problems]
    for label in labels:
        if labels.count(label) > 1:
            raise UsageError(f"{what} {text}: the label {label} is given twice")
    targets = [p["target"] for p in problems]
    for target in targets:
        if targets.count(target) > 1:
            raise UsageError(f"{what} {text}: the target {target} is given twice")
    return problems


def check_data_files(problems, what):
    """UsageError when a data file of PROBLEMS no longer has the content its
    definition recorded."""
    for p in problems:
        if "sha256" in p and data_hash(p["target"][len("data:"):], f"{what}: problem {p['label']}") != p["sha256"]:
            raise UsageError(f"{what}: problem {p['label']}: {p['target'][len('data:'):]} has changed since "
                             f"the definition was made (its SHA-256 differs): a changed file is another "
                             f"definition; use another folder, or give the file its old content")
