"""`study configs`: a finished study's final settings as lines of `tools/sweep
--configs`, one per problem, rule and kind, so that a sweep re-runs them on
new seeds.

A line is `LABEL: NAME=VALUE,...` with the options the study gave its final
runs, in their order: target=, rule=, the --set values, then the tuned
values as the study wrote them on the program's command line (repr of the
float, which reads back exactly). The program sees the same settings, so a
sweep's run on a final seed of the study has the study's final loss."""
from .analysis import study_of
from .definition import KINDS
from .runs import Run

# What `--kind` chooses.
KIND_CHOICES = {"tuned": ("tuned",), "default": ("default",), "both": KINDS}


class Unfinished(RuntimeError):
    """A study whose final runs are not all done: its tuned settings may still change."""


def check_finished(out, finals):
    """Unfinished unless every final run that the study can have has a result."""
    missing = sum(1 for f in finals if f["result"] is None and not f["tuned_missing"])
    if missing:
        raise Unfinished(f"{out}: the study is not finished ({missing} final runs still to run); "
                         f"run `tools/study run` on it again first")


def groups(finals):
    """{(study, problem, rule, kind): [final runs]} in the finals' order."""
    result = {}
    for f in finals:
        result.setdefault((study_of(f), f["problem"], f["rule"], f["kind"]), []).append(f)
    return result


def label(problem, rule, kind, study, repeated):
    return f"{problem}-rule{rule}-{kind}" + (f"-study{study}" if repeated else "")


def configuration_lines(out, definition, finals, kind="both"):
    """The lines of `study configs` (each without its line end). A
    configuration that an earlier line already gives (two studies that chose
    the same settings, the default of every study after the first) is a
    comment naming that line, since a sweep refuses a configuration twice; a
    rule with no successful trial has a comment in place of its tuned line.
    RuntimeError when a value cannot stand in such a line."""
    kinds = KIND_CHOICES[kind]
    found = groups(finals)
    repeated = len({key[0] for key in found}) > 1
    lines, seen = [], {}
    for (study, problem, rule, what), members in found.items():
        if what not in kinds:
            continue
        name = label(problem, rule, what, study, repeated)
        first = members[0]
        if first["tuned_missing"]:
            lines.append(f"# {name}: no trial succeeded, so no tuned settings")
            continue
        options = Run(out, definition, problem, rule, what, first["seed"], first["params"], study).options
        for option, value in options:
            if "," in value or "\n" in value or "\r" in value or value != value.strip() or not value:
                raise RuntimeError(f"{name}: the value {value!r} of {option} cannot be written in a "
                                   f"--configs line (it holds a comma, a line end or edge spaces, or is empty)")
        key = frozenset(options)
        if key in seen:
            lines.append(f"# {name}: the same configuration as {seen[key]}")
            continue
        seen[key] = name
        lines.append(f"{name}: " + ",".join(f"{option}={value}" for option, value in options))
    return lines
